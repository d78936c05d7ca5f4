#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "FP_Kernels.h"
#include "FP_Log.h"

namespace {

uint32_t bitsOf(float x) {
  return std::bit_cast<uint32_t>(x);
}

float fromBits(uint32_t u) {
  return std::bit_cast<float>(u);
}

// What every path must give: the library's logarithm rounded to float.
float expected(float x) {
  return static_cast<float>(std::log(static_cast<double>(x)));
}

// The inputs every path is checked on: special values, the values around 1 (where ln x is
// tiny), around the powers of two (where the table index wraps), a few inputs whose double
// result lies so close to a rounding boundary of float that the library decides, and a
// stride through all positive floats.
std::vector<float> inputs() {
  std::vector<float> in = {0.0f,
                           -0.0f,
                           std::numeric_limits<float>::denorm_min(),
                           FLT_MIN,
                           FLT_MAX,
                           std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::quiet_NaN(),
                           -1.0f,
                           -FLT_MIN,
                           1.0f,
                           2.0f,
                           0.5f,
                           0x1.6b1134p-20f,
                           0x1.571d0ep-19f,
                           0x1.ca8b3cp-18f,
                           0x1.5e4ecep-17f,
                           0x1.2e97b8p-16f,
                           0x1.9244b2p-16f};
  for (int32_t d = -3000; d <= 3000; ++d) in.push_back(fromBits(bitsOf(1.0f) + d));
  for (int e = -126; e <= 127; ++e) {
    for (int32_t d = -2; d <= 2; ++d) in.push_back(fromBits(bitsOf(std::ldexp(1.0f, e)) + d));
  }
  for (uint32_t u = 1; u < bitsOf(std::numeric_limits<float>::infinity()); u += 40009)
    in.push_back(fromBits(u));
  return in;
}

TEST(FP_Log, EqualsTheLibraryRoundedToFloat) {
  const FP_Log& log = FP_Log::table();
  for (const float x : inputs()) {
    const float want = expected(x);
    const float got = log(x);
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got)) << std::hexfloat << x;
    } else {
      EXPECT_EQ(bitsOf(got), bitsOf(want)) << std::hexfloat << x << ": " << got << " vs " << want;
    }
  }
}

// Each kernel set's log kernel against the scalar rule, over the same inputs laid out so that
// every group of four or eight mixes lanes below and above the floor, NaNs and the scalar-path
// inputs; the lengths leave tails of 0 to 7 values. The sums must be the one-by-one sums in
// storage order.
TEST(FP_Log, KernelsMatchTheScalarRule) {
  const FP_Log& log = FP_Log::table();
  const float floor = 1e-30f;
  const float floorLog = expected(floor);
  std::vector<float> base;
  for (const float x : inputs()) {
    if (!std::isnan(x) && !std::isinf(x)) base.push_back(x);
  }
  struct Kernel {
    const char* name;
    std::function<double(float*, size_t, float, float)> run;
  };
  std::vector<Kernel> kernels;
  const auto setOf = [&](const FP_Kernels& set) {
    return [&log, &set](float* d, size_t n, float f, float l) {
      return set.logFloored(log.kernelTables(), d, n, f, l);
    };
  };
  kernels.push_back({"narrow", setOf(FP_Kernels::narrow())});
  if (FP_Kernels::wide() != nullptr) {
    kernels.push_back({"wide", setOf(*FP_Kernels::wide())});
  } else {
    std::printf("the wide kernels do not run on this processor\n");
  }
  kernels.push_back(
      {"chosen", [&log](float* d, size_t n, float f, float l) { return log.floored(d, n, f, l); }});
  for (const auto& k : kernels) {
    std::vector<size_t> lengths = {size_t{3}, size_t{7}, size_t{9}};
    for (size_t cut = 0; cut < 8; ++cut) lengths.push_back(base.size() - cut);
    for (const size_t length : lengths) {
      std::vector<float> data(base.begin(), base.begin() + length);
      const std::vector<float> in = data;
      const double sum = k.run(data.data(), data.size(), floor, floorLog);
      double want = 0.0;
      for (size_t i = 0; i < length; ++i) {
        const float y = in[i] >= floor ? expected(in[i]) : floorLog;
        want += y;
        ASSERT_EQ(bitsOf(data[i]), bitsOf(y))
            << k.name << " at " << i << ": " << std::hexfloat << in[i];
      }
      EXPECT_EQ(std::bit_cast<uint64_t>(sum), std::bit_cast<uint64_t>(want)) << k.name;
    }
    // NaN is never at or above the floor; infinity is, and goes through the scalar path.
    std::vector<float> special = {std::numeric_limits<float>::quiet_NaN(), 2.0f,
                                  std::numeric_limits<float>::infinity(), 0.0f, 3.0f};
    k.run(special.data(), special.size(), floor, floorLog);
    EXPECT_EQ(bitsOf(special[0]), bitsOf(floorLog)) << k.name;
    EXPECT_EQ(bitsOf(special[1]), bitsOf(expected(2.0f))) << k.name;
    EXPECT_TRUE(std::isinf(special[2])) << k.name;
    EXPECT_EQ(bitsOf(special[3]), bitsOf(floorLog)) << k.name;
    EXPECT_EQ(bitsOf(special[4]), bitsOf(expected(3.0f))) << k.name;
  }
}

}  // namespace
