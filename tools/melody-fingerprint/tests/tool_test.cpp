// End-to-end tests of the melody-fingerprint executable: real files in, exit status and output
// checked from outside the process.

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "test_audio.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace melody_fingerprint {
namespace {

using orvelle::test::TempDir;
using testing::readBytes;

using Result = orvelle::test::ChildResult;

// Runs the tool with `args`, standard input from `stdinPath` (or /dev/null).
Result runTool(const std::vector<std::string>& args, const std::string& stdinPath = "/dev/null") {
  orvelle::test::ChildOptions options;
  options.stdin_path = stdinPath;
  return orvelle::test::RunChild(MELODY_FINGERPRINT_EXE, args, options, std::chrono::minutes(4));
}

// Writes the high half of each byte first, so 0x1f becomes "1f". The loop variable is unsigned
// because a negative char would index outside the digit table.
std::string hexOf(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Collects six bits per character and emits a byte whenever eight are waiting. "AQI=" carries the
// values 0, 16 and 8: after the second, the top eight of twelve bits give 1, after the third come
// 2 and two spare bits, which are dropped. Old bits shift out of the top of the accumulator
// harmlessly, since fewer than eight are pending between characters.
std::string fromBase64(const std::string& text) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    const size_t v = kAlphabet.find(c);
    // Line breaks and spaces are refused too, so the encoded text has to be one unbroken run.
    if (v == std::string::npos) throw std::runtime_error("not base64");
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

std::string gunzip(const std::string& gz) {
  // Zeroed allocator fields make zlib use its own default allocation functions.
  z_stream z{};
  // Adding 16 to the window bits makes zlib accept only a gzip wrapper, whose checksum and length
  // it then verifies.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) throw std::runtime_error("inflateInit2");
  // Everything is inflated in one call, so the output has to fit in this 1 MiB; a larger one does
  // not reach Z_STREAM_END and throws below.
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  // Tested only after inflateEnd, so the zlib state is released on the failure path as well.
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip stream does not end");
  return out;
}

// Reads four bytes, lowest first, so 05 00 00 00 gives 5. The casts to uint8_t stop a byte above
// 0x7f from spreading its sign over the others. Nothing checks the range, so callers test the size
// of the string first.
int32_t le32(const std::string& b, size_t at) {
  return static_cast<int32_t>(uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 |
                              uint32_t(uint8_t(b[at + 2])) << 16 |
                              uint32_t(uint8_t(b[at + 3])) << 24);
}
// The two-byte counterpart of le32; the bytes ff ff give -1.
int16_t le16(const std::string& b, size_t at) {
  return static_cast<int16_t>(uint16_t(uint8_t(b[at])) | uint16_t(uint8_t(b[at + 1])) << 8);
}

// The recordings every test shares, written once: the tune at 8000 Hz mono (16 s) as WAV, FLAC,
// raw, and raw cut to exactly 15 s; at 44100 Hz stereo (16 s) as WAV and FLAC.
class MelodyFingerprintTool : public ::testing::Test {
 protected:
  // googletest runs this once before the first test of the suite. The tests share these files, so
  // a test must leave them unchanged and give its own files other names.
  static void SetUpTestSuite() {
    // The directory has to exist before any call to path(), which dereferences this pointer.
    dir_ = new TempDir("melody-fp");
    // Sixteen seconds is one more than the longest type needs, which leaves a tail that must not
    // influence the result.
    const std::vector<int16_t> low = testing::toPcm16(testing::tune(8000, 16.0));
    testing::writeSound(path("tune8k.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, low);
    testing::writeSound(path("tune8k.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 8000, 1, low);
    testing::writeRaw(path("tune8k.raw"), low);
    // 120000 samples are 15 s at 8000 Hz.
    testing::writeRaw(path("tune8k-15s.raw"),
                      std::vector<int16_t>(low.begin(), low.begin() + 120000));
    const std::vector<int16_t> high = testing::toPcm16(testing::tune(44100, 16.0));
    // Both channels carry the same samples.
    const std::vector<int16_t> stereo = testing::interleave(high, high);
    testing::writeSound(path("tune44k.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, stereo);
    testing::writeSound(path("tune44k.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 2, stereo);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string path(const std::string& name) { return dir_->file(name); }

  // Runs the tool expecting success; returns standard output.
  static std::string fingerprint(const std::vector<std::string>& args,
                                 const std::string& stdinPath = "/dev/null") {
    // The checks are EXPECT, not ASSERT, because ASSERT returns without a value and cannot be used
    // in a function that returns a string. After a failure the caller therefore still gets
    // whatever was printed. Standard error has to be empty, so a run that succeeds with a warning
    // fails here too.
    const Result r = runTool(args, stdinPath);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
  }

  static TempDir* dir_;
};
TempDir* MelodyFingerprintTool::dir_ = nullptr;

TEST_F(MelodyFingerprintTool, SameSamplesGiveTheSameFingerprintWhateverTheFormat) {
  const std::string reference = fingerprint({"--raw", path("tune8k.raw")});
  // Guards the calls to back() and substr() that follow against empty or very short output.
  ASSERT_GT(reference.size(), 60u);
  EXPECT_EQ(reference.back(), '\n');
  // The first character that is no lowercase hex digit has to be the last one, the newline, so the
  // output is a single line of hex.
  EXPECT_EQ(reference.find_first_not_of("0123456789abcdef"), reference.size() - 1);
  // Stage code 5, then the gzip header.
  EXPECT_EQ(reference.substr(0, 8 + 20),
            "05000000"
            "1f8b08000000000000"
            "0b");

  struct Case {
    std::vector<std::string> args;
    std::string stdinName;
  } same[] = {
      {{path("tune8k.wav")}, ""},
      {{path("tune8k.flac")}, ""},
      {{"--raw", path("tune8k-15s.raw")}, ""},  // nothing after the first 15 s matters
      {{"--raw", "-"}, "tune8k.raw"},
      {{"-"}, "tune8k.wav"},
      {{"--type", "5", "--block", "1", path("tune8k.wav")}, ""},
      {{"--block=383", "--type=5", path("tune8k.wav")}, ""},
      {{"--block", "1000000", path("tune8k.wav")}, ""},
  };
  // Container format, file or pipe, option spelling and block size may not change a single byte.
  // The block sizes run from one sample, through 383, which does not divide the input evenly, to a
  // million, which is more than the whole input.
  for (const Case& c : same) {
    const std::string in = c.stdinName.empty() ? "/dev/null" : path(c.stdinName);
    EXPECT_EQ(fingerprint(c.args, in), reference) << c.args.back();
  }

  // From here on the reference is the 44100 Hz result, and FLAC and standard input are held to
  // that instead.
  const std::string resampled = fingerprint({path("tune44k.wav")});
  EXPECT_EQ(resampled.substr(0, 8), "05000000");
  EXPECT_NE(resampled, reference);  // resampling changes samples, so the bytes differ
  EXPECT_EQ(fingerprint({path("tune44k.flac")}), resampled);
  EXPECT_EQ(fingerprint({"-"}, path("tune44k.wav")), resampled);
}

TEST_F(MelodyFingerprintTool, TypeSelectsTheDuration) {
  for (int type = 1; type <= 5; ++type) {
    const std::string hex = fingerprint({"--type", std::to_string(type), path("tune44k.wav")});
    // The type is the low byte of a little-endian 32-bit number, so type 3 starts with "03000000".
    EXPECT_EQ(hex.substr(0, 8), "0" + std::to_string(type) + "000000");
  }
}

// -o writes the very bytes the hex spells; --json carries them in base64 with the landmark
// counts; --landmarks lists the landmarks the container holds, in its order.
TEST_F(MelodyFingerprintTool, OutputFormsAgreeWithTheFingerprintBytes) {
  const std::string input = path("tune44k.wav");
  const std::string hex = fingerprint({"--type", "2", input});
  const std::string bin = path("out.bin");

  // With -o naming a file, standard output stays empty.
  EXPECT_EQ(fingerprint({"--type", "2", "-o", bin, input}), "");
  const std::string bytes = readBytes(bin);
  EXPECT_EQ(hexOf(bytes) + "\n", hex);
  // The name "-" sends the raw bytes to standard output, with no newline added.
  EXPECT_EQ(fingerprint({"--type", "2", "-o", "-", input}), bytes);

  // Given together, --json still prints its object while -o stores the binary form.
  const std::string json = fingerprint({"--type", "2", "--json", "-o", path("out2.bin"), input});
  EXPECT_EQ(readBytes(path("out2.bin")), bytes);
  int type = 0, seconds = 0, counts[4] = {};
  char duration[32] = {};
  // One byte more than the width of 65535 in the format below, for the terminating zero.
  char b64[65536] = {};
  // The duration is read as text so that its three decimals can be compared exactly. The character
  // sets in the format also stop each field at the first character that does not belong to it.
  ASSERT_EQ(
      std::sscanf(json.c_str(),
                  "{\"type\":%d,\"seconds\":%d,\"duration\":%31[0-9.],\"landmarks\":[%d,%d,%d,"
                  "%d],\"fingerprint\":\"%65535[A-Za-z0-9+/=]\"}",
                  &type, &seconds, duration, &counts[0], &counts[1], &counts[2], &counts[3], b64),
      8)
      << json;
  // sscanf reports conversions only and would not notice a wrong or absent ending after the last
  // one, so the closing characters are compared separately.
  EXPECT_EQ(json.substr(json.size() - 3), "\"}\n");
  EXPECT_EQ(type, 2);
  // Type 2 covers 6 s.
  EXPECT_EQ(seconds, 6);
  EXPECT_STREQ(duration, "16.000");  // the whole input, though only 6 s were decoded
  EXPECT_EQ(fromBase64(b64), bytes);

  // The gzip stream starts after the four bytes of the stage code.
  const std::string container = gunzip(bytes.substr(4));
  // The fixed part of the container takes 70 bytes. This has to be an ASSERT, because le32 would
  // otherwise read past the end of a shorter string.
  ASSERT_GE(container.size(), 70u);
  size_t total = 0;
  for (int shift = 0; shift < 4; ++shift) {
    // The four counts lie one after another, at offsets 41, 45, 49 and 53.
    EXPECT_EQ(le32(container, 41 + 4 * shift), counts[shift]);
    // With no landmarks for some shift, the comparison of the listing below would prove nothing
    // about that shift.
    EXPECT_GT(counts[shift], 0);
    total += static_cast<size_t>(counts[shift]);
  }
  // Each landmark takes four bytes and nothing follows the last one, which makes every record
  // offset below 70 + 4 * total valid.
  ASSERT_EQ(container.size(), 70 + 4 * total);

  std::istringstream lines(fingerprint({"--type", "2", "--landmarks", input}));
  std::string line;
  size_t record = 0;
  int seen[4] = {};
  while (std::getline(lines, line)) {
    int shift = -1, frame = -1, band = -1;
    double value = 0;
    char rest = 0;
    // The final %c matches only if something follows the value. A well-formed line therefore
    // yields 4, and one with trailing text yields 5 and fails.
    ASSERT_EQ(std::sscanf(line.c_str(), "%d %d %d %lf%c", &shift, &frame, &band, &value, &rest), 4)
        << line;
    // Has to come before seen[shift], which has four elements.
    ASSERT_TRUE(shift >= 0 && shift < 4) << line;
    // Keeps le16 inside the container if the listing has more lines than the counts announce.
    ASSERT_LT(record, total);
    // The record holds the band first and the frame two bytes later, while the printed line has
    // the frame first. The index runs on across shifts, so the listing has to follow the
    // container's order throughout.
    EXPECT_EQ(le16(container, 70 + 4 * record), band) << line;
    EXPECT_EQ(le16(container, 72 + 4 * record), frame) << line;
    EXPECT_GT(value, 0.0) << line;
    ++seen[shift];
    ++record;
  }
  EXPECT_EQ(record, total);
  // The counts are compared per shift as well, since a landmark listed under the wrong shift would
  // leave the total right.
  for (int shift = 0; shift < 4; ++shift) EXPECT_EQ(seen[shift], counts[shift]);
}

TEST_F(MelodyFingerprintTool, FailuresExitWithOneLineOnStandardError) {
  testing::writeBytes(path("junk.wav"), std::string(5000, 'j'));
  // 2.999 s must be reported as 2.9 s: rounding to the nearest tenth would print 3.0 s and
  // contradict the complaint that 3 s are needed.
  testing::writeRaw(path("short.raw"), testing::toPcm16(testing::tune(8000, 2.999)));
  // The same point at the other end: 14.96 s has to read as 14.9 s, not 15.0 s. This file is long
  // enough for type 4, so its message carries a hint that the shorter recording's does not.
  testing::writeSound(path("short.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1,
                      testing::toPcm16(testing::tune(8000, 14.96)));
  // Four seconds is enough for type 1, so the run fails for want of landmarks and not because of
  // the length.
  testing::writeRaw(path("silence.raw"), std::vector<int16_t>(8000 * 4, 0));
  const std::string wav = path("tune8k.wav");

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;  // the whole line after the program name, or its start if it ends in '*'
  } cases[] = {
      {{"--bogus", wav}, 2, "*"},
      {{"--type", "0", wav}, 2, "*"},
      {{"--type", "6", wav}, 2, "*"},
      {{"--type", "two", wav}, 2, "*"},
      {{"--block", "0", wav}, 2, "*"},
      {{"--block", "4k", wav}, 2, "*"},
      {{"--block", "-1", wav}, 2, "*"},
      {{"--type"}, 2, "*"},
      {{}, 2, "*"},
      {{"-", "-"}, 2, "*"},
      {{"-o", path("x.bin"), wav, wav}, 2, "*"},
      {{"--landmarks", "--json", wav}, 2, "*"},
      {{"--image", path("x.png"), wav, wav}, 2, "--image draws one INPUT, not 2"},
      {{"--image", path("x.png"), "--capture", "5"},
       2,
       "--image cannot be combined with --capture"},
      {{path("missing.wav")},
       1,
       "cannot open " + path("missing.wav") + ": No such file or directory"},
      {{"--raw", "--type", "1", path("short.raw")}, 1, "input is 2.9 s; type 1 needs 3 s"},
      {{"--type", "5", path("short.wav")}, 1, "input is 14.9 s; type 5 needs 15 s; --type 4 fits"},
      {{path("short.raw"), "--raw"}, 1, "input is 2.9 s; type 1 needs 3 s"},
      {{path("junk.wav")},
       1,
       "cannot decode " + path("junk.wav") + ": Format not recognised; libsndfile reads *"},
      {{"--raw", "--type", "1", path("silence.raw")}, 1, "no fingerprint*"},
      {{"-o", path("no-such-dir/out.bin"), wav},
       1,
       "cannot write " + path("no-such-dir/out.bin") + ": *"},
  };
  for (const Case& c : cases) {
    // The case without arguments has no front() to take.
    const std::string what = c.args.empty() ? "(no arguments)" : c.args.front();
    Result r = runTool(c.args);
    EXPECT_EQ(r.status, c.status) << what << ": " << r.err;
    EXPECT_EQ(r.out, "") << what;
    // A usage error points to --help on a second line.
    const std::string tryHelp = "Try 'melody-fingerprint --help'.\n";
    // Status 2 stands for a usage error, which has to end in the --help pointer. Cutting that line
    // off here lets the one-line checks below serve both kinds of failure.
    if (c.status == 2 && r.err.size() > tryHelp.size() &&
        r.err.compare(r.err.size() - tryHelp.size(), tryHelp.size(), tryHelp) == 0)
      r.err.resize(r.err.size() - tryHelp.size());
    else if (c.status == 2)
      ADD_FAILURE() << what << ": no pointer to --help: " << r.err;
    const std::string prefix = "melody-fingerprint: ";
    // The subtraction and substr() below need at least one character after the prefix; with less,
    // the unsigned length would wrap round.
    ASSERT_GT(r.err.size(), prefix.size()) << what;
    EXPECT_EQ(r.err.substr(0, prefix.size()), prefix) << what;
    // The first newline is also the last character, so there is exactly one complete line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << what << ": " << r.err;
    const std::string line = r.err.substr(prefix.size(), r.err.size() - prefix.size() - 1);
    // A message of just "*" leaves an empty start, which accepts any text. An empty message is not
    // allowed in the table, because back() needs a character.
    if (c.message.back() == '*') {
      const std::string start = c.message.substr(0, c.message.size() - 1);
      EXPECT_EQ(line.substr(0, start.size()), start) << what;
    } else {
      EXPECT_EQ(line, c.message) << what;
    }
  }
}

// Without --type a file gets the longest type its length allows, as --capture does.
TEST_F(MelodyFingerprintTool, DefaultTypeIsTheLongestThatFits) {
  // Ten seconds falls between type 3, which needs 9 s, and the next type up, so the default has to
  // settle on 3.
  const std::vector<int16_t> tenSeconds = testing::toPcm16(testing::tune(8000, 10.0));
  testing::writeSound(path("ten.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, tenSeconds);
  const std::string hex = fingerprint({path("ten.wav")});
  EXPECT_EQ(hex, fingerprint({"--type", "3", path("ten.wav")}));
  EXPECT_EQ(hex.substr(0, 8), "03000000");
  const std::string json = fingerprint({"--json", path("ten.wav")});
  // "seconds" is what the type covers and "duration" the length of the file, hence 9 beside
  // 10.000.
  EXPECT_EQ(json.rfind("{\"type\":3,\"seconds\":9,\"duration\":10.000,\"landmarks\":[", 0), 0u)
      << json;
  // -v says what was decoded.
  const Result verbose = runTool({"-v", path("ten.wav")});
  // The extra information goes to standard error, so a script that reads standard output sees no
  // difference.
  EXPECT_EQ(verbose.out, hex);
  EXPECT_EQ(verbose.err, "melody-fingerprint: " + path("ten.wav") +
                             ": 8000 Hz, 1 channel, 10.000 s long; 10.0 s decoded\n");
  // A type given explicitly is never lowered to one that fits: the run fails and only suggests it.
  const Result tooShort = runTool({"--type", "5", path("ten.wav")});
  EXPECT_EQ(tooShort.status, 1);
  EXPECT_EQ(tooShort.err,
            "melody-fingerprint: input is 10.0 s; type 5 needs 15 s; --type 3 fits\n");
  EXPECT_EQ(tooShort.out, "");
}

// Several INPUTs: one line each, named; a failing one says why and the others go on.
TEST_F(MelodyFingerprintTool, SeveralInputsOneResultEach) {
  const std::string a = path("tune8k.wav");
  const std::string b = path("tune44k.flac");
  const std::string missing = path("missing.wav");
  const std::string hexA = fingerprint({a});
  const std::string hexB = fingerprint({b});
  // The missing file stands in the middle, to show that the input after it is still processed. One
  // failure is enough for status 1.
  const Result hex = runTool({a, missing, b});
  EXPECT_EQ(hex.status, 1);
  // hexA and hexB already end in a newline, so each closes its own line.
  EXPECT_EQ(hex.out, a + "\t" + hexA + b + "\t" + hexB);
  EXPECT_EQ(hex.err,
            "melody-fingerprint: cannot open " + missing + ": No such file or directory\n");

  const Result json = runTool({"--json", "--type", "2", a, b});
  EXPECT_EQ(json.status, 0) << json.err;
  // Dropping the leading brace with substr(1) lets the expected object be rebuilt with the file
  // name in front.
  const std::string first = fingerprint({"--json", "--type", "2", a});
  const std::string second = fingerprint({"--json", "--type", "2", b});
  // The same objects, each with the file's name first.
  EXPECT_EQ(json.out, "{\"file\":\"" + a + "\"," + first.substr(1) + "{\"file\":\"" + b + "\"," +
                          second.substr(1));

  // Naming the same file twice has to give its lines twice; repeated inputs are not merged.
  const Result landmarks = runTool({"--landmarks", "--type", "1", a, a});
  EXPECT_EQ(landmarks.status, 0) << landmarks.err;
  const std::string lines = fingerprint({"--landmarks", "--type", "1", a});
  std::string named;
  // Each step takes one line including its newline and prefixes the file name. The text has to end
  // in a newline, because find() would otherwise return npos, and npos + 1 is 0, which starts the
  // loop over.
  for (size_t start = 0; start < lines.size(); start = lines.find('\n', start) + 1)
    named += a + "\t" + lines.substr(start, lines.find('\n', start) + 1 - start);
  EXPECT_EQ(landmarks.out, named + named);
}

// -o never removes or truncates what it did not create: a regular file is replaced whole by
// rename, anything else is written in place.
TEST_F(MelodyFingerprintTool, OutputFileIsReplacedWholeOrWrittenInPlace) {
  // A directory of its own, so that the listing at the end contains only what this test and the
  // tool's runs left behind.
  TempDir out("melody-out");
  const std::string input = path("tune8k.wav");
  const std::string bytes = fingerprint({"-o", "-", input});
  // Sorted because directory iteration has no defined order.
  auto names = [&] {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(out.path()))
      found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  };

  // A regular file: replaced, its mode kept, no temporary file left.
  const std::string existing = out.file("existing.bin");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the tool runs.
  std::ofstream(existing) << "old contents that are longer than nothing";
  // A mode unlike the usual 0644 for new files, so a replacement created with default permissions
  // would show.
  ASSERT_EQ(::chmod(existing.c_str(), 0640), 0);
  EXPECT_EQ(fingerprint({"-o", existing, input}), "");
  EXPECT_EQ(readBytes(existing), bytes);
  struct stat info {};
  ASSERT_EQ(::stat(existing.c_str(), &info), 0);
  // The mask drops the file type bits and keeps the permissions with the setuid, setgid and sticky
  // bits.
  EXPECT_EQ(info.st_mode & 07777, 0640u);

  // A failing input leaves the file as it was.
  testing::writeRaw(out.file("silence.raw"), std::vector<int16_t>(8000 * 4, 0));
  std::ofstream(out.file("kept.bin")) << "kept";
  // The silence is long enough to be read but gives no fingerprint, so the failure comes when the
  // output name is already known.
  const Result silent = runTool({"--raw", "-o", out.file("kept.bin"), out.file("silence.raw")});
  EXPECT_EQ(silent.status, 1);
  EXPECT_EQ(readBytes(out.file("kept.bin")), "kept");

  // A symbolic link: the file it names is replaced, the link stays.
  std::ofstream(out.file("target.bin")) << "x";
  // The target is relative, so it resolves against the directory of the link and not the one the
  // tool runs in.
  std::filesystem::create_symlink("target.bin", out.file("link.bin"));
  EXPECT_EQ(fingerprint({"-o", out.file("link.bin"), input}), "");
  EXPECT_TRUE(std::filesystem::is_symlink(out.file("link.bin")));
  EXPECT_EQ(readBytes(out.file("target.bin")), bytes);
  // One that names a file not made yet: the file is made, the link stays.
  std::filesystem::create_symlink("new-target.bin", out.file("new-link.bin"));
  // The link dangles until this run, so the tool has to follow it by name to a file that does not
  // exist.
  EXPECT_EQ(fingerprint({"-o", out.file("new-link.bin"), input}), "");
  EXPECT_TRUE(std::filesystem::is_symlink(out.file("new-link.bin")));
  EXPECT_EQ(readBytes(out.file("new-target.bin")), bytes);

  // A FIFO: written in place (a reader takes the bytes) and still a FIFO afterwards.
  const std::string fifo = out.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  // Opening a FIFO for writing normally waits for a reader, so one has to run alongside the tool.
  // readBytes returns once the writer has closed its end.
  std::thread reader([&] { received = readBytes(fifo); });
  const Result piped = runTool({"-o", fifo, input});
  // Joined before the string is looked at, since the other thread writes to it until then.
  reader.join();
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(received, bytes);
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));

  // No folder: nothing made. A read-only folder: the file there stays as it was.
  const Result noFolder = runTool({"-o", out.file("none/out.bin"), input});
  EXPECT_EQ(noFolder.status, 1);
  EXPECT_EQ(noFolder.err, "melody-fingerprint: cannot write " + out.file("none/out.bin") +
                              ": No such file or directory\n");
  const std::string locked = out.file("locked");
  std::filesystem::create_directory(locked);
  std::ofstream(locked + "/old.bin") << "old";
  // Without write permission on the directory no file can be created in it or renamed over the old
  // one.
  ASSERT_EQ(::chmod(locked.c_str(), 0500), 0);
  // Root passes this check in spite of the mode, and the tool would then succeed.
  if (::access(locked.c_str(), W_OK) != 0) {  // not when the tests run as root
    const Result readOnly = runTool({"-o", locked + "/old.bin", input});
    EXPECT_EQ(readOnly.status, 1);
    EXPECT_EQ(readOnly.err,
              "melody-fingerprint: cannot write " + locked + "/old.bin: Permission denied\n");
    EXPECT_EQ(readBytes(locked + "/old.bin"), "old");
  }
  ::chmod(locked.c_str(), 0700);
  // The exact list also shows that no temporary file remains from any run, failed ones included,
  // and that the absent folder "none" was not created.
  EXPECT_EQ(names(), (std::vector<std::string>{"existing.bin", "kept.bin", "link.bin", "locked",
                                               "new-link.bin", "new-target.bin", "pipe",
                                               "silence.raw", "target.bin"}));
}

// --image: a PNG of the fingerprinted seconds, 4 pixels a frame, beside the usual output.
TEST_F(MelodyFingerprintTool, ImageDrawsTheFingerprintedSeconds) {
  const std::string png = path("tune.png");
  const Result r = runTool({"--type", "1", "--image", png, path("tune8k.wav")});
  EXPECT_EQ(r.status, 0) << r.err;
  // Drawing the image must not alter what is printed.
  EXPECT_EQ(r.out, runTool({"--type", "1", path("tune8k.wav")}).out);
  const std::string bytes = readBytes(png);
  // Covers the last byte read below: the height occupies offsets 20 to 23.
  ASSERT_GT(bytes.size(), 24u);
  // The length is given explicitly so that the comparison covers all eight signature bytes.
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // The IHDR chunk: width 45 frames of 4 pixels, height the 403 bands and a row of keys.
  const auto be32 = [&](size_t at) {
    // PNG stores its integers with the highest byte first, the reverse of le32.
    return uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16 |
           uint32_t(uint8_t(bytes[at + 2])) << 8 | uint32_t(uint8_t(bytes[at + 3]));
  };
  // The first chunk starts after the 8-byte signature, and its length and type take 8 more, which
  // puts the width at 16 and the height at 20. The expected size is 180 by 409 pixels.
  EXPECT_EQ(be32(16), 45u * 4);
  EXPECT_EQ(be32(20), 403u + 6);
}

TEST_F(MelodyFingerprintTool, HelpPrintsUsage) {
  const Result r = runTool({"--help"});
  EXPECT_EQ(r.status, 0);
  // rfind with position 0 can match only at the very start, so nothing may come before the usage
  // line.
  EXPECT_EQ(r.out.rfind("Usage: melody-fingerprint", 0), 0u) << r.out;
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace melody_fingerprint
