// kel-upload end to end: the real tool, through the activated upload library, against a real
// kel-storage-server on loopback. Every stored object is compared to its source by SHA-256.
#include <signal.h>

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
    const char* message;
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
