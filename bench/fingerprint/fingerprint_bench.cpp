// Time of one whole recording: 15 s of music-like audio fed in 4096-sample blocks, then the
// 15 s fingerprint; the audio is made before the timed loop. BM_FifteenSeconds builds a new
// engine for every recording; BM_FifteenSecondsReusedEngine keeps one engine and resets it after
// every request, as the recognizer component does. BM_KissFftFloor is the yardstick: only the
// 930 library transforms (kiss_fftr) of the same recording's windowed frames, four shifts of
// 233, 233, 232 and 232 frames. Run with --benchmark_repetitions=N
// --benchmark_enable_random_interleaving=true (one pinned core) to read the ratio from one run.

#include <benchmark/benchmark.h>
#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "FP_Engine.h"
#include "FP_Spectrogram.h"
#include "Mutex_Std.h"

namespace {

constexpr int kRate = 8000;

// Chords of a few harmonic notes that change every 250 ms, plus a little noise from a fixed
// generator, so every run sees the same audio.
std::vector<int16_t> music(size_t samples) {
  static const double kRoots[] = {220.0, 261.63, 293.66, 329.63, 392.0, 440.0, 493.88, 523.25};
  std::vector<int16_t> pcm(samples);
  uint32_t seed = 2024;
  for (size_t t = 0; t < samples; ++t) {
    const size_t note = t / (kRate / 4);
    const double root = kRoots[(note * 5) % std::size(kRoots)];
    const double time = static_cast<double>(t) / kRate;
    double v = 0.0;
    for (int h = 1; h <= 4; ++h) {
      v += 3000.0 / h * std::sin(2.0 * std::numbers::pi * root * h * time);
      v += 1500.0 / h * std::sin(2.0 * std::numbers::pi * root * 1.5 * h * time);
    }
    seed = seed * 1664525u + 1013904223u;
    v += (static_cast<double>(seed >> 16) / 65536.0 - 0.5) * 400.0;
    pcm[t] = static_cast<int16_t>(std::lround(v));
  }
  return pcm;
}

constexpr size_t kBlock = 4096;

// Feeds `pcm` and returns the size of its 15 s fingerprint, 0 when there is none.
uint32_t record(FP_Engine& engine, const std::vector<int16_t>& pcm) {
  for (size_t at = 0; at < pcm.size(); at += kBlock) {
    const size_t n = std::min(kBlock, pcm.size() - at);
    engine.feedPCM(pcm.data() + at, static_cast<uint32_t>(2 * n));
  }
  FP_Buffer fp = engine.getFingerprint(4);
  benchmark::DoNotOptimize(fp.data);
  std::free(fp.data);
  return fp.data == nullptr ? 0 : fp.size;
}

void BM_FifteenSeconds(benchmark::State& state) {
  const std::vector<int16_t> pcm = music(15 * kRate);
  Mutex_Std mutex;
  uint32_t bytes = 0;
  for (auto _ : state) {
    FP_Engine engine(&mutex);
    bytes = record(engine, pcm);
    if (bytes == 0) {
      state.SkipWithError("no fingerprint");
      break;
    }
  }
  state.counters["fingerprint_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FifteenSeconds)->Unit(benchmark::kMillisecond);

void BM_FifteenSecondsReusedEngine(benchmark::State& state) {
  const std::vector<int16_t> pcm = music(15 * kRate);
  Mutex_Std mutex;
  FP_Engine engine(&mutex);
  uint32_t bytes = 0;
  for (auto _ : state) {
    bytes = record(engine, pcm);
    engine.reset();
    if (bytes == 0) {
      state.SkipWithError("no fingerprint");
      break;
    }
  }
  state.counters["fingerprint_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FifteenSecondsReusedEngine)->Unit(benchmark::kMillisecond);

// The windowed frames of the four shifts of `pcm`, as the engine cuts them from the first 15 s.
std::vector<float> windowedFrames(const std::vector<int16_t>& pcm, size_t* frames) {
  const FP_Spectrogram spectrogram(1024, 512);
  const std::vector<float>& window = spectrogram.window();
  const size_t n = window.size();
  std::vector<float> out;
  *frames = 0;
  for (int32_t shift = 0; shift < FP_Engine::kShifts; ++shift) {
    const int32_t count = FP_Engine::frameCount(15, shift);
    for (int32_t j = 0; j < count; ++j, ++*frames) {
      const size_t start = 128 * static_cast<size_t>(shift) + 512 * static_cast<size_t>(j);
      for (size_t t = 0; t < n; ++t)
        out.push_back(window[t] * (static_cast<float>(pcm[start + t]) * 0.000030517578125f));
    }
  }
  return out;
}

void BM_KissFftFloor(benchmark::State& state) {
  const std::vector<int16_t> pcm = music(15 * kRate);
  size_t frames = 0;
  const std::vector<float> windowed = windowedFrames(pcm, &frames);
  kiss_fftr_cfg config = kiss_fftr_alloc(1024, 0, nullptr, nullptr);
  if (config == nullptr) {
    state.SkipWithError("kiss_fftr_alloc failed");
    return;
  }
  std::vector<kiss_fft_cpx> spectrum(513);
  for (auto _ : state) {
    for (size_t f = 0; f < frames; ++f) {
      kiss_fftr(config, windowed.data() + f * 1024, spectrum.data());
      benchmark::DoNotOptimize(spectrum.data());
      benchmark::ClobberMemory();
    }
  }
  kiss_fftr_free(config);
  state.counters["transforms"] = static_cast<double>(frames);
}
BENCHMARK(BM_KissFftFloor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
