// Speed and size of melody-match's parts, with Google Benchmark:
//   BM_ReferencePostings  peaks and postings of 60 s of music-like audio (what add does after
//                         decoding); items are seconds of audio, so items/s is the real-time
//                         factor per core.
//   BM_Query/H            a 10 s query (cut from an indexed track, or of music not in it) against
//                         an LMDB index of H hours.
// The indexes are synthetic: tracks of 3 to 5 minutes whose peaks are drawn like the engine's
// on music (0.7 per frame on average, lower bands likelier), hashed and stored as melody-match
// stores real ones. They are built once into MATCH_BENCH_DIR (default
// /tmp/melody-match-bench) and reused, and compacted as melody-match add compacts; the figures
// of each index (bytes per posting in the file, in live pages, and after the compaction) are
// printed before the runs.
//   build/bin/match_bench --hours=10,1000 --benchmark_repetitions=5

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "FP_Engine.h"
#include "Matcher.h"
#include "PairHash.h"
#include "Peaks.h"
#include "TrackStore.h"

namespace {

using namespace melody_match;

constexpr int kRate = 8000;

std::vector<int16_t> music(size_t samples) {
  std::mt19937 rng(2024);
  std::uniform_real_distribution<double> pitch(200.0, 1200.0);
  std::normal_distribution<double> noise(0.0, 300.0);
  std::vector<int16_t> pcm(samples);
  double a = pitch(rng), b = pitch(rng), pa = 0, pb = 0;
  for (size_t t = 0; t < samples; ++t) {
    if (t % (kRate / 4) == 0) {
      a = pitch(rng);
      if (t % kRate == 0) b = pitch(rng);
    }
    pa += 2 * std::numbers::pi * a / kRate;
    pb += 2 * std::numbers::pi * b / kRate;
    const double v =
        5000 * std::sin(pa) + 2000 * std::sin(2 * pa) + 3000 * std::sin(pb) + noise(rng);
    pcm[t] = static_cast<int16_t>(std::lround(v));
  }
  return pcm;
}

void BM_ReferencePostings(benchmark::State& state) {
  const auto pcm = music(60 * kRate);
  FP_Engine engine(nullptr);
  size_t postings = 0;
  for (auto _ : state) {
    const auto peaks = recordingPeaks(pcm.data(), pcm.size(), PeakUse::Reference, engine);
    postings = referencePostings(peaks).size();
    benchmark::DoNotOptimize(postings);
  }
  state.SetItemsProcessed(state.iterations() * 60);
  state.counters["postings_per_s"] = double(postings) / 60;
}
BENCHMARK(BM_ReferencePostings)->Unit(benchmark::kMillisecond);

// Peaks as the engine finds them in music: about 0.7 a frame, bands skewed low.
std::vector<Peak> syntheticPeaks(std::mt19937& rng, int32_t frames) {
  std::exponential_distribution<double> band(1.0 / 110.0);
  std::poisson_distribution<int> perFrame(0.7);
  std::vector<Peak> peaks;
  for (int32_t f = 0; f < frames; ++f) {
    for (int k = perFrame(rng); k > 0; --k) {
      peaks.push_back({f * kTicksPerFrame, std::min(kBands - 1, static_cast<int32_t>(band(rng)))});
    }
  }
  sortPeaks(peaks);
  return peaks;
}

std::string indexFolder(int hours) {
  const char* base = std::getenv("MATCH_BENCH_DIR");
  return std::string(base ? base : "/tmp/melody-match-bench") + "/index-" + std::to_string(hours) +
         "h";
}

struct Built {
  std::unique_ptr<TrackStore> store;
  std::vector<std::vector<Peak>> sample;  // peaks of the first tracks, for queries
};

std::map<int, Built>& indexes() {
  static std::map<int, Built> all;
  return all;
}

void build(int hours) {
  const std::string folder = indexFolder(hours);
  std::filesystem::create_directories(std::filesystem::path(folder).parent_path());
  Built b;
  std::mt19937 rng(static_cast<uint32_t>(hours));
  std::uniform_int_distribution<int32_t> length(2800, 4700);  // frames: 3 to 5 minutes
  // The same seed gives the same tracks, so the sample is known whether or not the index is
  // new.
  for (int i = 0; i < 4; ++i) b.sample.push_back(syntheticPeaks(rng, length(rng)));
  const bool fresh = !std::filesystem::exists(folder + "/data.mdb");
  // Built in bulk without a sync per track (which would write every page a track touches: at
  // 1000 h nearly one page per posting); the index is the one melody-match add makes.
  b.store = openLmdbStore(folder, OpenMode::Create, kInitialMapBytes, Durability::Deferred);
  if (fresh) {
    const auto start = std::chrono::steady_clock::now();
    double seconds = 0;
    uint64_t n = 0;
    std::mt19937 more(static_cast<uint32_t>(hours) + 1);
    for (int i = 0; seconds < hours * 3600.0; ++i) {
      std::vector<Peak> peaks = i < 4 ? b.sample[i] : syntheticPeaks(more, length(more));
      TrackInfo info;
      info.name = "t" + std::to_string(i);
      info.source = "synthetic";
      info.seconds = (peaks.back().tick / kTicksPerFrame + 1) * 0.064;
      char digest[65];
      std::snprintf(digest, sizeof digest, "%064x", i);
      info.sha256 = digest;
      b.store->addTrack(info, referencePostings(peaks), peaks);
      seconds += info.seconds;
      if (++n % 500 == 0) {
        std::fprintf(stderr, "\r%s: %.0f of %d h", folder.c_str(), seconds / 3600, hours);
      }
    }
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "\r%s: %d h built in %.0f s\n", folder.c_str(), hours, took);
  }
  // As melody-match add leaves it: compacted when its commits left most of the file free.
  const IndexSize size = b.store->size();
  const auto start = std::chrono::steady_clock::now();
  const CompactResult c = b.store->compact();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto perPosting = [&](uint64_t bytes) { return double(bytes) / double(size.postings); };
  std::printf(
      "index %d h: %llu tracks, %llu postings, bytes per posting: file %.1f, live %.1f, "
      "%s %.1f (%.3f s)\n",
      hours, static_cast<unsigned long long>(size.tracks),
      static_cast<unsigned long long>(size.postings), perPosting(c.bytesBefore),
      perPosting(c.liveBytes),
      c.outcome == CompactOutcome::Compacted ? "compacted" : "not compacted, file",
      perPosting(c.bytesAfter), took);
  indexes()[hours] = std::move(b);
}

// A 10 s query cut at frame 1000 of a sample track, as four shifts; or one of unknown music.
std::vector<Peak> query(const std::vector<Peak>& reference, bool known) {
  std::mt19937 rng(7);
  const std::vector<Peak> source = known ? reference : syntheticPeaks(rng, 1200);
  std::vector<Peak> q;
  for (const Peak& p : source) {
    const int32_t frame = p.tick / kTicksPerFrame;
    if (frame < 1000 || frame >= 1156) continue;
    for (int32_t shift = 0; shift < kTicksPerFrame; ++shift) {
      q.push_back({(frame - 1000) * kTicksPerFrame + shift, p.band});
    }
  }
  sortPeaks(q);
  return q;
}

void BM_Query(benchmark::State& state) {
  const int hours = static_cast<int>(state.range(0));
  const bool known = state.range(1) != 0;
  Built& b = indexes().at(hours);
  const auto q = query(b.sample[1], known);
  Matcher matcher(b.store.get());
  bool matched = false;
  for (auto _ : state) {
    const MatchResult r = matcher.match(q, 1);
    matched = r.matched();
    benchmark::DoNotOptimize(r);
  }
  state.counters["matched"] = matched ? 1 : 0;
  state.SetLabel(known ? "track in the index" : "music not in the index");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> hours;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--hours=", 8) == 0) {
      for (const char* p = argv[i] + 8; *p;) {
        hours.push_back(std::atoi(p));
        while (*p && *p != ',') ++p;
        if (*p == ',') ++p;
      }
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (hours.empty()) hours = {10};
  for (int h : hours) {
    build(h);
    for (int known : {1, 0}) {
      benchmark::RegisterBenchmark(("BM_Query/" + std::to_string(h) + "h").c_str(), BM_Query)
          ->Args({h, known})
          ->Unit(benchmark::kMillisecond);
    }
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
