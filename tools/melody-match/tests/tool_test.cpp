// melody-match end to end: melodies synthesised with sox are indexed, and excerpts of them
// (clean, noisy, as fingerprint bytes) are named with the time they were cut at; a melody that
// is not in the index is not.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "testing/alsa_file_devices.h"
#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace {

using orvelle::test::ChildResult;

// Standard input is /dev/null, so a child that reads it gets end of file at once instead of
// waiting on a terminal.
ChildResult run(const std::string& binary, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env = {}) {
  orvelle::test::ChildOptions options;
  options.stdin_path = "/dev/null";
  options.env = env;
  return orvelle::test::RunChild(binary, args, options, std::chrono::minutes(2));
}

ChildResult tool(const std::vector<std::string>& args) {
  return run(MELODY_MATCH_EXE, args);
}

// ASSERT_EQ leaves only this helper, which has to return void for it. The caller goes on after a
// failed sox, but the test is already marked as failed.
void sox(const std::vector<std::string>& args) {
  const ChildResult r = run(SOX_EXE, args);
  ASSERT_EQ(r.status, 0) << r.err;
}

// A melody of `seconds` seconds: notes of random pitch (a semitone scale over two octaves),
// length and sound, as one sox command of "synth" pieces.
void writeMelody(const std::string& path, uint32_t seed, double seconds) {
  // The seed alone decides the melody: with the same standard library a track has the same notes
  // in each run. The draws come in the order length, pitch, sound, and changing that order changes
  // the melodies.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> semitone(0, 24), kind(0, 2);
  std::uniform_real_distribution<double> length(0.15, 0.5);
  static const char* kSounds[] = {"pluck", "sine", "triangle"};
  std::vector<std::string> args = {"-n", "-r", "22050", "-c", "2", path};
  // The last note may run past `seconds`, by less than half a second. A melody of 30 s therefore
  // lasts between 30 and 30.5 s, which the patterns "30\.\d" further down rely on.
  for (double t = 0; t < seconds;) {
    const double len = length(rng);
    // Equal temperament from 220 Hz: semitone 12 gives 440 Hz and 24 gives 880 Hz.
    const double hz = 220.0 * std::pow(2.0, semitone(rng) / 12.0);
    // A colon starts a new sox effects chain, whose sound follows that of the chain before it in
    // the same output file. The first note has none in front of it.
    if (t > 0) args.push_back(":");
    for (const std::string& a :
         {std::string("synth"), std::to_string(len), std::string(kSounds[kind(rng)]),
          std::to_string(hz), std::string("vol"), std::string("0.5")}) {
      args.push_back(a);
    }
    t += len;
  }
  sox(args);
}

// The tests share one folder and one index, built once for the suite because synthesis and
// indexing are slow to repeat. What a test writes there stays for those after it.
class MelodyMatchTool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new orvelle::test::TempDir("melody-match");
    // Four melodies are written but only m1 to m3 are indexed; m4 is the unknown one.
    for (int i = 1; i <= 4; ++i) writeMelody(file("m" + std::to_string(i) + ".wav"), i, 30);
    ChildResult r =
        tool({"add", index(), file("m1.wav"), file("m2.wav"), file("m3.wav"), "-j", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static void TearDownTestSuite() { delete dir_; }

  static std::string file(const std::string& name) { return dir_->file(name); }
  static std::string index() { return dir_->file("index"); }

  static orvelle::test::TempDir* dir_;
};

orvelle::test::TempDir* MelodyMatchTool::dir_ = nullptr;

// Each case cuts a piece out of an indexed track, changes it and expects the cut position back.
// The pattern sets the tolerance: 11.4 to 11.6 for a cut at 11.5, but 2.0 to 3.9 for the one
// resampled to 8000 Hz.
TEST_F(MelodyMatchTool, NamesTheTrackAndTimeOfAnExcerpt) {
  const struct {
    const char* track;
    const char* start;
    const char* length;
    std::vector<std::string> effects;
    const char* want;
  } cases[] = {
      {"m2", "11.5", "8", {}, R"(m2  at 11\.[456] s  score \d+  \(2nd best \d+\)\n)"},
      {"m3", "3", "5", {"rate", "8000"}, R"(m3  at [23]\.\d s  score \d+  \(2nd best \d+\)\n)"},
      {"m1", "20", "6", {"speed", "1.02"}, R"(m1  at 20\.\d s  score \d+  \(2nd best \d+\)\n)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const std::string excerpt = file(std::string(c.track) + "-" + c.start + ".flac");
    std::vector<std::string> args = {file(std::string(c.track) + ".wav"), excerpt, "trim", c.start,
                                     c.length};
    // The effects follow trim, so start and length count in the time of the original track. At
    // speed 1.02 the 6 s piece then plays in about 5.9 s.
    args.insert(args.end(), c.effects.begin(), c.effects.end());
    sox(args);
    const ChildResult r = tool({"query", index(), excerpt});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(c.want))) << r.out;
  }
}

TEST_F(MelodyMatchTool, ANoisyExcerptStillMatches) {
  sox({file("m3.wav"), file("m3-cut.wav"), "trim", "14", "8"});
  // The noise is as long as the cut, 8 s, so it covers the whole excerpt. Its volume is 0.1
  // against the 0.5 of the notes.
  sox({"-n", "-r", "22050", "-c", "2", file("noise.wav"), "synth", "8", "whitenoise", "vol",
       "0.1"});
  sox({"-m", file("m3-cut.wav"), file("noise.wav"), file("m3-noisy.wav")});
  const ChildResult r = tool({"query", index(), file("m3-noisy.wav"), "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Only the start of the object is matched: m3 must be the first match, at 14.0 to 14.9 s, while
  // score and speed are left open.
  EXPECT_TRUE(
      std::regex_search(r.out, std::regex(R"(^\{"matches":\[\{"name":"m3","at":14\.[0-9])")))
      << r.out;
}

// Status 1 means that the query ran and found nothing, which keeps it apart from 2 for a failure.
// This test needs the shared index without m4, so it has to come before the test that adds it.
TEST_F(MelodyMatchTool, AMelodyOutsideTheIndexIsNoMatch) {
  // m4-cut.wav stays in the shared folder, and the last test of the suite queries it again after
  // removing m4.
  sox({file("m4.wav"), file("m4-cut.wav"), "trim", "5", "10"});
  const ChildResult r = tool({"query", index(), file("m4-cut.wav")});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "no match\n");
  // Asking for three tracks must not let weaker ones in: the array stays empty and the threshold
  // is still reported.
  const ChildResult json = tool({"query", index(), file("m4-cut.wav"), "--json", "--top", "3"});
  EXPECT_EQ(json.status, 1);
  EXPECT_TRUE(std::regex_match(json.out, std::regex(R"(\{"matches":\[\],"threshold":\d+\}\n)")))
      << json.out;
}

// A reference in Ogg Vorbis (decoded by the faster Vorbis decoder) is found by an excerpt of the
// same melody as any other reference is.
TEST_F(MelodyMatchTool, AnOggVorbisReferenceMatches) {
  sox({file("m4.wav"), file("m4.ogg")});
  // A separate index, because m4 must stay unknown to the shared one.
  const std::string oggIndex = file("ogg-index");
  const ChildResult added = tool({"add", oggIndex, file("m4.ogg"), file("m1.wav"), "-j", "2"});
  ASSERT_EQ(added.status, 0) << added.err;
  sox({file("m4.wav"), file("m4-12.wav"), "trim", "12", "6"});
  const ChildResult r = tool({"query", oggIndex, file("m4-12.wav")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(
      std::regex_match(r.out, std::regex(R"(m4  at 1[12]\.\d s  score \d+  \(2nd best \d+\)\n)")))
      << r.out;
}

// The same excerpt is fingerprinted twice, into a file of bytes and as text on standard output.
// Both forms must lead to m2 at 9 s.
TEST_F(MelodyMatchTool, QueriesFingerprintBytesAndTheirHex) {
  sox({file("m2.wav"), file("m2-fp.wav"), "trim", "9", "12"});
  const ChildResult fp =
      run(MELODY_FINGERPRINT_EXE, {"--type", "3", "-o", file("m2.fp"), file("m2-fp.wav")});
  ASSERT_EQ(fp.status, 0) << fp.err;
  const ChildResult hex = run(MELODY_FINGERPRINT_EXE, {"--type", "4", file("m2-fp.wav")});
  ASSERT_EQ(hex.status, 0) << hex.err;
  {
    orvelle::test::ChildOptions o;
    std::FILE* f = std::fopen(file("m2.hex").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(hex.out.c_str(), f);
    std::fclose(f);
  }
  for (const char* name : {"m2.fp", "m2.hex"}) {
    const ChildResult r = tool({"query", index(), "--fingerprint", file(name)});
    EXPECT_EQ(r.status, 0) << name << r.err;
    EXPECT_TRUE(
        std::regex_match(r.out, std::regex(R"(m2  at 9\.\d s  score \d+  \(2nd best \d+\)\n)")))
        << name << ": " << r.out;
  }
  // A sound file is no fingerprint, so the query must fail with 2 and not report a missing match
  // with 1. rfind at position 0 tests that the message starts with the program's name.
  const ChildResult bad = tool({"query", index(), "--fingerprint", file("m2-fp.wav")});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err.rfind("melody-match: ", 0), 0u) << bad.err;
}

TEST_F(MelodyMatchTool, DrawsThePictureOfAMatch) {
  sox({file("m1.wav"), file("m1-pic.wav"), "trim", "4", "6"});
  const ChildResult r = tool({"query", index(), file("m1-pic.wav"), "--image", file("m.png")});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string png = orvelle::test::ReadFile(file("m.png"));
  // Guards the substr below, and a size this small could not hold a real picture.
  ASSERT_GT(png.size(), 1000u);
  // The first eight bytes of a PNG file are its fixed signature.
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

// --capture records through melody-fingerprint's capture module, here from an ALSA device that
// plays an excerpt of m2 (8000 Hz mono, as the capture asks for it).
TEST_F(MelodyMatchTool, QueriesARecording) {
  orvelle::test::AlsaFileDevices devices;
  // Raw samples carry no header, so rate, channels and sample format are spelled out. The piece
  // lasts 8 s, two more than the capture asks for.
  sox({file("m2.wav"), "-r", "8000", "-c", "1", "-b", "16", "-e", "signed", "-t", "raw",
       devices.path("m2.raw"), "trim", "17", "8"});
  devices.AddFile("recording", devices.path("m2.raw"));
  devices.SetDefault("recording");
  devices.Write();
  // ALSA_CONFIG_PATH points the child at the configuration just written, so the test needs no
  // sound hardware.
  const ChildResult r =
      run(MELODY_MATCH_EXE, {"query", index(), "--capture", "6"},
          {{"ALSA_CONFIG_PATH", devices.config_path()}, {"ORVELLE_CAPTURE_DEVICE", ""}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(
      std::regex_match(r.out, std::regex(R"(m2  at 1[67]\.\d s  score \d+  \(2nd best \d+\)\n)")))
      << r.out;
}

// Runs last of the suite's index changes: it adds and removes.
TEST_F(MelodyMatchTool, AddSkipsKnownContentNamesBadFilesAndRemoves) {
  std::FILE* f = std::fopen(file("broken.wav").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("RIFF not really a sound file", f);
  std::fclose(f);
  // The temporary TempDir is destroyed at the end of this statement; only the path string lives
  // on.
  const std::string other = orvelle::test::TempDir("melody-match").path();  // gone: unreadable
  // One known file, two that cannot be read and one new one. The status is 2 because of the bad
  // files, yet m4, which comes after them, must still be added.
  ChildResult r = tool({"add", "-v", index(), file("m2.wav"), file("broken.wav"),
                        other + "/gone.wav", file("m4.wav")});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("skipped " + file("m2.wav") + ": already in the index as m2\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("added m4  (30."), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("broken.wav"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("gone.wav"), std::string::npos) << r.err;
  // The commit of m4 left free pages of most of the index's size: they are given back.
  EXPECT_TRUE(std::regex_search(
      r.err, std::regex("(^|\n)compacted " + index() + R"(: \d+ to \d+ bytes\n)")))
      << r.err;

  ChildResult list = tool({"list", index()});
  EXPECT_EQ(list.status, 0);
  EXPECT_TRUE(std::regex_search(list.out, std::regex(R"((^|\n)\d  m1  30\.\d s  20\d\d-)")))
      << list.out;
  EXPECT_NE(list.out.find("  m4  "), std::string::npos);
  // Four tracks of 30 to 30.5 s make 120 to 122 s, within the pattern's 110.0 to 129.9.
  ChildResult stats = tool({"stats", index(), "--json"});
  EXPECT_TRUE(std::regex_match(
      stats.out,
      std::regex(R"(\{"tracks":4,"seconds":1[12]\d\.\d,"postings":\d+,"bytes":\d+\}\n)")))
      << stats.out;

  // An unknown name does not undo the removal of a known one: m4 goes, and the status is still 2.
  r = tool({"remove", index(), "m4", "nothing"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "removed m4\n");
  EXPECT_EQ(r.err, "melody-match: no track named nothing in " + index() + "\n");
  // The excerpt of m4 finds nothing again, so its postings no longer count in a query.
  const ChildResult gone = tool({"query", index(), file("m4-cut.wav")});
  EXPECT_EQ(gone.status, 1);
}

// Needs no fixture: these command lines are refused before a folder is opened, so "idx" does not
// have to exist.
TEST(MelodyMatchUsage, RefusesCommandLinesThatCannotRun) {
  const struct {
    std::vector<std::string> args;
    const char* reason;
  } cases[] = {
      {{}, "missing command"},
      {{"find", "idx"}, "unknown command 'find'"},
      {{"query", "idx"}, "query needs a FILE, --fingerprint or --capture"},
      {{"query", "idx", "a.wav", "--capture", "5"}, "query takes one of"},
      {{"query", "idx", "a.wav", "--top", "0"}, "--top must be 1 to"},
      {{"query", "idx", "--capture", "2"}, "--capture must be 3 to 15 seconds"},
      {{"list", "idx", "-j", "2"}, "-j does not go with list"},
      {{"add", "idx"}, "add needs at least one FILE"},
      {{"add"}, "add needs an INDEX folder"},
      {{"stats", "idx", "extra"}, "stats takes only an INDEX"},
  };
  for (const auto& c : cases) {
    const ChildResult r = tool(c.args);
    EXPECT_EQ(r.status, 2) << c.reason;
    EXPECT_EQ(r.out, "");
    // The reason must follow the program's name directly; a prefix is enough, as the message may
    // go on with the offending value.
    EXPECT_EQ(r.err.rfind(std::string("melody-match: ") + c.reason, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\nTry 'melody-match --help'.\n"), std::string::npos) << r.err;
  }
  const ChildResult missing = tool({"list", "/nonexistent-index-folder"});
  EXPECT_EQ(missing.status, 2);
  // The whole text is compared, so this also shows that the --help hint is left out when the
  // command line itself was fine.
  EXPECT_EQ(missing.err, "melody-match: no index in /nonexistent-index-folder\n");
}

}  // namespace
