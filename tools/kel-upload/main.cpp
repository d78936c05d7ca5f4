// kel-upload: uploads one file into an object of a bucket through the upload library, resumably.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "debug_tap.h"
#include "options.h"
#include "orvelle/OrvelleKel.h"
#include "orvelle/activate.h"
#include "report.h"
#include "retry_policy.h"
#include "signal_watcher.h"
#include "state_file.h"
#include "tool_output.h"
#include "upload_runner.h"

namespace kel_upload_tool {
namespace {

constexpr char kTool[] = "kel-upload";
constexpr int kExitFailed = orvelle_tool::kExitFailed;
constexpr int kExitUsage = orvelle_tool::kExitUsage;
constexpr int kExitInterrupted = 130;

void message(const std::string& text) {
  orvelle_tool::printError(kTool, text);
}

// `text` for a message line: control bytes and DEL as '?', at most 100 bytes.
std::string printable(std::string text) {
  if (text.size() > 100) text.resize(100);
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return text;
}

std::string readTokenFile(const std::string& path) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw UsageError("cannot read the token file " + path +
                     (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string()));
  std::string line;
  std::getline(in, line);
  const size_t first = line.find_first_not_of(" \t\r");
  const size_t last = line.find_last_not_of(" \t\r");
  if (first == std::string::npos) throw UsageError("the token file " + path + " holds no token");
  return line.substr(first, last - first + 1);
}

// Takes `given` (from the command line) or `saved` (from the state file); both must agree.
std::string merge(const char* option, const std::optional<std::string>& given,
                  const std::optional<UploadState>& saved, const std::string& savedValue,
                  const std::string& stateFile) {
  // An empty saved value conflicts with nothing. So --context is accepted next to a state that has
  // no context yet, while --object b against a saved object a is refused.
  if (given && saved && !savedValue.empty() && *given != savedValue)
    throw UsageError(std::string(option) + " '" + *given + "' is not the '" + savedValue +
                     "' of the upload saved in " + stateFile +
                     "; remove that file to start a new upload");
  if (given) return *given;
  return saved ? savedValue : std::string();
}

struct Prepared {
  UploadJob job;
  bool json = false;
  std::vector<std::string> lbsUrls;
};

// Settings of the environment that the library would ignore or refuse: one warning line each,
// so that a typo does not pass silently (the library says the same in its debug output).
void warnAboutEnvironment(bool lbsGiven) {
  const char* partSize = std::getenv("ORVELLE_KEL_PART_SIZE");
  if (partSize != nullptr && *partSize != '\0') {
    const std::string text = partSize;
    const bool digits =
        text.size() <= 10 && text.find_first_not_of("0123456789") == std::string::npos;
    const long long value = digits ? std::stoll(text) : 0;
    if (!digits || value < 65536 || value > 67108864)
      message("warning: ORVELLE_KEL_PART_SIZE='" + printable(text) +
              "' is not a part size from 65536 to 67108864 bytes; the default is used");
  }
  const char* urls = std::getenv("ORVELLE_KEL_LBS_URLS");
  if (lbsGiven || urls == nullptr) return;
  const std::string list = urls;
  if (list.find_first_not_of(" \t") == std::string::npos) return;
  for (size_t start = 0; start <= list.size();) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string entry = list.substr(start, comma - start);
    const size_t first = entry.find_first_not_of(" \t");
    const size_t last = entry.find_last_not_of(" \t");
    entry = first == std::string::npos ? "" : entry.substr(first, last - first + 1);
    if (!isValidLbsUrl(entry)) {
      message("warning: ORVELLE_KEL_LBS_URLS entry '" + printable(entry) +
              "' is not of the form http://host[:port]/lbs; the library uses none of the list");
      return;
    }
    start = comma + 1;
  }
}

// Which file the source is now: size, times, device and inode (all -1 when it cannot be read).
void describeSource(UploadState* state) {
  struct stat info {};
  if (::stat(state->file.c_str(), &info) != 0) return;
  state->size = info.st_size;
  state->mtimeNs = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  state->ctimeNs = static_cast<int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
  state->device = static_cast<int64_t>(info.st_dev);
  state->inode = static_cast<int64_t>(info.st_ino);
}

// True when `saved` describes another file than `now`, or this one changed since; a field an
// older state file lacks (-1) is not compared.
bool sourceChanged(const UploadState& saved, const UploadState& now) {
  const std::pair<int64_t, int64_t> fields[] = {{saved.size, now.size},
                                                {saved.mtimeNs, now.mtimeNs},
                                                {saved.device, now.device},
                                                {saved.inode, now.inode},
                                                {saved.ctimeNs, now.ctimeNs}};
  for (const auto& [before, after] : fields)
    if (before >= 0 && before != after) return true;
  return false;
}

Prepared prepareLocked(const Options& options, Prepared prepared);

// A source that no upload could read, found before anything is sent (the library would find
// it only after the host lookup, and a network failure would hide it): the status the library
// gives it (4 stream-open-failed, 9 empty-file) and the system's reason.
struct SourceRefusal {
  int32_t status;
  std::string reason;
};
std::optional<SourceRefusal> refuseSource(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SourceRefusal{4, std::strerror(errno)};
  struct stat info {};
  const bool known = ::fstat(fd, &info) == 0;
  ::close(fd);
  if (known && S_ISDIR(info.st_mode)) return SourceRefusal{4, std::strerror(EISDIR)};
  if (known && S_ISREG(info.st_mode) && info.st_size == 0) return SourceRefusal{9, ""};
  return std::nullopt;
}

Prepared prepare(const Options& options) {
  Prepared prepared;
  if (options.stateFile.empty()) return prepareLocked(options, std::move(prepared));
  // Only the state file given: there must be an upload saved in it.
  const bool resumeOnly = !options.bucket && !options.object && !options.file;
  struct stat info {};
  if (resumeOnly && ::stat(options.stateFile.c_str(), &info) != 0 && errno == ENOENT)
    throw StateError(options.stateFile + ": no saved upload");
  const auto lock = std::make_shared<StateLock>();
  lock->acquire(options.stateFile);
  prepared.job.stateLock = lock;
  try {
    return prepareLocked(options, std::move(prepared));
  } catch (...) {
    // An empty file that this run made for its lock goes again.
    if (lock->created() && ::stat(options.stateFile.c_str(), &info) == 0 && info.st_size == 0)
      ::unlink(options.stateFile.c_str());
    throw;
  }
}

Prepared prepareLocked(const Options& options, Prepared prepared) {
  std::optional<UploadState> saved;
  if (!options.stateFile.empty()) {
    saved = loadState(options.stateFile);
    if (!saved && !options.bucket && !options.object && !options.file)
      throw StateError(options.stateFile + ": no saved upload");
  }

  UploadState& state = prepared.job.state;
  std::optional<std::string> file;
  if (options.file) file = std::filesystem::absolute(*options.file).string();
  state.file = merge("FILE", file, saved, saved ? saved->file : "", options.stateFile);
  state.bucket =
      merge("--bucket", options.bucket, saved, saved ? saved->bucket : "", options.stateFile);
  state.object =
      merge("--object", options.object, saved, saved ? saved->object : "", options.stateFile);
  state.context =
      merge("--context", options.context, saved, saved ? saved->context : "", options.stateFile);
  // Endpoints may move between runs without touching what the service holds: --lbs replaces
  // the saved ones.
  state.lbsUrls = !options.lbsUrls.empty() ? options.lbsUrls
                  : saved                  ? saved->lbsUrls
                                           : std::vector<std::string>();
  if (state.bucket.empty()) throw UsageError("--bucket is missing");
  if (state.object.empty()) throw UsageError("--object is missing");
  if (state.file.empty()) throw UsageError("FILE is missing");

  describeSource(&state);
  if (saved && !state.context.empty() && state.size >= 0 && sourceChanged(*saved, state))
    // Not a mistake in the command line: --help would not help.
    throw StateError(state.file + " changed since the upload saved in " + options.stateFile +
                     " began; remove that file to start a new upload");
  if (saved) state.progress = saved->progress;

  // The token: never printed, logged or written to the state (only the path of its file is).
  std::string& token = prepared.job.token;
  const char* environment = std::getenv("KEL_TOKEN");
  if (options.token) {
    message(
        "warning: --token shows the token to other users of this machine (process list, shell "
        "history); prefer KEL_TOKEN or --token-file");
    token = *options.token;
  } else if (options.tokenFile) {
    token = readTokenFile(*options.tokenFile);
    state.tokenFile = std::filesystem::absolute(*options.tokenFile).string();
  } else if (environment && *environment) {
    token = environment;
  } else if (saved && !saved->tokenFile.empty()) {
    token = readTokenFile(saved->tokenFile);
    state.tokenFile = saved->tokenFile;
  }
  if (token.empty()) throw UsageError("no upload token: set KEL_TOKEN or give --token-file FILE");
  for (const unsigned char c : token)
    if (c < 0x20 || c == 0x7F) throw UsageError("the upload token holds a control character");

  prepared.job.path = state.file;
  prepared.job.retries = options.retries;
  prepared.job.showProgress = !options.quiet && ::isatty(STDERR_FILENO);
  prepared.job.stateFile = options.stateFile;
  prepared.json = options.json;
  prepared.lbsUrls = state.lbsUrls;
  return prepared;
}

// How to go on from where an interrupted or failed upload stopped.
void printResumeHint(const Prepared& prepared, const RunResult& result) {
  const UploadState& state = prepared.job.state;
  // The state file already holds the names, endpoints and context, so its path alone is enough. It
  // is made absolute so that the command works from any folder.
  if (!prepared.job.stateFile.empty()) {
    message("resume with: " +
            shellCommand({"kel-upload", "--state",
                          std::filesystem::absolute(prepared.job.stateFile).string()}));
    return;
  }
  if (result.context.empty()) {
    message("nothing was stored yet; run the same command again to start over");
    return;
  }
  // Without a state file the command has to spell out everything needed to find the upload again.
  // The token is left out on purpose, so the user supplies it anew.
  std::vector<std::string> words = {"kel-upload", "--bucket",  state.bucket,  "--object",
                                    state.object, "--context", result.context};
  for (const std::string& url : prepared.lbsUrls) {
    words.push_back("--lbs");
    words.push_back(url);
  }
  words.push_back(state.file);
  message("resume with: " + shellCommand(words));
}

int runTool(const std::vector<std::string>& args) {
  Options options;
  Prepared prepared;
  try {
    options = parseOptions(args);
    if (options.help) return orvelle_tool::printAndExit(kTool, usageText());
    if (options.version) return orvelle_tool::printAndExit(kTool, orvelle_tool::versionLine(kTool));
    prepared = prepare(options);
    // The state exists from the start, so that even a kill before the first part leaves a
    // file to resume from, and an unwritable place is found before anything is sent.
    if (!prepared.job.stateFile.empty())
      saveState(prepared.job.stateFile, prepared.job.state, prepared.job.stateLock.get());
  } catch (const UsageError& error) {
    orvelle_tool::printUsageError(kTool, error.what());
    return kExitUsage;
  } catch (const StateError& error) {
    message(error.what());
    return kExitUsage;
  }

  warnAboutEnvironment(!options.lbsUrls.empty());
  if (const std::optional<SourceRefusal> refused = refuseSource(prepared.job.state.file)) {
    FailureFacts facts;
    facts.status = refused->status;
    facts.file = prepared.job.state.file;
    facts.openError = refused->reason;
    message(failureMessage(facts));
    RunResult result;
    result.status = refused->status;
    result.context = prepared.job.state.context;
    const std::string line = prepared.json ? formatResultJson(result) : formatResultLine(result);
    if (!orvelle_tool::writeAll(stdout, line) || !orvelle_tool::flushStdout())
      message(std::string("cannot write the result to standard output: ") + std::strerror(errno));
    return kExitFailed;
  }
  if (!prepared.lbsUrls.empty()) {
    std::string list;
    for (const std::string& url : prepared.lbsUrls) list += (list.empty() ? "" : ",") + url;
    ::setenv("ORVELLE_KEL_LBS_URLS", list.c_str(), 1);
  }

  // The libraries' debug output: on stderr with -v, and the transport's reasons for the
  // failure message either way.
  const char* debugSetting = std::getenv("ORVELLE_DEBUG_OUTPUT");
  DebugTap debugTap(options.verbose ||
                    (debugSetting != nullptr && std::string(debugSetting) == "1"));
  orvelle::com_ptr<__IKelFileUploadTaskFactory> factory;
  try {
    factory = orvelle::get_activation_factory<__IKelFileUploadTaskFactory>(
        RuntimeClass_OrvelleKel_KelFileUploadTask);
  } catch (const orvelle::hresult_error& error) {
    char text[96];
    std::snprintf(text, sizeof text, "cannot load the upload library (HRESULT 0x%08X)",
                  static_cast<uint32_t>(error.code()));
    message(text);
    return kExitFailed;
  }

  const bool json = prepared.json;
  UploadRunner runner(prepared.job, factory, stderr);
  RunOutcome outcome;
  {
    const bool lineShown = prepared.job.showProgress;
    std::optional<SignalWatcher> watcher;
    try {
      watcher.emplace([&runner, lineShown](int signal, int count) {
        if (count > 1) {
          // The state was saved after the last accepted part; nothing is lost by leaving now.
          static const char text[] = "\nkel-upload: stopped\n";
          (void)!::write(STDERR_FILENO, text, sizeof text - 1);
          ::_exit(kExitInterrupted);
        }
        const char* name = signal == SIGINT ? "SIGINT" : "SIGTERM";
        // A progress line may be open; the message goes below it.
        std::fprintf(stderr, "%skel-upload: %s: stopping the upload (again to stop at once)\n",
                     lineShown ? "\n" : "", name);
        runner.interrupt();
      });
    } catch (const std::system_error& error) {
      // No descriptor or thread left for the watcher: nothing has been sent yet.
      message(std::string("cannot watch for SIGINT and SIGTERM: ") + error.what());
      return kExitFailed;
    }
    outcome = runner.run();
  }
  factory = nullptr;

  const std::string line =
      json ? formatResultJson(outcome.result) : formatResultLine(outcome.result);
  if (!outcome.error.empty()) message(outcome.error);
  if (outcome.end == RunEnd::kFailed) {
    FailureFacts facts;
    facts.status = outcome.result.status;
    facts.failure = outcome.failure;
    facts.file = prepared.job.state.file;
    facts.transportReport = debugTap.lastTransportReport();
    if (facts.status == 4) {
      // The library's stream says only that it failed; the system says why.
      const int fd = ::open(facts.file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) facts.openError = std::strerror(errno);
      if (fd >= 0) ::close(fd);
    }
    message(failureMessage(facts));
  }
  // The result line is what a script reads: a failed write of it is a failure of the run.
  if (outcome.statusKnown &&
      (!orvelle_tool::writeAll(stdout, line) || !orvelle_tool::flushStdout())) {
    message(std::string("cannot write the result to standard output: ") + std::strerror(errno));
    if (outcome.end != RunEnd::kInterrupted) return kExitFailed;
  }
  switch (outcome.end) {
    case RunEnd::kComplete:
      return 0;
    case RunEnd::kInterrupted:
      message("interrupted");
      printResumeHint(prepared, outcome.result);
      return kExitInterrupted;
    case RunEnd::kFailed:
      // Only where running again can help.
      if (outcome.retryable) printResumeHint(prepared, outcome.result);
      return kExitFailed;
    case RunEnd::kError:
      return kExitFailed;
  }
  return kExitFailed;
}

}  // namespace
}  // namespace kel_upload_tool

// Threads inherit the signal mask of their creator, which is why the blocking comes first. With
// SIGPIPE ignored, a write to a closed pipe or socket returns an error instead of killing the
// tool.
int main(int argc, char** argv) {
  // Before any thread exists, so that only the watcher ever takes these signals.
  kel_upload_tool::blockStopSignals();
  ::signal(SIGPIPE, SIG_IGN);
  return kel_upload_tool::runTool(std::vector<std::string>(argv + 1, argv + argc));
}
