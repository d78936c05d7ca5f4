// kel-upload end to end: the real tool, through the activated upload library, against a real
// kel-storage-server on loopback. Every stored object is compared to its source by SHA-256.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tool_support.h"

namespace kel_upload_test {
namespace {

constexpr int64_t kMiB = 1 << 20;
const std::string kToken = "s3cret-t0ken-for-tests";

class KelUploadTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
  std::string Root() const { return Path("root"); }
  std::string Stored(const std::string& object) const { return Root() + "/b/" + object; }

  // Small parts, so that a file of a few MiB takes several parts; nothing of the caller's
  // environment reaches the tool's settings.
  std::map<std::string, std::string> Env(std::map<std::string, std::string> extra = {}) const {
    std::map<std::string, std::string> env = {{"KEL_TOKEN", kToken},
                                              {"ORVELLE_KEL_PART_SIZE", "65536"},
                                              {"ORVELLE_KEL_LBS_URLS", ""},
                                              {"ORVELLE_DEBUG_OUTPUT", ""}};
    for (auto& [k, v] : extra) env[k] = v;
    return env;
  }
  ToolRun Run(const std::vector<std::string>& args,
              const std::map<std::string, std::string>& extra = {}) const {
    return RunTool(dir_.path(), args, Env(extra));
  }

  TempDir dir_;
};

TEST_F(KelUploadTest, NewUploadStoresTheFile) {
  StorageServer server(Root());
  ASSERT_FALSE(server.url().empty());
  const std::string source = Path("source.bin");
  WriteFile(source, 3 * kMiB + 12345, 1);
  // A non-ASCII object name in a sub-folder reaches the service as its UTF-8 bytes.
  const std::string object = "m\xC3\xBAsica/na\xC3\xAFve.bin";
  const ToolRun run =
      Run({"--bucket", "b", "--object", object, "--lbs", server.lbs(), "--json", source});
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_EQ(Sha256(Stored(object)), Sha256(source));
  EXPECT_EQ(Count(run.out, "\n"), 1) << run.out;
  EXPECT_EQ(run.out.rfind("{\"status\":0,\"name\":\"success\",\"context\":\"", 0), 0u) << run.out;
  EXPECT_NE(run.out.find("\"bytes\":" + std::to_string(3 * kMiB + 12345) + ","), std::string::npos)
      << run.out;
  EXPECT_EQ(run.err, "");  // not a terminal: no progress line

  // The plain result line, with the token from a file, the endpoint from the environment, and
  // a state file that is removed once the upload is complete.
  std::ofstream(Path("token")) << kToken << "\n";
  const ToolRun again = Run({"--bucket", "b", "--object", "second.bin", "--token-file",
                             Path("token"), "--state", Path("state"), source},
                            {{"KEL_TOKEN", ""}, {"ORVELLE_KEL_LBS_URLS", server.lbs()}});
  ASSERT_EQ(again.exit, 0) << again.err;
  EXPECT_EQ(again.out.rfind("status 0 success context ", 0), 0u) << again.out;
  EXPECT_EQ(Sha256(Stored("second.bin")), Sha256(source));
  EXPECT_FALSE(Exists(Path("state")));
}

// Stopped in the middle (a stall fault holds a part until the tool is stopped), then resumed
// with the same --state against the same storage: the object is whole and right.
struct StopCase {
  const char* name;
  int signal;
  int exit;        // expected exit status of the stopped run
  bool byContext;  // resume with --context and the arguments instead of --state
};

class StopAndResume : public KelUploadTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopAndResume, ResumesFromTheStateFile) {
  const StopCase& c = GetParam();
  const std::string source = Path("source.bin");
  WriteFile(source, 4 * kMiB + 7, 2);
  const std::string state = Path("upload.state");
  {
    // seed 5: the first parts go through, a later one stalls.
    StorageServer server(Root(), {"--faults", "stall:0.3,seed=5"});
    ASSERT_FALSE(server.url().empty());
    ToolProcess tool(
        dir_.path(),
        {"--bucket", "b", "--object", "o.bin", "--lbs", server.lbs(), "--state", state, source},
        Env({{"ORVELLE_HTTP_STALL_TIMEOUT_S", "60"}}));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (StateValue(state, "context").empty() && tool.running() &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(tool.running()) << "the upload ended before it could be stopped: " << tool.Stderr();
    ASSERT_FALSE(StateValue(state, "context").empty());
    const std::string progress = StateValue(state, "progress");
    tool.Signal(c.signal);
    // A cancel reaches the part in flight: the tool ends long before the stall would.
    EXPECT_EQ(tool.Wait(std::chrono::seconds(15)), c.exit) << tool.Stderr();
    if (c.signal != SIGKILL) {
      EXPECT_NE(tool.Stderr().find("resume with: "), std::string::npos) << tool.Stderr();
      EXPECT_NE(tool.Stderr().find(state), std::string::npos) << tool.Stderr();
      EXPECT_EQ(Count(tool.Stdout(), "status "), 1) << tool.Stdout();
    }
    EXPECT_FALSE(StateValue(state, "context").empty());
    EXPECT_GT(std::stoi(StateValue(state, "progress")), 0);
    EXPECT_GE(std::stoi(StateValue(state, "progress")), std::stoi(progress));
    EXPECT_FALSE(Exists(Stored("o.bin")));
  }
  // Same storage, now without faults (sessions survive a restart); the first server's endpoint
  // went with it, so --lbs names the new one.
  StorageServer server(Root());
  ASSERT_FALSE(server.url().empty());
  const std::string context = StateValue(state, "context");
  const ToolRun resumed = c.byContext ? Run({"--bucket", "b", "--object", "o.bin", "--context",
                                             context, "--lbs", server.lbs(), source})
                                      : Run({"--state", state, "--lbs", server.lbs()});
  ASSERT_EQ(resumed.exit, 0) << resumed.err;
  EXPECT_EQ(resumed.out, "status 0 success context " + context + "\n");
  EXPECT_EQ(Sha256(Stored("o.bin")), Sha256(source));
  EXPECT_EQ(Exists(state), c.byContext);  // removed by the run that completed it
}

INSTANTIATE_TEST_SUITE_P(Signals, StopAndResume,
                         ::testing::Values(StopCase{"kill", SIGKILL, 128 + SIGKILL, false},
                                           StopCase{"interrupt", SIGINT, 130, false},
                                           StopCase{"terminate", SIGTERM, 130, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KelUploadTest, ProgressLineOnATerminalOnly) {
  StorageServer server(Root());
  ASSERT_FALSE(server.url().empty());
  const std::string source = Path("source.bin");
  WriteFile(source, 3 * kMiB, 6);
  const std::vector<std::string> args = {"--bucket", "b",          "--object", "tty.bin",
                                         "--lbs",    server.lbs(), source};
  const ToolRun shown = RunToolOnTerminal(args, Env());
  ASSERT_EQ(shown.exit, 0) << shown.out;
  // One line rewritten in place (carriage return, erase to its end), ending at 100 %.
  EXPECT_GE(Count(shown.out, "\r"), 2) << shown.out;
  EXPECT_NE(shown.out.find("100.0%  3.0 MiB of 3.0 MiB  "), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find(" left\033[K"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("status 0 success context "), std::string::npos) << shown.out;

  // On a narrow terminal the line loses fields from the right and never reaches the last
  // column.
  const ToolRun narrow = RunToolOnTerminal(args, Env(), 30);
  ASSERT_EQ(narrow.exit, 0) << narrow.out;
  int lines = 0;
  for (size_t at = narrow.out.find('\r'); at != std::string::npos;
       at = narrow.out.find('\r', at + 1)) {
    if (narrow.out.compare(at, 2, "\r\n") == 0) continue;  // the terminal's line end
    const size_t end = narrow.out.find("\033[K", at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_LT(end - at - 1, 30u) << narrow.out.substr(at + 1, end - at - 1);
    ++lines;
  }
  EXPECT_GE(lines, 2);
  EXPECT_NE(narrow.out.find("100.0%  3.0 MiB of 3.0 MiB\033[K"), std::string::npos) << narrow.out;

  std::vector<std::string> quiet = args;
  quiet.insert(quiet.begin(), "--quiet");
  const ToolRun silent = RunToolOnTerminal(quiet, Env());
  ASSERT_EQ(silent.exit, 0) << silent.out;
  EXPECT_EQ(silent.out.find('%'), std::string::npos) << silent.out;
  EXPECT_EQ(silent.out.rfind("status 0 success context ", 0), 0u) << silent.out;
  EXPECT_EQ(Sha256(Stored("tty.bin")), Sha256(source));
}

TEST_F(KelUploadTest, RetriesWhatAResumeCanMend) {
  const std::string source = Path("source.bin");
  WriteFile(source, 2 * kMiB + 3, 3);
  {
    // Part uploads fail now and then on the only host (seed 3: one part fails on every try the
    // library makes); the tool resumes from the last context with a new upload object.
    StorageServer server(Root(), {"--hosts", "1", "--faults", "503:0.3,seed=3"});
    ASSERT_FALSE(server.url().empty());
    const ToolRun run = Run({"--bucket", "b", "--object", "flaky.bin", "--lbs", server.lbs(),
                             "--retries", "20", source});
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_GE(Count(run.err, "kel-upload: part-upload-failed (status 8); retry "), 1) << run.err;
    EXPECT_EQ(Sha256(Stored("flaky.bin")), Sha256(source));
  }
  // A failure that never mends: the retries run out, each announced once, then exit 1.
  StorageServer server(Root(), {"--faults", "lbs-fail"});
  ASSERT_FALSE(server.url().empty());
  const ToolRun run = Run(
      {"--bucket", "b", "--object", "never.bin", "--lbs", server.lbs(), "--retries", "1", source});
  EXPECT_EQ(run.exit, 1) << run.err;
  EXPECT_EQ(run.out, "status 6 no-upload-host context \n");
  EXPECT_EQ(Count(run.err, "kel-upload: no-upload-host (status 6); retry 1 of 1 in "), 1)
      << run.err;
  EXPECT_EQ(Count(run.err, "retry "), 1) << run.err;
}

TEST_F(KelUploadTest, FinalFailuresAreNotRetried) {
  StorageServer server(Root(), {"--token", kToken});
  ASSERT_FALSE(server.url().empty());
  const std::string empty = Path("empty.bin");
  std::ofstream(empty).close();
  const std::string source = Path("source.bin");
  WriteFile(source, 300000, 4);
  struct Case {
    const char* what;
    std::string file;
    std::string expected;
  } cases[] = {
      {"missing file", Path("missing.bin"), "status 4 stream-open-failed context \n"},
      {"empty file", empty, "status 9 empty-file context \n"},
      {"no extension", Path("noext"), "status 2 invalid-parameter context \n"},
  };
  std::ofstream(Path("noext")) << "data";
  for (const Case& c : cases) {
    const ToolRun run = Run({"--bucket", "b", "--object", "x.bin", "--lbs", server.lbs(), c.file});
    EXPECT_EQ(run.exit, 1) << c.what << ": " << run.err;
    EXPECT_EQ(run.out, c.expected) << c.what;
    EXPECT_EQ(Count(run.err, "retry"), 0) << c.what << ": " << run.err;
  }
  EXPECT_FALSE(Exists(Stored("x.bin")));

  // A wrong token is refused by the service; the token shows nowhere, not even in the state.
  const std::string wrong = "wr0ng-t0ken-value";
  const ToolRun run = Run({"--bucket", "b", "--object", "x.bin", "--lbs", server.lbs(), "--retries",
                           "0", "--state", Path("state"), source},
                          {{"KEL_TOKEN", wrong}, {"ORVELLE_DEBUG_OUTPUT", "1"}});
  EXPECT_EQ(run.exit, 1) << run.err;
  EXPECT_EQ(run.out, "status 8 part-upload-failed context \n");
  EXPECT_EQ(run.out.find(wrong) + run.err.find(wrong), 2 * std::string::npos) << run.err;
  EXPECT_EQ(ReadFile(Path("state")).find(wrong), std::string::npos);
  EXPECT_FALSE(Exists(Stored("x.bin")));

  // --token works, with a warning that others can see it.
  const ToolRun visible =
      Run({"--bucket", "b", "--object", "t.bin", "--lbs", server.lbs(), "--token", kToken, source},
          {{"KEL_TOKEN", ""}});
  EXPECT_EQ(visible.exit, 0) << visible.err;
  EXPECT_NE(visible.err.find("warning: --token"), std::string::npos);
  EXPECT_EQ(visible.err.find(kToken), std::string::npos);
  EXPECT_EQ(Sha256(Stored("t.bin")), Sha256(source));
}

// Every failure says what failed and why on one line, and only what a rerun can mend is retried
// or advised to run again.
TEST_F(KelUploadTest, FailuresSayWhatFailed) {
  StorageServer server(Root(), {"--token", kToken});
  ASSERT_FALSE(server.url().empty());
  StorageServer refusing(Path("root2"), {"--faults", "400"});
  ASSERT_FALSE(refusing.url().empty());
  const std::string source = Path("source.bin");
  WriteFile(source, 300000, 9);
  struct Case {
    const char* what;
    std::vector<std::string> args;  // after --bucket b --object x.bin
    std::map<std::string, std::string> env;
    std::string message;  // in the last line on stderr
    const char* out;      // the result line
  } cases[] = {
      {"wrong token",
       {"--lbs", server.lbs(), source},
       {{"KEL_TOKEN", "wr0ng-t0ken-value"}},
       "kel-upload: the service refused the upload token (HTTP 403: missing or wrong "
       "x-kel-token); check KEL_TOKEN or --token-file (part-upload-failed)",
       "status 8 part-upload-failed context \n"},
      {"refusal with a reason",
       {"--lbs", refusing.lbs(), source},
       {},
       "kel-upload: the service refused the part upload (HTTP 400: injected fault) "
       "(part-upload-failed)",
       "status 8 part-upload-failed context \n"},
      {"no endpoint",
       {source},
       {},
       "kel-upload: no load-balancing URL configured: give --lbs URL or set ORVELLE_KEL_LBS_URLS "
       "(no-upload-host)",
       "status 6 no-upload-host context \n"},
      {"missing file",
       {"--lbs", server.lbs(), Path("missing.bin")},
       {},
       "kel-upload: cannot open " + Path("missing.bin") +
           ": No such file or directory (stream-open-failed)",
       "status 4 stream-open-failed context \n"},
      // Found before anything is sent: no network failure hides it, nothing is retried.
      {"missing file, no service",
       {"--lbs", "http://127.0.0.1:1/lbs", Path("missing.bin")},
       {},
       "kel-upload: cannot open " + Path("missing.bin") +
           ": No such file or directory (stream-open-failed)",
       "status 4 stream-open-failed context \n"},
      {"a folder",
       {"--lbs", "http://127.0.0.1:1/lbs", dir_.path()},
       {},
       "kel-upload: cannot open " + dir_.path() + ": Is a directory (stream-open-failed)",
       "status 4 stream-open-failed context \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"--bucket", "b", "--object", "x.bin"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolProcess tool(dir_.path(), args, Env(c.env));
    // Final at once: no retries, so no pauses (retrying would take 30 s and more).
    EXPECT_EQ(tool.Wait(std::chrono::seconds(10)), 1) << tool.Stderr();
    const std::string err = tool.Stderr();
    EXPECT_EQ(tool.Stdout(), c.out);
    EXPECT_EQ(Count(err, "retry"), 0) << err;
    EXPECT_EQ(Count(err, "run the same command again"), 0) << err;
    EXPECT_EQ(Count(err, "resume with"), 0) << err;
    EXPECT_EQ(err, c.message + "\n");
    EXPECT_EQ(err.find("wr0ng"), std::string::npos);
  }
  EXPECT_FALSE(Exists(Stored("x.bin")));

  // No one listens: the host and the transport's reason, and running again may help.
  const ToolRun refused = Run({"--bucket", "b", "--object", "x.bin", "--lbs",
                               "http://127.0.0.1:1/lbs", "--retries", "0", source});
  EXPECT_EQ(refused.exit, 1);
  EXPECT_NE(refused.err.find("kel-upload: no response from http://127.0.0.1:1/lbs to the "
                             "load-balancing query (Couldn't connect to server"),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("run the same command again"), std::string::npos) << refused.err;
}

// What is retried says why, and a try that got a part accepted is followed at once: only tries
// that got nowhere wait.
TEST_F(KelUploadTest, RetryAfterProgressStartsAtOnce) {
  const std::string source = Path("source.bin");
  WriteFile(source, 4 * kMiB, 10);
  // Part uploads fail now and then on the only host; with seed 6 and parts of 64 KiB (the
  // step policy keeps them small) some tries get parts accepted before a part fails twice.
  StorageServer server(Root(), {"--hosts", "1", "--faults", "503:0.3,seed=6"});
  ASSERT_FALSE(server.url().empty());
  const ToolRun run =
      Run({"--bucket", "b", "--object", "p.bin", "--lbs", server.lbs(), "--retries", "50", source},
          {{"ORVELLE_KEL_PART_POLICY", "step"}});
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_EQ(Sha256(Stored("p.bin")), Sha256(source));
  EXPECT_GE(Count(run.err, "; retry 1 of 50 in 0.0 s (part upload failed: status 503 on "), 2)
      << run.err;
}

// The state file's cases: nothing saved, two runs at once, and a source edited in place with
// its modification time put back.
TEST_F(KelUploadTest, StateFileCases) {
  const std::string source = Path("source.bin");
  WriteFile(source, 2 * kMiB, 12);
  // Nothing saved in it: said so, and no file is made.
  const ToolRun none = Run({"--state", Path("none.state")});
  EXPECT_EQ(none.exit, 2) << none.err;
  EXPECT_EQ(none.err, "kel-upload: " + Path("none.state") + ": no saved upload\n");
  EXPECT_FALSE(Exists(Path("none.state")));

  const std::string state = Path("upload.state");
  {
    StorageServer server(Root(), {"--faults", "stall@0,stall@1"});
    ASSERT_FALSE(server.url().empty());
    ToolProcess first(
        dir_.path(),
        {"--bucket", "b", "--object", "s.bin", "--lbs", server.lbs(), "--state", state, source},
        Env({{"ORVELLE_HTTP_STALL_TIMEOUT_S", "60"}}));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!Exists(state) && first.running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(first.running()) << first.Stderr();
    // A second run on the same state file refuses at once.
    const ToolRun second = Run({"--state", state, "--lbs", server.lbs()});
    EXPECT_EQ(second.exit, 2) << second.err;
    EXPECT_EQ(second.err,
              "kel-upload: " + state + " is in use by another kel-upload; wait for it to end\n");
    EXPECT_TRUE(first.running());
    first.Signal(SIGINT);
    EXPECT_EQ(first.Wait(std::chrono::seconds(15)), 130) << first.Stderr();
  }
  ASSERT_TRUE(Exists(state));
  ASSERT_NE(StateValue(state, "inode"), "");
  ASSERT_NE(StateValue(state, "ctime_ns"), "");
  // Saved with a context, so that the resume check applies.
  std::string text = ReadFile(state);
  text.replace(text.find("context=\n"), 9, "context=abc\n");
  std::ofstream(state, std::ios::trunc) << text;

  // The same size, the same modification time, other bytes: refused.
  struct stat before {};
  ASSERT_EQ(::stat(source.c_str(), &before), 0);
  {
    std::fstream edit(source, std::ios::in | std::ios::out | std::ios::binary);
    edit.seekp(1000);
    edit.write("edited", 6);
  }
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
  const ToolRun edited = Run({"--state", state, "--lbs", "http://127.0.0.1:9/lbs"});
  EXPECT_EQ(edited.exit, 2) << edited.err;
  EXPECT_NE(edited.err.find(source + " changed since the upload saved in " + state),
            std::string::npos)
      << edited.err;
  EXPECT_EQ(edited.err.find("Try 'kel-upload --help'"), std::string::npos) << edited.err;
  EXPECT_TRUE(Exists(state));
}

TEST_F(KelUploadTest, UnknownContextStartsFromTheBeginning) {
  StorageServer server(Root());
  ASSERT_FALSE(server.url().empty());
  const std::string source = Path("source.bin");
  WriteFile(source, 200000, 13);
  const ToolRun run = Run({"--bucket", "b", "--object", "c.bin", "--context", "no-such-context",
                           "--lbs", server.lbs(), source});
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_EQ(run.err,
            "kel-upload: the service does not know context no-such-context (expired or never "
            "made); the upload starts from the beginning\n");
  EXPECT_EQ(Sha256(Stored("c.bin")), Sha256(source));
}

// The result line cannot be lost without a word: a failed write ends the run with exit 1.
TEST_F(KelUploadTest, FailedResultWriteIsAFailure) {
  StorageServer server(Root());
  ASSERT_FALSE(server.url().empty());
  const std::string source = Path("source.bin");
  WriteFile(source, 1000, 14);
  const ToolRun run = RunToolWithBrokenStdout(
      dir_.path(), {"--bucket", "b", "--object", "w.bin", "--lbs", server.lbs(), source}, Env());
  EXPECT_EQ(run.exit, 1) << run.err;
  EXPECT_EQ(run.err, "kel-upload: cannot write the result to standard output: Broken pipe\n");
}

// Settings of the wrong form are named, by the tool in one line and by the library in its debug
// output (-v), one message per line.
TEST_F(KelUploadTest, MalformedSettingsAreNamed) {
  StorageServer server(Root());
  ASSERT_FALSE(server.url().empty());
  const std::string source = Path("source.bin");
  WriteFile(source, 1000, 15);
  const ToolRun run =
      Run({"-v", "--bucket", "b", "--object", "e.bin", "--lbs", server.lbs(), source},
          {{"ORVELLE_KEL_PART_SIZE", "abc"}});
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_EQ(Count(run.err,
                  "kel-upload: warning: ORVELLE_KEL_PART_SIZE='abc' is not a part size "
                  "from 65536 to 67108864 bytes; the default is used\n"),
            1)
      << run.err;
  EXPECT_EQ(Count(run.err, "\nORVELLE_KEL_PART_SIZE='abc' is not a part size"), 1) << run.err;
  // The library's debug output came (-v), its message on a line of its own.
  EXPECT_EQ(Count(run.err, "67108864 bytes; ignored\n"), 1) << run.err;
  EXPECT_EQ(run.err.find(kToken), std::string::npos);

  const ToolRun list = Run({"--bucket", "b", "--object", "e.bin", source},
                           {{"ORVELLE_KEL_LBS_URLS", server.lbs() + ",https://h/lbs"}});
  EXPECT_EQ(list.exit, 1) << list.err;
  EXPECT_EQ(list.err.rfind("kel-upload: warning: ORVELLE_KEL_LBS_URLS entry 'https://h/lbs' is "
                           "not of the form http://host[:port]/lbs; the library uses none of the "
                           "list\n",
                           0),
            0u)
      << list.err;
  EXPECT_EQ(list.err.find("no load-balancing endpoint is used"), std::string::npos)
      << "debug output without -v: " << list.err;
}

TEST_F(KelUploadTest, UsageErrorsExitTwoBeforeAnythingIsSent) {
  const std::string source = Path("source.bin");
  WriteFile(source, 1000, 5);
  // A state saved for another upload: another bucket, or a source that changed since.
  const std::string other = Path("other.state");
  std::ofstream(other) << "format=1\nfile=" << source << "\nsize=999\nmtime_ns=1\nbucket=b\n"
                       << "object=o.bin\ncontext=abc\nprogress=500\n";
  std::ofstream(Path("junk.state")) << "this is no state\n";
  std::ofstream(Path("blank-token")) << "\n";
  const std::string lbs = "http://127.0.0.1:9/lbs";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string message;
  } cases[] = {
      {{}, {}, "--bucket is missing"},
      {{"--bucket", "b", source}, {}, "--object is missing"},
      {{"--bucket", "b", "--object", "o.bin"}, {}, "FILE is missing"},
      {{"--bucket", "b", "--object", "o.bin", "--frobnicate", source}, {}, "unknown option"},
      {{"--bucket", "b", "--object", "o.bin", "--retries", "x", source}, {}, "--retries"},
      {{"--bucket", "b", "--object", "o.bin", "--lbs", "http://h/x", source}, {}, "--lbs"},
      {{"--bucket", "b", "--object", "o.bin", source}, {{"KEL_TOKEN", ""}}, "no upload token"},
      {{"--bucket", "b", "--object", "o.bin", "--token-file", Path("blank-token"), source},
       {},
       "holds no token"},
      {{"--bucket", "b", "--object", "o.bin", "--token-file", Path("no-token"), source},
       {},
       "cannot read the token file " + Path("no-token") + ": No such file or directory"},
      {{"--bucket", "b", "--object", "o.bin", source},
       {{"KEL_TOKEN", "a\rb"}},
       "control character"},
      {{"--state", other, "--bucket", "c"}, {}, "is not the 'b'"},
      {{"--state", other}, {}, "changed since"},
      {{"--state", Path("junk.state")}, {}, "junk.state"},
      {{"--state", Path("no/such/folder/s"), "--bucket", "b", "--object", "o.bin", source},
       {},
       "cannot create"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"--lbs", lbs});
    const ToolRun run = Run(args, c.env);
    EXPECT_EQ(run.exit, 2) << c.message << ": " << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "") << c.message;
  }
  const ToolRun help = Run({"--help"});
  EXPECT_EQ(help.exit, 0);
  EXPECT_NE(help.out.find("Usage: kel-upload"), std::string::npos);
}

}  // namespace
}  // namespace kel_upload_test
