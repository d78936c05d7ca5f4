// The parts of kel-upload that need no service: the command line, the state file, the retry
// rules and the texts it prints.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "options.h"
#include "progress_meter.h"
#include "report.h"
#include "retry_policy.h"
#include "state_file.h"
#include "testing/temp_dir.h"

namespace kel_upload_tool {
namespace {

TEST(Options, ParsesEveryOptionInBothForms) {
  // Mixes the two ways of giving a value, also for the repeatable --lbs, and uses 0, the lowest
  // retry count allowed.
  const Options o =
      parseOptions({"--bucket", "b", "--object=dir/o.bin", "--context", "c1", "--state=/tmp/s",
                    "--lbs", "http://127.0.0.1:8080/lbs", "--lbs=http://[::1]:9/lbs", "--retries",
                    "0", "--token-file", "/t", "--quiet", "--json", "--", "--file.bin"});
  EXPECT_EQ(o.bucket, "b");
  EXPECT_EQ(o.object, "dir/o.bin");
  EXPECT_EQ(o.context, "c1");
  EXPECT_EQ(o.stateFile, "/tmp/s");
  EXPECT_EQ(o.lbsUrls,
            (std::vector<std::string>{"http://127.0.0.1:8080/lbs", "http://[::1]:9/lbs"}));
  EXPECT_EQ(o.retries, 0);
  EXPECT_EQ(o.tokenFile, "/t");
  EXPECT_TRUE(o.quiet && o.json && !o.help);
  EXPECT_EQ(o.file, "--file.bin");  // after "--" a name may start with '-'
  // Without --retries the default of Options applies.
  EXPECT_EQ(parseOptions({"f.bin"}).retries, 5);
}

TEST(Options, RefusesBadCommandLines) {
  // In order: an unknown option, a missing value, a repeated option, bad retry counts (1001 is one
  // above kMaxRetries), malformed URLs, the two token options together, a value for a flag, empty
  // values and a second FILE. The URL with a comma matters beyond its syntax, as the state file
  // separates URLs with commas.
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus", "f"},
      {"--bucket"},
      {"--bucket", "a", "--bucket", "b", "f"},
      {"--retries", "-1", "f"},
      {"--retries", "5x", "f"},
      {"--retries", "1001", "f"},
      {"--retries=", "f"},
      {"--lbs", "https://h/lbs", "f"},
      {"--lbs", "http://h/other", "f"},
      {"--lbs", "http://h:0/lbs", "f"},
      {"--lbs", "http://h:65536/lbs", "f"},
      {"--lbs", "http://a,b/lbs", "f"},
      {"--lbs", "http://u@h/lbs", "f"},
      {"--token", "t", "--token-file", "x", "f"},
      {"--quiet=yes", "f"},
      {"--state", "", "f"},
      {"--bucket", "", "f"},
      {"a.bin", "b.bin"},
  };
  for (const auto& args : cases) {
    std::string line;
    // The joined arguments are printed on failure, to show which case was accepted.
    for (const auto& a : args) line += a + " ";
    EXPECT_THROW(parseOptions(args), UsageError) << line;
  }
}

TEST(Options, LoadBalancingUrlForms) {
  // Covers a bare name, a name with digits and a hyphen, the highest port and a bracketed IPv6
  // address.
  for (const char* good : {"http://h/lbs", "http://lbs.example-1.org:80/lbs",
                           "http://10.0.0.1:65535/lbs", "http://[fe80::1]/lbs"})
    EXPECT_TRUE(isValidLbsUrl(good)) << good;
  // These fail for an empty host, a query, a trailing slash, an empty port, a port with a leading
  // zero, a host without letters or digits, a non-hex IPv6 group and a space.
  for (const char* bad :
       {"http:///lbs", "http://h/lbs?x=1", "http://h/lbs/", "http://h:/lbs", "http://h:08/lbs",
        "http://-./lbs", "http://[zz::1]/lbs", "http://h /lbs"})
    EXPECT_FALSE(isValidLbsUrl(bad)) << bad;
}

class StateFileTest : public ::testing::Test {
 protected:
  // Lists hidden names too, so a leftover temporary file, whose name starts with a dot, would show
  // up. The order is unspecified, so the tests compare it when a single entry is expected.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder_))
      out.push_back(entry.path().filename().string());
    return out;
  }
  // Must be declared before folder_, whose initializer calls it.
  orvelle::test::TempDir dir_;
  const std::string folder_ = dir_.path();
};

TEST_F(StateFileTest, RoundTripKeepsAwkwardValuesAndReplacesTheFile) {
  UploadState state;
  // Holds the three troublesome characters: '%' starts an escape, a newline would end the row, and
  // "line=two.bin" would then pass for a key of its own.
  state.file = "/data/100% sure\nline=two.bin";
  // Exactly 5 GiB, which does not fit in 32 bits; the time below would lose digits if it passed
  // through a double.
  state.size = 5368709120;
  state.mtimeNs = 1766426100123456789;
  state.bucket = "b";
  // The UTF-8 bytes stay as they are, the '=' is not the first on its row, and 0x7F is written as
  // %7F.
  state.object = "naïve/ob=ject\x7f";
  state.lbsUrls = {"http://h1/lbs", "http://h2:81/lbs"};
  state.tokenFile = "/home/u/.token";
  state.context = "ctx-1";
  state.progress = 400;
  const std::string path = folder_ + "/upload.state";
  saveState(path, state);
  state.context = "ctx-2";
  saveState(path, state);  // replaces in place
  const std::optional<UploadState> loaded = loadState(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->file, state.file);
  EXPECT_EQ(loaded->size, state.size);
  EXPECT_EQ(loaded->mtimeNs, state.mtimeNs);
  EXPECT_EQ(loaded->object, state.object);
  EXPECT_EQ(loaded->lbsUrls, state.lbsUrls);
  EXPECT_EQ(loaded->tokenFile, state.tokenFile);
  EXPECT_EQ(loaded->context, "ctx-2");
  EXPECT_EQ(loaded->progress, 400);
  EXPECT_EQ(names(), std::vector<std::string>{"upload.state"});  // no temporary file left
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // Nobody but the owner has access: the mode comes from the temporary file that was renamed into
  // place.
  EXPECT_EQ(info.st_mode & 0077, 0u);
  // Every value sits on its own line: no value can make a line of its own.
  std::ifstream in(path);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) ++lines;
  // One comment line and ten keys. The newline in the file name would make it twelve if it were
  // written unescaped.
  EXPECT_EQ(lines, 11);
}

TEST_F(StateFileTest, MissingOrEmptyIsNoStateAndJunkIsRefused) {
  EXPECT_FALSE(loadState(folder_ + "/none"));
  std::ofstream(folder_ + "/empty").close();
  EXPECT_FALSE(loadState(folder_ + "/empty"));
  // A complete, valid state, so that each row appended to it below is the sole reason for the
  // refusal.
  const std::string base = "format=1\nfile=/f.bin\nbucket=b\nobject=o\n";
  for (const std::string& text :
       {std::string("format=2\nfile=/f\nbucket=b\nobject=o\n"), std::string("file=/f\nbucket=b\n"),
        base + "size=12a\n", base + "context=%4\n", base + "no equals sign\n",
        std::string("format=1\nfile=/f.bin\nobject=o\n")}) {
    EXPECT_THROW(parseState(text), StateError) << text;
    std::ofstream(folder_ + "/junk") << text;
    // The same text must fail through the file as well, where loadState rethrows the error with
    // the path added.
    EXPECT_THROW(loadState(folder_ + "/junk"), StateError) << text;
  }
  // An unknown key is ignored rather than refused.
  EXPECT_EQ(parseState(base + "future_key=1\n").object, "o");
}

TEST_F(StateFileTest, FailedSaveLeavesTheOldFileAndNoTemporary) {
  UploadState state;
  state.file = "/f.bin";
  state.bucket = "b";
  state.object = "o";
  // Here the failure comes earlier: the folder does not exist, so the temporary cannot be created.
  EXPECT_THROW(saveState(folder_ + "/missing/s", state), StateError);
  // A folder in the way of the rename: the rename fails after the temporary was written.
  std::filesystem::create_directory(folder_ + "/taken");
  std::ofstream(folder_ + "/taken/x") << "x";
  EXPECT_THROW(saveState(folder_ + "/taken", state), StateError);
  // The folder survives under its name, and no ".taken.tmp-" file is left beside it.
  EXPECT_EQ(names(), std::vector<std::string>{"taken"});
}

TEST(RetryPolicy, OnlyWhatAResumeCanMendIsRetried) {
  struct Case {
    int32_t status;
    bool retried;
  } cases[] = {{-1, true}, {0, false}, {1, false}, {2, false},  {4, false}, {6, true},
               {7, true},  {8, true},  {9, false}, {10, false}, {11, true}, {3, false}};
  // The status is printed on failure, since the loop gives every case the same source line.
  for (const Case& c : cases) EXPECT_EQ(isRetryable(c.status), c.retried) << c.status;
}

TEST(RetryPolicy, BackoffDoublesFromOneSecondUpToThirtyWithJitter) {
  Backoff backoff(42);
  // The sixth doubling step would give 32000, so the cap of 30000 applies from retry 6 on.
  const int64_t base[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000};
  // The factor is random, so the bounds are checked over many draws.
  for (int round = 0; round < 50; ++round) {
    for (int retry = 1; retry <= 8; ++retry) {
      const int64_t ms = backoff.delay(retry).count();
      EXPECT_GE(ms, base[retry - 1]) << retry;
      // Retry 5 may wait from 16000 to 24000 ms, while from retry 6 the second cap leaves exactly
      // 30000.
      EXPECT_LE(ms, std::min<int64_t>(base[retry - 1] * 3 / 2, 30000)) << retry;
    }
  }
  // Doubling 999 times would overflow 64 bits; the loop in delay stops at the cap instead.
  EXPECT_EQ(backoff.delay(1000).count(), 30000);
  // Jitter: two clients with other seeds do not wait the same.
  Backoff a(1), b(2);
  // Both pauses lie between 4000 and 6000 ms; the fixed seeds make the comparison repeatable.
  EXPECT_NE(a.delay(3), b.delay(3));
}

TEST(Texts, ProgressAndResultLines) {
  EXPECT_EQ(bytesOfPermille(1000, 400), 400);
  EXPECT_EQ(bytesOfPermille(INT64_MAX, 1000), INT64_MAX);
  // Multiplying the size by 999 first would overflow, so the expected value uses the same split as
  // the function.
  EXPECT_EQ(bytesOfPermille(INT64_MAX, 999),
            INT64_MAX / 1000 * 999 + (INT64_MAX % 1000) * 999 / 1000);
  // Size -1 means unknown and counts as no bytes.
  EXPECT_EQ(bytesOfPermille(-1, 500), 0);
  // 153.6 MiB remain at 50 MiB/s, which is 3.07 s and rounds to 0:03.
  EXPECT_EQ(formatProgressLine(400, 256 << 20, 100 << 20, 2.0),
            " 40.0%  102.4 MiB of 256.0 MiB  50.0 MiB/s  0:03 left");
  // With nothing sent there is no rate, so dashes stand in for it and for the time left.
  EXPECT_EQ(formatProgressLine(0, 1 << 20, 0, 0.0), "  0.0%  0 B of 1.0 MiB  -- /s  --:-- left");
  EXPECT_EQ(formatProgressLine(123, -1, 0, 1.0), " 12.3%");

  RunResult result;
  result.status = 8;
  result.context = "abc";
  result.bytes = 42;
  result.seconds = 1.5;
  EXPECT_EQ(formatResultLine(result), "status 8 part-upload-failed context abc\n");
  EXPECT_EQ(formatResultJson(result),
            "{\"status\":8,\"name\":\"part-upload-failed\",\"context\":\"abc\",\"bytes\":42,"
            "\"seconds\":1.500}\n");
  result.status = -1;
  // A newline and a quote separate the two formats: the plain line escapes just the control byte,
  // as \x0A, while JSON escapes both.
  result.context = "a\nb\"";
  EXPECT_EQ(formatResultLine(result), "status -1 request-not-created context a\\x0Ab\"\n");
  EXPECT_NE(formatResultJson(result).find("\"context\":\"a\\nb\\\"\""), std::string::npos);

  EXPECT_EQ(shellQuote("/tmp/a.bin"), "/tmp/a.bin");
  // The quotes also keep $HOME from being expanded by the shell.
  EXPECT_EQ(shellQuote("it's $HOME"), "'it'\\''s $HOME'");
  EXPECT_EQ(shellQuote(""), "''");
  EXPECT_EQ(shellCommand({"kel-upload", "--state", "my state"}), "kel-upload --state 'my state'");
}

}  // namespace
}  // namespace kel_upload_tool
