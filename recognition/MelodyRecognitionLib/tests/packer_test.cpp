/*
 * Checks how landmark lists become a fingerprint: pack() lays them out as a 70-byte header
 * followed by 4-byte records, and build() puts a 4-byte code in front of the gzip of that
 * container. Header and record bytes are compared as hex, while compressed output is inflated
 * again and compared with its source. The compressor is also run alone, to show that one object
 * can be reused and that refused input leaves it empty.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "FP_Packer.h"
#include "Zlib_Compressor_Orig.h"
#include "test_audio.h"

namespace {

using fp_test::gunzip;
using fp_test::hex;

// Makes one list per argument, with frames counting from 0 and bands from 10, so that record bytes
// can be worked out by hand; an argument of 0 gives an empty list.
LMArray counts(std::initializer_list<int> perShift) {
  LMArray lm;
  for (int n : perShift) {
    std::vector<FP_Landmark> list;
    for (int i = 0; i < n; ++i) list.push_back({i, 10 + i, 1.5});
    lm.push_back(list);
  }
  return lm;
}

TEST(FPPacker, HeaderMatchesTheFormat) {
  Zlib_Compressor_Orig z;
  FP_Packer packer(&z);
  ASSERT_TRUE(packer.pack(counts({1, 2, 3, 4}), 3));
  // 1 + 2 + 3 + 4 landmarks at two int16 each take 40 bytes, 110 in all.
  ASSERT_EQ(packer.packedSize(), 70 + 4 * 10);
  std::string expected =
      "46 50 56 45 52 00 05 00 00 00 53 46 4C 41 47 00 01 00 00 00 53 54 41 47 45 00 03 00 54 48 "
      "00 00 00 00 00 4E 55 4D 46 50 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 46 54 49 "
      "4D 45 00 00 00 00 00 46 50 00";
  std::erase(expected, ' ');
  for (char& ch : expected) ch = static_cast<char>(std::tolower(ch));
  EXPECT_EQ(hex(packer.packed(), 70), expected);
  // Records shift by shift: band then frame, int16 little-endian.
  EXPECT_EQ(hex(packer.packed() + 70, 12), "0a0000000a0000000b000100");
}

TEST(FPPacker, RecordsKeepTheLow16Bits) {
  LMArray lm = counts({1, 1, 1, 1});
  lm[0][0] = {232, 402, -3.0};
  // Of 0x12345 only 0x2345 survives, stored as 45 23; band -1 becomes ff ff.
  lm[3][0] = {0x12345, -1, 0.0};
  Zlib_Compressor_Orig z;
  FP_Packer packer(&z);
  ASSERT_TRUE(packer.pack(lm, 15));
  ASSERT_EQ(packer.packedSize(), 86);
  // The duration is an int16 at offset 26; the four int32 counts start at offset 41.
  EXPECT_EQ(hex(packer.packed() + 26, 2), "0f00");
  EXPECT_EQ(hex(packer.packed() + 41, 16), "01000000010000000100000001000000");
  EXPECT_EQ(hex(packer.packed() + 70, 4), "9201e800");
  EXPECT_EQ(hex(packer.packed() + 82, 4), "ffff4523");
}

TEST(FPPacker, BuildPrefixesTheStageCodeOfAGzipOfTheContainer) {
  const struct {
    int32_t seconds;
    const char* code;
  } cases[] = {
      {3, "01000000"}, {6, "02000000"}, {9, "03000000"}, {12, "04000000"}, {15, "05000000"}};
  for (const auto& c : cases) {
    const LMArray lm = counts({3, 1, 4, 1});
    Zlib_Compressor_Orig z;
    FP_Packer packer(&z);
    ASSERT_TRUE(packer.build(lm, c.seconds));
    // Gzip framing alone takes 18 bytes, a 10-byte header and an 8-byte trailer.
    ASSERT_GT(packer.outputSize(), 4 + 18);
    EXPECT_EQ(hex(packer.output(), 4), c.code);
    EXPECT_EQ(hex(packer.output() + 4, 10), "1f8b080000000000000b");
    const auto inflated = gunzip(packer.output() + 4, packer.outputSize() - 4);
    // pack() works without a compressor; only build() needs one.
    FP_Packer reference(nullptr);
    ASSERT_TRUE(reference.pack(lm, c.seconds));
    EXPECT_EQ(inflated, std::vector<uint8_t>(reference.packed(),
                                             reference.packed() + reference.packedSize()));
  }
}

TEST(FPPacker, BuildRefusesWhatIsNoFingerprint) {
  const struct {
    const char* name;
    LMArray lm;
    int32_t seconds;
  } cases[] = {
      {"no lists", {}, 3},
      {"three lists", counts({1, 1, 1}), 3},
      {"five lists", counts({1, 1, 1, 1, 1}), 3},
      {"an empty shift", counts({2, 0, 2, 2}), 3},
      {"duration not in the table", counts({1, 1, 1, 1}), 4},
  };
  for (const auto& c : cases) {
    Zlib_Compressor_Orig z;
    FP_Packer packer(&z);
    EXPECT_FALSE(packer.build(c.lm, c.seconds)) << c.name;
    EXPECT_EQ(packer.output(), nullptr) << c.name;
    EXPECT_EQ(packer.outputSize(), 0) << c.name;
  }
  // The lists and the duration are valid here, so the null compressor alone causes the refusal.
  FP_Packer noCompressor(nullptr);
  EXPECT_FALSE(noCompressor.build(counts({1, 1, 1, 1}), 3));
}

TEST(FPPacker, StageTable) {
  const int32_t seconds[] = {-1, 3, 6, 9, 12, 15, 0, 4, 30};
  const int32_t codes[] = {0, 1, 2, 3, 4, 5, -1, -1, -1};
  for (size_t i = 0; i < std::size(seconds); ++i)
    EXPECT_EQ(FP_Packer::stageCode(seconds[i]), codes[i]) << seconds[i];
}

TEST(ZlibCompressorOrig, RoundTripsAndReplacesItsData) {
  std::vector<uint8_t> big(400000);
  uint32_t seed = 1;
  for (auto& b : big) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(seed >> 24);
  }
  Zlib_Compressor_Orig z;
  // Incompressible input larger than one 102400-byte output chunk.
  ASSERT_TRUE(z.compress(big.data(), static_cast<int32_t>(big.size())));
  EXPECT_GT(z.size(), 102400 * 3);
  EXPECT_EQ(gunzip(z.data(), z.size()), big);

  const uint8_t small[] = "FPVER";
  // sizeof includes the terminating zero, so six bytes go in. A result under 40 bytes shows that
  // the earlier large one was replaced, not appended to.
  ASSERT_TRUE(z.compress(small, sizeof small));
  EXPECT_LT(z.size(), 40);
  EXPECT_EQ(hex(z.data(), 10), "1f8b080000000000000b");
  EXPECT_EQ(gunzip(z.data(), z.size()), std::vector<uint8_t>(small, small + sizeof small));

  EXPECT_FALSE(z.compress(nullptr, 10));
  EXPECT_FALSE(z.compress(small, 0));
  EXPECT_FALSE(z.compress(small, -5));
  // A refused call also discards the previous result.
  EXPECT_EQ(z.size(), 0);
}

}  // namespace
