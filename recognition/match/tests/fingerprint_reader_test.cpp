// The fingerprint reader against the engine's packer: every type reads back as packed, and
// damaged bytes are refused.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "FP_Engine.h"
#include "FP_Packer.h"
#include "FingerprintReader.h"
#include "Zlib_Compressor_Orig.h"

namespace melody_match {
namespace {

// Builds landmarks in ascending frame order with zero to two per frame, since k starts at the
// drawn count less one. Bands cover the full range 0 to 402 and may repeat or descend within a
// frame. The seed fixes the data, so a failing run can be repeated.
LMArray randomLandmarks(int32_t seconds, uint32_t seed) {
  std::mt19937 rng(seed);
  LMArray lm(4);
  for (int32_t shift = 0; shift < 4; ++shift) {
    const int32_t frames = FP_Engine::frameCount(seconds, shift);
    std::uniform_int_distribution<int32_t> count(1, 3);
    std::uniform_int_distribution<int32_t> band(0, 402);
    for (int32_t f = 0; f < frames; ++f) {
      for (int32_t k = count(rng) - 1; k > 0; --k) lm[shift].push_back({f, band(rng), 1.25});
    }
    // Every shift gets at least one landmark, here at the highest band.
    if (lm[shift].empty()) lm[shift].push_back({0, 402, 1.0});
  }
  return lm;
}

// Throws if the packer refuses, so a test cannot go on with bytes that were not built. The output
// is copied out while the packer still exists.
std::vector<uint8_t> pack(const LMArray& lm, int32_t seconds) {
  Zlib_Compressor_Orig z;
  FP_Packer packer(&z);
  if (!packer.build(lm, seconds)) throw std::runtime_error("packer refused");
  return std::vector<uint8_t>(packer.output(), packer.output() + packer.outputSize());
}

// Types 1 to 5 stand for 3 to 15 seconds. Landmarks are compared index by index, so their order
// within a frame must survive the round trip as well; the third value of a landmark is not
// compared.
TEST(FingerprintReader, InvertsThePackerForEveryType) {
  for (int32_t type = 1; type <= 5; ++type) {
    const int32_t seconds = 3 * type;
    SCOPED_TRACE(seconds);
    const LMArray lm = randomLandmarks(seconds, static_cast<uint32_t>(type));
    const std::vector<uint8_t> bytes = pack(lm, seconds);
    const Fingerprint fp = readFingerprint(bytes.data(), bytes.size());
    EXPECT_EQ(fp.stageCode, type);
    EXPECT_EQ(fp.seconds, seconds);
    // ASSERT rather than EXPECT for the sizes, because the loops below index by them.
    ASSERT_EQ(fp.landmarks.size(), 4u);
    for (size_t shift = 0; shift < 4; ++shift) {
      ASSERT_EQ(fp.landmarks[shift].size(), lm[shift].size());
      for (size_t i = 0; i < lm[shift].size(); ++i) {
        EXPECT_EQ(fp.landmarks[shift][i].frame, lm[shift][i].frame);
        EXPECT_EQ(fp.landmarks[shift][i].band, lm[shift][i].band);
      }
    }
  }
}

TEST(FingerprintReader, ReadsWhatTheEngineGives) {
  std::vector<int16_t> pcm(8000 * 6);
  uint32_t seed = 1;
  for (size_t t = 0; t < pcm.size(); ++t) {
    seed = seed * 1664525u + 1013904223u;
    // The tone changes every 1600 samples (0.2 s) and cycles through 300 to 900 Hz: sample 4800
    // gives 600 Hz. Noise of -2048 to 2047 is added, and the sum stays within about 10050, well
    // inside 16 bits.
    const double hz = 300.0 + 100.0 * double((t / 1600) % 7);
    pcm[t] = static_cast<int16_t>(8000 * std::sin(6.283185307 * hz * double(t) / 8000) +
                                  double(seed >> 20) - 2048);
  }
  FP_Engine engine(nullptr);
  // The size is in bytes, two per sample.
  engine.feedPCM(pcm.data(), static_cast<uint32_t>(2 * pcm.size()));
  FP_Buffer buffer = engine.getFingerprint(1);
  ASSERT_NE(buffer.data, nullptr);
  const Fingerprint fp = readFingerprint(buffer.data, buffer.size);
  // The caller frees the buffer, and only after the reader is done with it.
  std::free(buffer.data);
  // The engine still holds the same samples, so the landmarks it finds directly are what the
  // packed bytes must give back.
  const LMArray lm = engine.findLandmarks(1);
  ASSERT_EQ(fp.landmarks.size(), lm.size());
  for (size_t s = 0; s < lm.size(); ++s) {
    ASSERT_EQ(fp.landmarks[s].size(), lm[s].size());
    for (size_t i = 0; i < lm[s].size(); ++i) {
      EXPECT_EQ(fp.landmarks[s][i].frame, lm[s][i].frame);
      EXPECT_EQ(fp.landmarks[s][i].band, lm[s][i].band);
    }
  }
}

TEST(FingerprintReader, RefusesDamagedBytes) {
  // A valid 3-second fingerprint with stage code 1. Most cases below damage a fresh copy of it in
  // one place, so a refusal points to that one change.
  const std::vector<uint8_t> good = pack(randomLandmarks(3, 7), 3);
  const auto with = [&](auto change) {
    std::vector<uint8_t> b = good;
    change(b);
    return b;
  };
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"stage code only", {1, 0, 0, 0}},
      {"stage code 0", with([](auto& b) { b[0] = 0; })},
      {"stage code 6", with([](auto& b) { b[0] = 6; })},
      {"stage code of another duration", with([](auto& b) { b[0] = 2; })},
      {"cut short", with([](auto& b) { b.resize(b.size() - 5); })},
      {"bytes after the stream", with([](auto& b) { b.push_back(0); })},
      {"damaged deflate data", with([](auto& b) { b[20] ^= 0x55; })},
      {"not gzip", with([](auto& b) { b[4] = 0; })},
  };
  // EXPECT_THROW lets the remaining cases run after a failure, and an exception of an unrelated
  // type fails too. The text in `what` tells which case it was.
  for (const auto& c : cases) {
    EXPECT_THROW(readFingerprint(c.bytes.data(), c.bytes.size()), FingerprintError) << c.what;
  }
}

}  // namespace
}  // namespace melody_match
