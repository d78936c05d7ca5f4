/*
 * Checks that fingerprints come out the same when threads are involved. The expected bytes come
 * from an engine used by one thread without a lock. They are then compared with requests made
 * during feeding, and with two engines working side by side.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "FP_Engine.h"
#include "Mutex_Std.h"
#include "test_audio.h"

namespace {

// Copies the bytes and frees the engine's malloc'd buffer. An empty result gives an empty vector.
std::vector<uint8_t> take(FP_Buffer b) {
  std::vector<uint8_t> out(b.data, b.data + b.size);
  std::free(b.data);
  return out;
}

std::vector<uint8_t> reference(const std::vector<int16_t>& pcm, int32_t index) {
  FP_Engine engine(nullptr);
  engine.feedPCM(pcm.data(), static_cast<uint32_t>(2 * pcm.size()));
  return take(engine.getFingerprint(index));
}

// Requests on one thread while another feeds: each request sees a whole number of feeds, so it
// is either empty (not enough audio yet) or exactly the final fingerprint.
TEST(FPEngineThreads, RequestWhileFeeding) {
  // A 3 s request needs 23936 samples, so it is empty up to the 34th feed of 700 (23800 samples)
  // and complete from the 35th (24500). Later feeds do not change it, as only the first 45 frames
  // are used.
  const auto pcm = fp_test::melody(4 * 8000);
  const auto expected = reference(pcm, 0);
  ASSERT_FALSE(expected.empty());

  // Declared before the engine, so that it is destroyed after it.
  Mutex_Std mutex;
  FP_Engine engine(&mutex);
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    for (size_t at = 0; at < pcm.size(); at += 700) {
      const size_t n = std::min<size_t>(700, pcm.size() - at);
      engine.feedPCM(pcm.data() + at, static_cast<uint32_t>(2 * n));
    }
    done = true;
  });
  int seen = 0;
  bool finished = false;
  while (!finished) {
    // Read before the request, not after it: once this is true, the request below sees all the
    // audio, so at least one non-empty result is certain.
    finished = done.load();
    const auto bytes = take(engine.getFingerprint(0));
    if (!bytes.empty()) {
      EXPECT_EQ(bytes, expected);
      ++seen;
    }
  }
  feeder.join();
  EXPECT_GE(seen, 1);
}

// Two engines on two threads at once, created and destroyed in both orders.
TEST(FPEngineThreads, TwoEnginesAtOnce) {
  const auto a = fp_test::melody(24000);
  const auto b = fp_test::tone(700, 9000, 24000);
  const auto expectedA = reference(a, 0);
  const auto expectedB = reference(b, 0);
  for (int round = 0; round < 4; ++round) {
    // Each thread has its own lock and engine, so the two can only meet in process-wide state.
    auto run = [](const std::vector<int16_t>& pcm, size_t block, std::vector<uint8_t>* out) {
      Mutex_Std mutex;
      auto engine = std::make_unique<FP_Engine>(&mutex);
      for (size_t at = 0; at < pcm.size(); at += block) {
        const size_t n = std::min(block, pcm.size() - at);
        engine->feedPCM(pcm.data() + at, static_cast<uint32_t>(2 * n));
      }
      *out = take(engine->getFingerprint(0));
    };
    std::vector<uint8_t> gotA, gotB;
    std::thread first(run, std::cref(a), round % 2 ? 512 : 4096, &gotA);
    std::thread second(run, std::cref(b), round % 2 ? 4096 : 333, &gotB);
    // The results are written by the threads and may be read only after both joins.
    first.join();
    second.join();
    EXPECT_EQ(gotA, expectedA);
    EXPECT_EQ(gotB, expectedB);
  }
}

}  // namespace
