// melody-fingerprint --capture from outside the process: the capture device is a file-backed
// ALSA device defined in a configuration of the test's own (ALSA_CONFIG_PATH), playing a known
// recording, and the tool must print what it prints for that recording's file.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "test_audio.h"
#include "testing/alsa_file_devices.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace melody_fingerprint {
namespace {

using testing::readBytes;

using Result = orvelle::test::ChildResult;

// Runs the tool with `args` and, on top of this process's environment, `env` (an empty value
// removes the variable).
Result runTool(const std::vector<std::string>& args,
               const std::vector<std::pair<std::string, std::string>>& env) {
  orvelle::test::ChildOptions options;
  options.stdin_path = "/dev/null";
  options.env.insert(env.begin(), env.end());
  return orvelle::test::RunChild(MELODY_FINGERPRINT_EXE, args, options, std::chrono::minutes(4));
}

// The recording (the test tune, 16 s at 8000 Hz mono) as the raw file the capture device plays
// and as a WAV file, and the ALSA configuration whose default device plays it: plug (format
// conversion) over a file plugin that reads the raw file and discards to a null device. Such a
// device is not paced in real time and never ends; after the file it delivers silence. A second
// device reads the same file at a fixed 48000 Hz without plug, so it cannot give 8000 Hz.
class CaptureFromFileDevice : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    devices_ = new orvelle::test::AlsaFileDevices;
    const std::vector<int16_t> pcm = testing::toPcm16(testing::tune(8000, 16.0));
    testing::writeRaw(path("tune.raw"), pcm);
    testing::writeSound(path("tune.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, pcm);
    devices_->AddFile("recording", path("tune.raw"));
    devices_->AddFile("fixed-48k", path("tune.raw"), "rate 48000");
    devices_->SetDefault("recording");
    devices_->Write();
  }
  static void TearDownTestSuite() {
    delete devices_;
    devices_ = nullptr;
  }
  static std::string path(const std::string& name) { return devices_->path(name); }

  static Result capture(const std::vector<std::string>& args, const std::string& device = "") {
    return runTool(
        args, {{"ALSA_CONFIG_PATH", devices_->config_path()}, {"ORVELLE_CAPTURE_DEVICE", device}});
  }
  static std::string fileFingerprint(const std::vector<std::string>& args) {
    const Result r = runTool(args, {});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  static orvelle::test::AlsaFileDevices* devices_;
};
orvelle::test::AlsaFileDevices* CaptureFromFileDevice::devices_ = nullptr;

TEST_F(CaptureFromFileDevice, PrintsWhatTheToolPrintsForTheRecordingsFile) {
  struct Case {
    std::vector<std::string> captureArgs;
    std::vector<std::string> fileArgs;
  } cases[] = {
      {{"--capture", "15"}, {path("tune.wav")}},
      {{"--capture", "15"}, {"--raw", path("tune.raw")}},
      {{"--capture", "11"}, {"--type", "3", path("tune.wav")}},  // the longest type in 11 s
      {{"--capture", "3"}, {"--type", "1", path("tune.wav")}},
      {{"--capture=15", "--type", "2"}, {"--type", "2", path("tune.wav")}},
      // The JSON's landmark counts come back from the fingerprint's own container.
      {{"--capture", "15", "--json"}, {"--json", path("tune.wav")}},
      {{"--capture", "6", "-o", "-"}, {"--type", "2", "-o", "-", path("tune.wav")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.captureArgs[1]);
    const std::string expected = fileFingerprint(c.fileArgs);
    ASSERT_FALSE(expected.empty());
    const Result r = capture(c.captureArgs);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");  // standard error is no terminal: no meter
    // The JSON's duration is what was recorded, the file's is the whole file (16 s).
    const std::string recorded = "\"duration\":" + c.captureArgs[1] + ".000,";
    const std::string whole = "\"duration\":16.000,";
    std::string got = r.out;
    std::string want = expected;
    if (want.find(whole) != std::string::npos) {
      ASSERT_NE(got.find(recorded), std::string::npos) << got;
      got.replace(got.find(recorded), recorded.size(), "");
      want.replace(want.find(whole), whole.size(), "");
    }
    EXPECT_EQ(got, want);
  }

  // -o FILE gets the bytes and prints nothing.
  const std::string bin = path("captured.bin");
  const Result r = capture({"--capture", "15", "-o", bin});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(readBytes(bin), fileFingerprint({"-o", "-", path("tune.wav")}));
}

TEST_F(CaptureFromFileDevice, DeviceFailuresAreOneLineAndExitStatusOne) {
  struct Case {
    const char* device;
    const char* message;
  } cases[] = {
      {"no-such-capture-device", "melody-fingerprint: no capture device\n"},
      // Without plug in front, a device fixed at 48000 Hz cannot give 8000 Hz.
      {"fixed-48k",
       "melody-fingerprint: the capture device cannot record 8000 Hz mono 16-bit audio, or "
       "failed to start\n"},
  };
  for (const Case& c : cases) {
    const Result r = capture({"--capture", "15"}, c.device);
    EXPECT_EQ(r.status, 1) << c.device;
    EXPECT_EQ(r.out, "") << c.device;
    EXPECT_EQ(r.err, c.message);
  }
}

// The capture module is loaded only to record: a copy of the tool without lib/ beside it still
// fingerprints files, and --capture then fails with one line.
TEST_F(CaptureFromFileDevice, WithoutTheModuleOnlyCaptureFails) {
  orvelle::test::TempDir folder("melody-fingerprint-alone");
  const std::string alone = folder.path() + "/melody-fingerprint";
  std::filesystem::copy_file(MELODY_FINGERPRINT_EXE, alone);
  orvelle::test::ChildOptions options;
  options.stdin_path = "/dev/null";
  options.env = {{"ALSA_CONFIG_PATH", devices_->config_path()}, {"LD_LIBRARY_PATH", ""}};
  const Result file =
      orvelle::test::RunChild(alone, {path("tune.wav")}, options, std::chrono::minutes(1));
  EXPECT_EQ(file.status, 0) << file.err;
  EXPECT_EQ(file.out, fileFingerprint({path("tune.wav")}));
  const Result r =
      orvelle::test::RunChild(alone, {"--capture", "3"}, options, std::chrono::minutes(1));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("melody-fingerprint: cannot load the capture module (", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

TEST(CaptureOptions, BadCaptureCommandLinesAreUsageErrors) {
  const std::vector<std::string> bad[] = {
      {"--capture", "2"},
      {"--capture", "16"},
      {"--capture", "-3"},
      {"--capture", "ten"},
      {"--capture"},
      {"--capture", "10", "--type", "4"},  // 12 s do not fit in 10
      {"--capture", "10", "file.wav"},
      {"--capture", "10", "--landmarks"},
      {"--capture", "10", "--raw"},
      {"--capture", "10", "--block", "512"},
      {"--capture", "10", "--json", "-o", "-"},
  };
  for (const auto& args : bad) {
    const Result r = runTool(args, {});
    EXPECT_EQ(r.status, 2) << args.back();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("melody-fingerprint: ", 0), 0u) << r.err;
    // One line of reason, one pointing to --help.
    EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), "Try 'melody-fingerprint --help'.\n") << r.err;
  }
}

}  // namespace
}  // namespace melody_fingerprint
