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

// Options that take a value are given here both as two arguments and as one joined with "=". One
// row of arguments sets nearly everything, so the test also shows that no option swallows its
// neighbour.
TEST(Options, ParsesEveryOptionInBothForms) {
  const Options o =
      parseOptions({"--bucket", "b", "--object=dir/o.bin", "--context", "c1", "--state=/tmp/s",
                    "--lbs", "http://127.0.0.1:8080/lbs", "--lbs=http://[::1]:9/lbs", "--retries",
                    "0", "--token-file", "/t", "--quiet", "--json", "--", "--file.bin"});
  EXPECT_EQ(o.bucket, "b");
  EXPECT_EQ(o.object, "dir/o.bin");
  EXPECT_EQ(o.context, "c1");
  EXPECT_EQ(o.stateFile, "/tmp/s");
  // Of the options that take a value, --lbs is the one that may be repeated. The two URLs, one in
  // each form, must come out in command-line order.
  EXPECT_EQ(o.lbsUrls,
            (std::vector<std::string>{"http://127.0.0.1:8080/lbs", "http://[::1]:9/lbs"}));
  EXPECT_EQ(o.retries, 0);
  EXPECT_EQ(o.tokenFile, "/t");
  EXPECT_TRUE(o.quiet && o.json && !o.help);
  EXPECT_EQ(o.file, "--file.bin");  // after "--" a name may start with '-'
  // Without --retries the count is 5, which is why the row above passes 0: a parser that ignored
  // the option would show up.
  EXPECT_EQ(parseOptions({"f.bin"}).retries, 5);
}

TEST(Options, RefusesBadCommandLines) {
  // The rows cover an unknown option, a missing value, a repeated single-value option, numbers
  // that are negative, trailing junk, too large or empty, URLs with a wrong scheme, path, port or
  // host, two token sources at once, a value on a flag, empty values and a second file name.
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
    // The joined arguments are only the failure text; without them a failing row could not be told
    // from the others.
    std::string line;
    for (const auto& a : args) line += a + " ";
    EXPECT_THROW(parseOptions(args), UsageError) << line;
  }
}

TEST(Options, LoadBalancingUrlForms) {
  // These are the edges of what is accepted: no port, the highest port 65535, and IPv6 addresses
  // in brackets, one with an IPv4 tail.
  for (const char* good :
       {"http://h/lbs", "http://lbs.example-1.org:80/lbs", "http://10.0.0.1:65535/lbs",
        "http://[fe80::1]/lbs", "http://[::ffff:10.0.0.1]:80/lbs"})
    EXPECT_TRUE(isValidLbsUrl(good)) << good;
  // The near misses include an empty host, a query, a trailing slash, an empty port and one with a
  // leading zero. The last two addresses have nine groups where IPv6 has eight, and an IPv4 tail
  // of three numbers where four are needed.
  for (const char* bad :
       {"http:///lbs", "http://h/lbs?x=1", "http://h/lbs/", "http://h:/lbs", "http://h:08/lbs",
        "http://-./lbs", "http://[zz::1]/lbs", "http://h /lbs", "http://[:::::]/lbs",
        "http://[1:2:3:4:5:6:7:8:9]/lbs", "http://[::1.2.3]/lbs"})
    EXPECT_FALSE(isValidLbsUrl(bad)) << bad;
}

// Each test gets its own folder, so names() shows exactly what the code under test left behind,
// including a forgotten temporary file.
class StateFileTest : public ::testing::Test {
 protected:
  // The iterator skips "." and ".." but gives names in no fixed order. The tests compare against a
  // list of one name; an expectation of several would have to sort first.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder_))
      out.push_back(entry.path().filename().string());
    return out;
  }
  orvelle::test::TempDir dir_;
  // Members are initialised in the order they are declared, so this must stay below dir_, whose
  // path it copies.
  const std::string folder_ = dir_.path();
};

TEST_F(StateFileTest, RoundTripKeepsAwkwardValuesAndReplacesTheFile) {
  UploadState state;
  // The percent sign starts an escape, the newline would end the line and the equals sign
  // separates key from value, so each would damage the file if it were written or split
  // carelessly.
  state.file = "/data/100% sure\nline=two.bin";
  // 5 GiB, which does not fit in 32 bits.
  state.size = 5368709120;
  // Nanosecond times are above 2^53, so a detour through double would lose the last digits.
  state.mtimeNs = 1766426100123456789;
  state.device = 2049;
  state.inode = 131077;
  state.ctimeNs = 1766426100987654321;
  state.bucket = "b";
  state.object = "naïve/ob=ject\x7f";
  state.lbsUrls = {"http://h1/lbs", "http://h2:81/lbs"};
  state.tokenFile = "/home/u/.token";
  state.context = "ctx-1";
  state.progress = 400;
  const std::string path = folder_ + "/upload.state";
  saveState(path, state);
  // Only the context changes between the two saves, so reading back "ctx-2" shows that the second
  // save took effect.
  state.context = "ctx-2";
  saveState(path, state);  // replaces in place
  const std::optional<UploadState> loaded = loadState(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->file, state.file);
  EXPECT_EQ(loaded->size, state.size);
  EXPECT_EQ(loaded->mtimeNs, state.mtimeNs);
  EXPECT_EQ(loaded->device, state.device);
  EXPECT_EQ(loaded->inode, state.inode);
  EXPECT_EQ(loaded->ctimeNs, state.ctimeNs);
  EXPECT_EQ(loaded->object, state.object);
  EXPECT_EQ(loaded->lbsUrls, state.lbsUrls);
  EXPECT_EQ(loaded->tokenFile, state.tokenFile);
  EXPECT_EQ(loaded->context, "ctx-2");
  EXPECT_EQ(loaded->progress, 400);
  EXPECT_EQ(names(), std::vector<std::string>{"upload.state"});  // no temporary file left
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask 0077 selects the group and other permission bits; all must be clear, so only the
  // owner can read the state.
  EXPECT_EQ(info.st_mode & 0077, 0u);
  // Every value sits on its own line: no value can make a line of its own.
  std::ifstream in(path);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) ++lines;
  // The total fits one format line, eleven single values and one line for each of the two
  // load-balancing URLs. A newline written raw from the file name would make it 15.
  EXPECT_EQ(lines, 14);
}

TEST_F(StateFileTest, MissingOrEmptyIsNoStateAndJunkIsRefused) {
  // A missing file and an empty one count alike as no state, because acquiring the lock creates an
  // empty file before the first save.
  EXPECT_FALSE(loadState(folder_ + "/none"));
  std::ofstream(folder_ + "/empty").close();
  EXPECT_FALSE(loadState(folder_ + "/empty"));
  const std::string base = "format=1\nfile=/f.bin\nbucket=b\nobject=o\n";
  // In turn: another format number, no format or object, a number with a letter after it, an
  // escape cut short, a line without "=", and no bucket.
  for (const std::string& text :
       {std::string("format=2\nfile=/f\nbucket=b\nobject=o\n"), std::string("file=/f\nbucket=b\n"),
        base + "size=12a\n", base + "context=%4\n", base + "no equals sign\n",
        std::string("format=1\nfile=/f.bin\nobject=o\n")}) {
    EXPECT_THROW(parseState(text), StateError) << text;
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // loadState opens it.
    std::ofstream(folder_ + "/junk") << text;
    EXPECT_THROW(loadState(folder_ + "/junk"), StateError) << text;
  }
  // An unknown key is passed over instead of refused, unlike an unknown format number.
  EXPECT_EQ(parseState(base + "future_key=1\n").object, "o");
  // A state file of an older run, without device, inode and status-change time.
  const UploadState older = parseState(base + "size=5\nmtime_ns=7\n");
  EXPECT_EQ(older.size, 5);
  // Absent keys keep the -1 that UploadState starts with, meaning unknown.
  EXPECT_EQ(older.device, -1);
  EXPECT_EQ(older.inode, -1);
  EXPECT_EQ(older.ctimeNs, -1);
}

TEST_F(StateFileTest, OneRunAtATimeHoldsTheLockAcrossSaves) {
  UploadState state;
  state.file = "/f.bin";
  state.bucket = "b";
  state.object = "o";
  const std::string path = folder_ + "/s";
  StateLock first;
  first.acquire(path);  // the file does not exist yet: made, empty
  EXPECT_TRUE(first.held() && first.created());
  EXPECT_FALSE(loadState(path));
  // A lock left behind on the replaced file would let the second claim succeed after the first
  // save. Three rounds show that the handover also works from a file that was itself put there by
  // a save.
  for (int save = 0; save < 3; ++save) {
    // Every save replaces the file; the lock goes with it.
    saveState(path, state, &first);
    // flock ties the lock to the open file, not to the process, so a second StateLock in this
    // process is refused just as another run would be.
    StateLock second;
    EXPECT_THROW(second.acquire(path), StateError) << save;
    EXPECT_FALSE(second.held());
  }
  first.release();
  StateLock later;
  later.acquire(path);
  EXPECT_TRUE(later.held());
  // Releasing the lock does not remove the file, so the later claim finds it in place.
  EXPECT_FALSE(later.created());
  EXPECT_EQ(names(), std::vector<std::string>{"s"});
  // acquire() makes a missing file but not a missing folder.
  StateLock missingFolder;
  EXPECT_THROW(missingFolder.acquire(folder_ + "/none/s"), StateError);
}

TEST_F(StateFileTest, FailedSaveLeavesTheOldFileAndNoTemporary) {
  UploadState state;
  state.file = "/f.bin";
  state.bucket = "b";
  state.object = "o";
  // With no folder to hold it, even the temporary file cannot be made.
  EXPECT_THROW(saveState(folder_ + "/missing/s", state), StateError);
  // A folder in the way of the rename: the rename fails after the temporary was written.
  std::filesystem::create_directory(folder_ + "/taken");
  // The target is a folder with something in it, which a rename cannot replace with a file.
  std::ofstream(folder_ + "/taken/x") << "x";
  EXPECT_THROW(saveState(folder_ + "/taken", state), StateError);
  EXPECT_EQ(names(), std::vector<std::string>{"taken"});
}

// Judges the status alone, before any detail of the failure is known. Success (0) is not retried,
// nor is a status such as 4 or 9, where the source file itself is the trouble.
TEST(RetryPolicy, OnlyWhatAResumeCanMendIsRetried) {
  struct Case {
    int32_t status;
    bool retried;
  } cases[] = {{-1, true}, {0, false}, {1, false}, {2, false},  {4, false}, {6, true},
               {7, true},  {8, true},  {9, false}, {10, false}, {11, true}, {3, false}};
  for (const Case& c : cases) EXPECT_EQ(isRetryable(c.status), c.retried) << c.status;
}

// shouldRetry looks past the status to the cause: status 8 is retried after HTTP 503 but final
// after 400, 401 or 403. Status 6 is final when no URL is configured, or when the query ended with
// neither an HTTP status nor a transport error.
TEST(RetryPolicy, RefusalsAndMissingEndpointsAreFinal) {
  struct Case {
    int32_t status;
    // The two numbers after the text repeat the HTTP status and transport code quoted in it, so a
    // new row must keep them in step.
    FailureInfo failure;
    bool retried;
  } cases[] = {
      {8, {"part upload failed: status 503 on http://h (transport 0)", 503, 0}, true},
      {8, {"part upload failed: status 799 on http://h (transport 0)", 799, 0}, true},
      {11, {"part upload failed: status 0 on http://h (transport -3)", 0, -3}, true},
      {8, {"part upload failed: status 403 on http://h (transport 0)", 403, 0}, false},
      {8, {"part upload failed: status 401 on http://h (transport 0)", 401, 0}, false},
      {8, {"part upload failed: status 400 on http://h (transport 0): bad", 400, 0}, false},
      {6,
       {"no upload host: load-balancing query failed: status 400 on u (transport 0)", 400, 0},
       false},
      {6,
       {"no upload host: load-balancing query failed: status 500 on u (transport 0)", 500, 0},
       true},
      {6, {kNoLbsUrlText, 0, 0}, false},
      {6,
       {"no upload host: load-balancing query failed: status 0 on http://lbs4.kel.invalid/lbs "
        "(transport 0)",
        0, 0},
       false},
      {4, {"file stream did not open (code -1)", 0, 0}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(shouldRetry(c.status, c.failure), c.retried) << c.failure.text;
}

TEST(Texts, FailureMessagesGiveTheCause) {
  struct Case {
    // After the status and failure come the source path, the reason the file did not open and the
    // last transport message; the two reasons are empty when there is none. The expected texts
    // show both cases: without a transport message the wording falls back to a general list of
    // causes.
    FailureFacts facts;
    const char* message;
  } cases[] = {
      {{8,
        {"part upload failed: status 403 on http://h/0 (transport 0): wrong token", 403, 0},
        "/d/a.bin",
        "",
        ""},
       "the service refused the upload token (HTTP 403: wrong token); check KEL_TOKEN or "
       "--token-file (part-upload-failed)"},
      {{8,
        {"part upload failed: status 400 on http://h/0 (transport 0): bad offset", 400, 0},
        "/d/a.bin",
        "",
        ""},
       "the service refused the part upload (HTTP 400: bad offset) (part-upload-failed)"},
      {{6, {kNoLbsUrlText, 0, 0}, "/d/a.bin", "", ""},
       "no load-balancing URL configured: give --lbs URL or set ORVELLE_KEL_LBS_URLS "
       "(no-upload-host)"},
      {{4, {"file stream did not open (code -1)", 0, 0}, "/d/a.bin", "Permission denied", ""},
       "cannot open /d/a.bin: Permission denied (stream-open-failed)"},
      {{9, {"empty file (size 0)", 0, 0}, "/d/a.bin", "", ""},
       "/d/a.bin is empty; there is nothing to upload (empty-file)"},
      {{2, {"invalid parameter: empty file extension", 0, 0}, "/d/noext", "", ""},
       "the upload library needs a file name with an extension (NAME.EXT), not 'noext' "
       "(invalid-parameter)"},
      {{6,
        {"no upload host: load-balancing query failed: status 0 on http://h:1/lbs (transport -3)",
         0, -3},
        "/d/a.bin",
        "",
        ""},
       "no response from http://h:1/lbs to the load-balancing query (connection refused, timed "
       "out or cut off) (no-upload-host)"},
      {{8,
        {"part upload failed: status 0 on http://h/0 (transport -3)", 0, -3},
        "/d/a.bin",
        "",
        "HTTP POST http://h: Timeout was reached (no data moved for 30 s)"},
       "no response from http://h/0 to the part upload (Timeout was reached (no data moved for "
       "30 s)) (part-upload-failed)"},
      {{8,
        {"part upload failed: status 503 on http://h/0 (transport 0)", 503, 0},
        "/d/a.bin",
        "",
        ""},
       "part upload failed: status 503 on http://h/0 (transport 0) (part-upload-failed)"},
  };
  for (const Case& c : cases) EXPECT_EQ(failureMessage(c.facts), c.message);
}

TEST(RetryPolicy, BackoffDoublesFromOneSecondUpToThirtyWithJitter) {
  Backoff backoff(42);
  // The wait doubles from one second; the sixth would be 32000 ms and is cut to 30000.
  const int64_t base[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000};
  for (int round = 0; round < 50; ++round) {
    for (int retry = 1; retry <= 8; ++retry) {
      const int64_t ms = backoff.delay(retry).count();
      EXPECT_GE(ms, base[retry - 1]) << retry;
      // Jitter adds at most half of the base and never passes the cap: retry 3 waits 4000 to 6000
      // ms, while from retry 6 both bounds are 30000.
      EXPECT_LE(ms, std::min<int64_t>(base[retry - 1] * 3 / 2, 30000)) << retry;
    }
  }
  // Doubling a thousand times would overflow, yet the wait must stay at the cap.
  EXPECT_EQ(backoff.delay(1000).count(), 30000);
  // Jitter: two clients with other seeds do not wait the same.
  Backoff a(1), b(2);
  EXPECT_NE(a.delay(3), b.delay(3));
}

TEST(Texts, ProgressAndResultLines) {
  EXPECT_EQ(bytesOfPermille(1000, 400), 400);
  EXPECT_EQ(bytesOfPermille(INT64_MAX, 1000), INT64_MAX);
  // Multiplying first would overflow, so the expected value scales quotient and remainder apart:
  // the remainder 807 contributes 807 * 999 / 1000 = 806.
  EXPECT_EQ(bytesOfPermille(INT64_MAX, 999),
            INT64_MAX / 1000 * 999 + (INT64_MAX % 1000) * 999 / 1000);
  // An unknown size (-1) counts as no bytes.
  EXPECT_EQ(bytesOfPermille(-1, 500), 0);
  // 400 thousandths of 256 MiB is 102.4 MiB. The rate comes from the third and fourth arguments,
  // 100 MiB in 2 s, and the 153.6 MiB left at 50 MiB/s take about 3 s.
  EXPECT_EQ(formatProgressLine(400, 256 << 20, 100 << 20, 2.0),
            " 40.0%  102.4 MiB of 256.0 MiB  50.0 MiB/s  0:03 left");
  // With nothing moved yet there is no rate, hence dashes in place of a division by zero.
  EXPECT_EQ(formatProgressLine(0, 1 << 20, 0, 0.0), "  0.0%  0 B of 1.0 MiB  -- /s  --:-- left");
  EXPECT_EQ(formatProgressLine(123, -1, 0, 1.0), " 12.3%");

  // A narrow terminal drops fields from the right; the line always stays below the width.
  const std::vector<std::string> fields = progressFields(400, 256 << 20, 100 << 20, 2.0);
  // The full line has 53 characters, so it fits in 54 columns but not in 53. The first two fields
  // take 30 and give way at exactly that width. Width 0 sets no limit, and at 4 even the
  // percentage is cut to three characters.
  const struct {
    int columns;
    const char* line;
  } widths[] = {
      {0, " 40.0%  102.4 MiB of 256.0 MiB  50.0 MiB/s  0:03 left"},
      {54, " 40.0%  102.4 MiB of 256.0 MiB  50.0 MiB/s  0:03 left"},
      {53, " 40.0%  102.4 MiB of 256.0 MiB  50.0 MiB/s"},
      {40, " 40.0%  102.4 MiB of 256.0 MiB"},
      {30, " 40.0%"},
      {4, " 40"},
  };
  for (const auto& w : widths) EXPECT_EQ(fitProgressLine(fields, w.columns), w.line) << w.columns;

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
  result.context = "a\nb\"";
  // The newline is escaped to keep the result on one line, while the quote needs no escape here;
  // the JSON form must escape both.
  EXPECT_EQ(formatResultLine(result), "status -1 request-not-created context a\\x0Ab\"\n");
  EXPECT_NE(formatResultJson(result).find("\"context\":\"a\\nb\\\"\""), std::string::npos);

  EXPECT_EQ(shellQuote("/tmp/a.bin"), "/tmp/a.bin");
  // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped quote
  // added and the quoting reopened. The quotes also keep $HOME from being expanded.
  EXPECT_EQ(shellQuote("it's $HOME"), "'it'\\''s $HOME'");
  // An empty word must be quoted, or the shell would drop the argument.
  EXPECT_EQ(shellQuote(""), "''");
  EXPECT_EQ(shellCommand({"kel-upload", "--state", "my state"}), "kel-upload --state 'my state'");
}

}  // namespace
}  // namespace kel_upload_tool
