// melody-match: an index of reference tracks in an LMDB folder, and a query that names the
// track, and the time in it, that a recording comes from. Usage in options.cpp (--help).

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <thread>

#include "Matcher.h"
#include "TrackStore.h"
#include "analysis.h"
#include "capture.h"
#include "image.h"
#include "options.h"
#include "report.h"
#include "tool_output.h"

namespace melody_match_tool {
namespace {

using melody_match::IndexError;
using orvelle_tool::kExitFailed;
using orvelle_tool::kExitOk;
using orvelle_tool::kExitUsage;

constexpr char kProgram[] = "melody-match";

// Standard output could not take a result.
class OutputError final : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throwing ends the command at once: main prints the message and returns kExitUsage.
void out(const std::string& text) {
  if (!orvelle_tool::writeAll(stdout, text)) {
    throw OutputError(std::string("cannot write standard output: ") + std::strerror(errno));
  }
}

// Buffered text may fail to reach its target only at the flush, for example on a full disk, so
// each command calls this before it returns its exit code.
void finishOutput() {
  if (!orvelle_tool::flushStdout()) {
    throw OutputError(std::string("cannot write standard output: ") + std::strerror(errno));
  }
}

void error(const std::string& message) {
  orvelle_tool::printError(kProgram, message);
}

// --- add ---------------------------------------------------------------------------------

// What a worker made of one file.
struct Analysed {
  // Position in the list of files. Results arrive in the order workers finish, so the writer needs
  // it to find the path again.
  size_t index = 0;
  // Empty both after an error and for known content, so a reader must test error first, as runAdd
  // does.
  std::optional<Reference> reference;
  std::string error;
  std::string knownAs;  // when its content was in the index before the run
};

// Workers decode and hash files in parallel; the calling thread is the one writer. At most
// 2 * jobs results wait for it, so a slow writer holds back the decoding, not memory.
class Pipeline final {
 public:
  // The files and the known map are held by reference and read by the workers without a lock, so
  // both must outlive the pipeline and stay unchanged while it runs.
  Pipeline(const std::vector<std::string>& files, int jobs,
           const std::map<std::string, std::string>& known)
      : files_(files), known_(known) {
    // Set before the first thread starts, because workers compare against it. Four jobs allow
    // eight waiting results.
    limit_ = static_cast<size_t>(2 * jobs);
    for (int i = 0; i < jobs; ++i) workers_.emplace_back([this] { work(); });
  }
  // Also runs when the writer leaves early through an exception. A worker waiting for room wakes
  // and returns; one in the middle of a file finishes it first, then sees stop_ and discards the
  // result.
  ~Pipeline() {
    {
      // Setting the flag under the lock keeps a worker from testing the condition, missing the
      // notification and then sleeping for good.
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    for (auto& w : workers_) w.join();
  }

  // The next result, in the order the workers finish.
  Analysed next() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Call this once per file: each file yields one result, and a further call would wait forever.
    changed_.wait(lock, [this] { return !ready_.empty(); });
    Analysed a = std::move(ready_.front());
    ready_.pop_front();
    // Writer and workers wait on the same condition variable, so notify_all is needed; a single
    // wake-up could go to a thread whose condition is still false.
    changed_.notify_all();
    return a;
  }

 private:
  void work() {
    // One engine per worker, since it is work storage and cannot be shared between threads that
    // analyse at the same time.
    FP_Engine engine(nullptr);
    for (;;) {
      // The atomic increment hands each index to one worker. Indexes past the end tell the workers
      // to quit.
      const size_t i = next_.fetch_add(1);
      if (i >= files_.size()) return;
      Analysed a;
      a.index = i;
      // Failures become results here. An exception leaving the thread would end the process, and a
      // file without a result would leave next() waiting.
      try {
        const std::string digest = fileSha256(files_[i]);
        // Hashing first spares the decoding of content already indexed. Two equal files within one
        // run both pass this test, and addTrack reports the second as a duplicate.
        if (auto it = known_.find(digest); it != known_.end()) {
          a.knownAs = it->second;
        } else {
          a.reference = analyseReference(files_[i], engine);
        }
      } catch (const InputError& e) {
        a.error = e.what();
      } catch (const std::bad_alloc&) {
        a.error = files_[i] + ": out of memory";
      } catch (const std::exception& e) {
        // InputError messages name their input already; for other exceptions the path is put in
        // front.
        a.error = files_[i] + ": " + e.what();
      }
      std::unique_lock<std::mutex> lock(mutex_);
      // The finished result is held here while the queue is full, which keeps this worker from
      // starting another file. The stop test lets it leave even when nobody takes results any
      // more.
      changed_.wait(lock, [this] { return stop_ || ready_.size() < limit_; });
      if (stop_) return;
      ready_.push_back(std::move(a));
      changed_.notify_all();
    }
  }

  const std::vector<std::string>& files_;
  const std::map<std::string, std::string>& known_;
  size_t limit_;
  std::atomic<size_t> next_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Analysed> ready_;
  bool stop_ = false;
  // Declared last, so the members the threads use are constructed before any thread can start.
  std::vector<std::thread> workers_;
};

std::string oneDecimal(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", v);
  return text;
}

// Gives back the free space that the run's commits left in the index; a failure is said, and
// the run's changes stand.
void compact(melody_match::TrackStore& store, const Options& o) {
  using melody_match::CompactOutcome;
  try {
    const melody_match::CompactResult r = store.compact();
    // Compaction itself runs either way; verbose decides only whether its outcome is told.
    if (!o.verbose) return;
    std::string line;
    switch (r.outcome) {
      case CompactOutcome::Compacted:
        line = "compacted " + o.index + ": " + std::to_string(r.bytesBefore) + " to " +
               std::to_string(r.bytesAfter) + " bytes\n";
        break;
      case CompactOutcome::NotNeeded:
        line = "not compacted " + o.index + ": " + std::to_string(r.liveBytes) + " of its " +
               std::to_string(r.bytesBefore) + " bytes hold data\n";
        break;
      case CompactOutcome::InUse:
        line = "not compacted " + o.index + ": another process has it open\n";
        break;
    }
    // Goes to standard error, so that standard output carries results alone.
    std::fputs(line.c_str(), stderr);
  } catch (const IndexError& e) {
    error(e.what());
  }
}

int runAdd(const Options& o) {
  auto store = melody_match::openLmdbStore(o.index, melody_match::OpenMode::Create);
  std::map<std::string, std::string> known;
  // Maps digest to track name, so that a skipped file can be reported under the name it has in the
  // index.
  for (const auto& t : store->tracks()) known[t.sha256] = t.name;

  const bool meter = isatty(STDERR_FILENO) == 1;
  const auto start = std::chrono::steady_clock::now();
  double audioSeconds = 0;
  bool failed = false;
  bool added = false;
  // No more workers than files: three files with eight jobs start three threads.
  Pipeline pipeline(o.operands, std::min<int>(o.jobs, static_cast<int>(o.operands.size())), known);
  for (size_t done = 0; done < o.operands.size(); ++done) {
    Analysed a = pipeline.next();
    const std::string& file = o.operands[a.index];
    std::string line;
    if (!a.error.empty()) {
      // Returns to the first column and clears the line, so the message replaces the progress
      // meter instead of running into it.
      if (meter) std::fputs("\r\033[K", stderr);
      error(a.error);
      // A bad file does not stop the run; the rest are still added, and the exit code reports the
      // failure at the end.
      failed = true;
    } else if (!a.reference) {
      line = "skipped " + file + ": already in the index as " + a.knownAs + "\n";
    } else {
      melody_match::TrackInfo info;
      // Drops the folder and the last extension: "songs/a.b.ogg" gives "a.b".
      info.name = std::filesystem::path(file).stem().string();
      if (info.name.empty()) info.name = "track";
      info.source = file;
      info.seconds = a.reference->seconds;
      info.sha256 = a.reference->sha256;
      const melody_match::AddResult r =
          store->addTrack(info, a.reference->postings, a.reference->peaks);
      // Covers content added earlier in this same run, which the known map, filled before the
      // workers started, does not hold.
      if (r.outcome == melody_match::AddOutcome::Duplicate) {
        line = "skipped " + file + ": already in the index as " + r.track.name + "\n";
      } else {
        added = true;
        audioSeconds += r.track.seconds;
        line = "added " + r.track.name + "  (" + oneDecimal(r.track.seconds) + " s, " +
               std::to_string(r.track.postings) + " postings)\n";
      }
    }
    if (meter) std::fputs("\r\033[K", stderr);
    if (!line.empty()) out(line);
    if (meter) {
      // Sends the result line out before the meter is drawn again, as the two streams are buffered
      // separately and may share a terminal.
      std::fflush(stdout);
      // Wall time since the start against the audio of tracks added: 7200 s of audio after 60 s
      // shows 2.00 h and 120x. Skipped files add to the file count but not to the audio.
      const double wall =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::fprintf(stderr, "%zu/%zu files, %.2f h of audio, %.0fx real time", done + 1,
                   o.operands.size(), audioSeconds / 3600, wall > 0 ? audioSeconds / wall : 0.0);
    }
  }
  if (meter) std::fputc('\n', stderr);
  finishOutput();
  // Results are flushed first, so they are out before the compaction begins. A run that added
  // nothing leaves the index file alone.
  if (added) compact(*store, o);
  return failed ? kExitUsage : kExitOk;
}

// --- remove, list, stats -------------------------------------------------------------------

int runRemove(const Options& o) {
  auto store = melody_match::openLmdbStore(o.index, melody_match::OpenMode::Existing);
  bool failed = false, removed = false;
  for (const std::string& name : o.operands) {
    if (store->removeTrack(name)) {
      removed = true;
      out("removed " + name + "\n");
    } else {
      // An unknown name is reported and the remaining names are still removed.
      error("no track named " + name + " in " + o.index);
      failed = true;
    }
  }
  finishOutput();
  if (removed) compact(*store, o);
  return failed ? kExitUsage : kExitOk;
}

int runList(const Options& o) {
  auto store = melody_match::openLmdbStore(o.index, melody_match::OpenMode::Existing);
  const auto tracks = store->tracks();
  out(o.json ? listJson(tracks) : listText(tracks));
  finishOutput();
  return kExitOk;
}

int runStats(const Options& o) {
  auto store = melody_match::openLmdbStore(o.index, melody_match::OpenMode::Existing);
  Stats s;
  const auto tracks = store->tracks();
  s.tracks = tracks.size();
  // The totals are summed from the track records; the postings themselves are not read.
  for (const auto& t : tracks) {
    s.seconds += t.seconds;
    s.postings += t.postings;
  }
  s.diskBytes = store->diskBytes();
  out(o.json ? statsJson(s) : statsText(s));
  finishOutput();
  return kExitOk;
}

// --- query ---------------------------------------------------------------------------------

int runQuery(const Options& o) {
  auto store = melody_match::openLmdbStore(o.index, melody_match::OpenMode::Existing);
  FP_Engine engine(nullptr);
  std::vector<melody_match::Peak> peaks;
  std::vector<int16_t> audio;  // for the picture, when the recording is audio
  if (!o.operands.empty()) {
    // The samples are kept only when a picture is asked for, since drawMatch needs them as
    // background when there is no match.
    peaks = recordingPeaks(o.operands[0], engine, o.image.empty() ? nullptr : &audio);
  } else if (!o.fingerprint.empty()) {
    peaks = fingerprintPeaks(readFingerprintFile(o.fingerprint));
  } else {
    const bool meter = isatty(STDERR_FILENO) == 1;
    std::vector<uint8_t> bytes;
    try {
      // With neither a file nor a fingerprint given, the recording is captured live, and the
      // callback redraws one meter line in place.
      bytes = melody_fingerprint::captureFingerprint(
          o.captureSeconds, melody_fingerprint::longestTypeFor(o.captureSeconds),
          [&](double s, double peak) {
            if (meter) {
              std::fprintf(stderr, "\r%s",
                           melody_fingerprint::meterLine(s, o.captureSeconds, peak).c_str());
            }
          });
    } catch (const melody_fingerprint::CaptureError& e) {
      // Ends the meter's line, so that the error message printed by main starts on its own.
      if (meter) std::fputc('\n', stderr);
      throw InputError(e.what());
    }
    if (meter) std::fputc('\n', stderr);
    peaks = fingerprintPeaks(bytes);
  }

  melody_match::Matcher matcher(store.get());
  const melody_match::MatchResult result = matcher.match(peaks, static_cast<size_t>(o.top));
  std::vector<MatchLine> lines;
  for (size_t i = 0; i < result.ranked.size(); ++i) {
    const melody_match::Candidate& c = result.ranked[i];
    // The best must beat chance and its rival and be confirmed by its peaks; the tracks after it
    // are shown while they beat chance (a track indexed twice, or another that holds the same
    // passage).
    if (i == 0 ? !result.matched() : c.score < result.chance) break;
    // The match gives a track's id; name and source come from the store in a separate read, by
    // which time another process may have removed the track.
    const auto track = store->track(c.track);
    if (!track) continue;  // removed since the lookup
    // A recording that begins before the track does gives a negative offset, so -0.4 is reported
    // as 0. The first line's rival is the second score; later lines are set against the best one's
    // score.
    lines.push_back({track->name, std::max(0.0, c.offsetSeconds), c.score,
                     i == 0 ? result.secondScore : result.ranked[0].score, c.speed});
  }
  if (!o.image.empty()) {
    std::optional<melody_match::TrackInfo> best;
    // Both the track and the candidate passed to drawMatch come from the first ranked entry. With
    // no lines both stay empty, and the picture shows the recording alone.
    if (!lines.empty()) best = store->track(result.ranked[0].track);
    drawMatch(o.image, peaks, audio, best, lines.empty() ? nullptr : &result.ranked[0], engine);
  }
  if (o.json) {
    out(matchJson(lines, result.threshold));
  } else if (lines.empty()) {
    out("no match\n");
  } else {
    for (const MatchLine& m : lines) out(matchText(m));
  }
  finishOutput();
  // No match is an ordinary outcome with its own exit code, kExitFailed, while the errors main
  // catches return kExitUsage.
  return lines.empty() ? kExitFailed : kExitOk;
}

int run(const Options& o) {
  switch (o.command) {
    case Command::Add:
      return runAdd(o);
    case Command::Remove:
      return runRemove(o);
    case Command::List:
      return runList(o);
    case Command::Stats:
      return runStats(o);
    case Command::Query:
      return runQuery(o);
    // No command chosen does nothing and falls through to the usage exit code.
    case Command::None:
      break;
  }
  return kExitUsage;
}

}  // namespace
}  // namespace melody_match_tool

int main(int argc, char** argv) {
  using namespace melody_match_tool;
  Options options;
  try {
    // Skips argv[0], the program's name.
    options = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& e) {
    orvelle_tool::printUsageError(kProgram, e.what());
    return kExitUsage;
  }
  if (options.help) return orvelle_tool::printAndExit(kProgram, usageText());
  if (options.version)
    return orvelle_tool::printAndExit(kProgram, orvelle_tool::versionLine(kProgram));
  // Before the capture module loads the platform, which reads the setting once.
  if (options.verbose) orvelle_tool::enableDebugOutput();
  try {
    // Exceptions from the commands end here, after unwinding has closed the store and joined the
    // workers.
    return run(options);
  } catch (const std::bad_alloc&) {
    // This handler must come before the one for std::exception, its base class, which would
    // otherwise take it.
    error("out of memory");
  } catch (const std::exception& e) {
    error(e.what());
  }
  return kExitUsage;
}
