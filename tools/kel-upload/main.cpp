// kel-upload: uploads one file into an object of a bucket through the upload library, resumably.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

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

std::string readTokenFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError("cannot read the token file " + path);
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

Prepared prepare(const Options& options) {
  std::optional<UploadState> saved;
  if (!options.stateFile.empty()) saved = loadState(options.stateFile);

  Prepared prepared;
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

  struct stat info {};
  if (::stat(state.file.c_str(), &info) == 0) {
    state.size = info.st_size;
    state.mtimeNs = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  }
  if (saved && !state.context.empty() && saved->size >= 0 && state.size >= 0 &&
      (saved->size != state.size || saved->mtimeNs != state.mtimeNs))
    throw UsageError(state.file + " changed since the upload saved in " + options.stateFile +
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
    // Before the library is loaded: it reads the setting once.
    if (options.verbose) orvelle_tool::enableDebugOutput();
    prepared = prepare(options);
    // The state exists from the start, so that even a kill before the first part leaves a
    // file to resume from, and an unwritable place is found before anything is sent.
    if (!prepared.job.stateFile.empty()) saveState(prepared.job.stateFile, prepared.job.state);
  } catch (const UsageError& error) {
    orvelle_tool::printUsageError(kTool, error.what());
    return kExitUsage;
  } catch (const StateError& error) {
    message(error.what());
    return kExitUsage;
  }

  if (!prepared.lbsUrls.empty()) {
    std::string list;
    for (const std::string& url : prepared.lbsUrls) list += (list.empty() ? "" : ",") + url;
    ::setenv("ORVELLE_KEL_LBS_URLS", list.c_str(), 1);
  }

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
    SignalWatcher watcher([&runner, lineShown](int signal, int count) {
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
    outcome = runner.run();
  }
  factory = nullptr;

  const std::string line =
      json ? formatResultJson(outcome.result) : formatResultLine(outcome.result);
  if (!outcome.error.empty()) message(outcome.error);
  if (outcome.statusKnown) std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  switch (outcome.end) {
    case RunEnd::kComplete:
      return 0;
    case RunEnd::kInterrupted:
      message("interrupted");
      printResumeHint(prepared, outcome.result);
      return kExitInterrupted;
    case RunEnd::kFailed:
      if (isRetryable(outcome.result.status)) printResumeHint(prepared, outcome.result);
      return kExitFailed;
    case RunEnd::kError:
      return kExitFailed;
  }
  return kExitFailed;
}

}  // namespace
}  // namespace kel_upload_tool

int main(int argc, char** argv) {
  // Before any thread exists, so that only the watcher ever takes these signals.
  kel_upload_tool::blockStopSignals();
  ::signal(SIGPIPE, SIG_IGN);
  return kel_upload_tool::runTool(std::vector<std::string>(argv + 1, argv + argc));
}
