// melody-fingerprint: prints the audio fingerprint of the start of an audio file, or of a
// recording from the default capture device (--capture).
// Exit status 0 on success, 2 for a usage error, 1 for anything else; every failure is one line
// on standard error beginning "melody-fingerprint: ".

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FP_Buffer.h"
#include "FP_Engine.h"
#include "FP_Landmark.h"
#include "FingerprintReader.h"
#include "Mutex_Std.h"
#include "audio_input.h"
#include "capture.h"
#include "fingerprint_file.h"
#include "options.h"
#include "output.h"
#include "sample_relay.h"
#include "spectrogram_picture.h"
#include "tool_output.h"

namespace melody_fingerprint {
namespace {

constexpr char kProgram[] = "melody-fingerprint";

// A failure of the run itself (exit status 1); what() is the message without the program name.
class RunError final : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct BufferFree {
  void operator()(uint8_t* p) const { std::free(p); }
};

void report(const std::string& message) {
  orvelle_tool::printError(kProgram, message);
}

// Whole seconds and tenths, rounded down, so input just short of the need never reads as enough.
std::string secondsText(size_t samples) {
  const size_t tenths = samples / (kOutputRate / 10);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

void writeStdout(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
    throw RunError(std::string("cannot write standard output: ") + std::strerror(errno));
  }
}

void writeFile(const std::string& path, const uint8_t* data, size_t size) {
  if (path == "-") {
    writeStdout(std::string(reinterpret_cast<const char*>(data), size));
    return;
  }
  writeFingerprintFile(path, data, size);
}

void flushStdout() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    throw RunError(std::string("cannot write standard output: ") + std::strerror(errno));
  }
}

// --capture: the recording goes through the recognition library, which hands back only the
// fingerprint bytes; the JSON's landmark counts are read back from them.
void runCapture(const Options& options) {
  const bool meter = isatty(STDERR_FILENO) == 1;
  std::vector<uint8_t> bytes;
  try {
    bytes = captureFingerprint(options.captureSeconds, options.type, [&](double s, double peak) {
      if (meter) std::fprintf(stderr, "\r%s", meterLine(s, options.captureSeconds, peak).c_str());
    });
  } catch (...) {
    if (meter) std::fputc('\n', stderr);
    throw;
  }
  if (meter) std::fputc('\n', stderr);

  if (!options.outputFile.empty()) writeFile(options.outputFile, bytes.data(), bytes.size());
  if (options.json) {
    writeStdout(formatJson(options.type, 3 * options.type, options.captureSeconds,
                           melody_match::readFingerprint(bytes.data(), bytes.size()).landmarks,
                           bytes.data(), bytes.size()));
  } else if (options.outputFile.empty()) {
    writeStdout(toHex(bytes.data(), bytes.size()) + "\n");
  }
  flushStdout();
}

// `name` for the start of an output line: a tab, a line end or another control byte in it
// would break the line apart, so each becomes '?'.
std::string lineName(const std::string& name) {
  std::string out = name;
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return out;
}

// --image: the spectrogram of the first `seconds` seconds with each shift's landmarks, a shift
// of 128 samples being a quarter of a frame.
void drawLandmarks(const std::string& path, const int16_t* pcm, size_t count, int32_t seconds,
                   const LMArray& landmarks) {
  static constexpr melody_picture::Rgb kShiftColours[] = {
      {255, 60, 60}, {60, 220, 60}, {80, 140, 255}, {255, 220, 0}};
  melody_picture::SpectrogramPicture picture(FP_Engine::frameCount(seconds, 0), 4);
  picture.drawSpectrogram(pcm, std::min(count, size_t(seconds) * kOutputRate), 0);
  for (size_t shift = 0; shift < landmarks.size() && shift < 4; ++shift) {
    for (const FP_Landmark& lm : landmarks[shift]) {
      picture.mark(lm.frame + shift / 4.0, lm.band, kShiftColours[shift], 1);
    }
  }
  picture.key({std::begin(kShiftColours), std::end(kShiftColours)});
  try {
    picture.writePng(path);
  } catch (const melody_picture::PictureError& e) {
    throw RunError(e.what());
  }
}

// The fingerprint of one INPUT, printed in the form the options ask for; with `named` (several
// INPUTs) each line carries the input's name. Throws on failure; nothing is printed then.
void fingerprintInput(const Options& options, const std::string& input, bool named) {
  // Without --type the longest type the input's length allows: decode up to the longest.
  const int wanted = options.typeGiven ? options.type : 5;
  const size_t needed = static_cast<size_t>(kOutputRate) *
                        static_cast<size_t>(FP_Engine::durationSeconds(wanted - 1));

  Mutex_Std mutex;
  FP_Engine engine(&mutex);

  // The fingerprint covers only the first `needed` samples, so nothing after them is decoded.
  // A second thread decodes while this one feeds the engine.
  AudioInfo about;
  SampleRelay relay(needed);
  std::jthread decoder([&] {
    std::exception_ptr error;
    try {
      streamAudio(
          input, options.raw ? InputFormat::Raw : InputFormat::Decoded, needed,
          [&](const int16_t* x, size_t n) { relay.append(x, n); }, &about);
    } catch (const SampleRelay::Cancelled&) {
    } catch (...) {
      error = std::current_exception();
    }
    relay.finish(error);
  });
  // Declared after the thread so it runs first on the way out: if feeding fails, the decoder
  // stops at its next sample instead of reading on.
  struct StopDecoder {
    SampleRelay& relay;
    ~StopDecoder() { relay.cancel(); }
  } stopDecoder{relay};

  const size_t block = options.blockSamples;
  size_t fed = 0;
  for (bool finished = false; !finished;) {
    const size_t available = relay.waitFor(fed + block, finished);
    while (available - fed >= block || (finished && available > fed)) {
      const size_t count = std::min(block, available - fed);
      engine.feedPCM(relay.data() + fed, static_cast<uint32_t>(2 * count));
      fed += count;
    }
  }
  relay.rethrowError();
  // `about` was filled in before the decoder finished, which waitFor has seen.
  if (options.verbose) {
    char length[32] = "?";
    if (about.seconds >= 0) std::snprintf(length, sizeof length, "%.3f", about.seconds);
    report(lineName(input) + ": " + std::to_string(about.sampleRate) + " Hz, " +
           std::to_string(about.channels) + (about.channels == 1 ? " channel, " : " channels, ") +
           length + " s long; " + secondsText(fed) + " s decoded");
  }

  // The longest type the samples hold (0: none).
  const int fits = std::min(5, static_cast<int>(fed / (3 * static_cast<size_t>(kOutputRate))));
  const int type = options.typeGiven ? options.type : std::max(fits, 1);
  const int32_t durationIndex = type - 1;
  const int32_t seconds = FP_Engine::durationSeconds(durationIndex);
  if (fed < static_cast<size_t>(kOutputRate) * static_cast<size_t>(seconds)) {
    std::string message = "input is " + secondsText(fed) + " s; type " + std::to_string(type) +
                          " needs " + std::to_string(seconds) + " s";
    if (fits >= 1) message += "; --type " + std::to_string(fits) + " fits";
    throw RunError(message);
  }

  FP_Buffer buffer = engine.getFingerprint(durationIndex);
  std::unique_ptr<uint8_t, BufferFree> owned(buffer.data);
  if (buffer.data == nullptr || buffer.size == 0) {
    throw RunError("no fingerprint: the first " + std::to_string(seconds) +
                   " s are silent or have no usable peaks");
  }

  if (!options.outputFile.empty()) writeFile(options.outputFile, buffer.data, buffer.size);
  if (!options.imageFile.empty()) {
    drawLandmarks(options.imageFile, relay.data(), fed, seconds,
                  engine.findLandmarks(durationIndex));
  }
  const std::string prefix = named ? lineName(input) + "\t" : "";
  // The input's length as decoded; a read that stopped early knows it from the header.
  const double duration = about.seconds >= 0 ? about.seconds : -1.0;
  if (options.landmarks) {
    const std::string lines = formatLandmarks(engine.findLandmarks(durationIndex));
    std::string out;
    for (size_t start = 0; start < lines.size();) {
      const size_t end = lines.find('\n', start);
      out += prefix + lines.substr(start, end + 1 - start);
      start = end + 1;
    }
    writeStdout(out);
  } else if (options.json) {
    writeStdout(formatJson(type, seconds, duration, engine.findLandmarks(durationIndex),
                           buffer.data, buffer.size, named ? &input : nullptr));
  } else if (options.outputFile.empty()) {
    writeStdout(prefix + toHex(buffer.data, buffer.size) + "\n");
  }
}

// One result per INPUT; a failing one prints its error line and the others go on. False when
// any failed.
bool run(const Options& options) {
  if (options.captureSeconds != 0) {
    runCapture(options);
    return true;
  }
  const bool named = options.inputs.size() > 1;
  bool allDone = true;
  for (const std::string& input : options.inputs) {
    try {
      fingerprintInput(options, input, named);
    } catch (const RunError& e) {
      report(named ? lineName(input) + ": " + e.what() : e.what());
      allDone = false;
    } catch (const AudioInputError& e) {
      report(e.what());  // names the input already
      allDone = false;
    } catch (const OutputFileError& e) {
      report(e.what());
      allDone = false;
    }
  }
  flushStdout();
  return allDone;
}

}  // namespace
}  // namespace melody_fingerprint

int main(int argc, char** argv) {
  using namespace melody_fingerprint;
  Options options;
  try {
    options = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& e) {
    orvelle_tool::printUsageError(kProgram, e.what());
    return orvelle_tool::kExitUsage;
  }
  if (options.help) return orvelle_tool::printAndExit(kProgram, usageText());
  if (options.version)
    return orvelle_tool::printAndExit(kProgram, orvelle_tool::versionLine(kProgram));
  // Before the capture module loads the platform, which reads the setting once.
  if (options.verbose) orvelle_tool::enableDebugOutput();
  try {
    return run(options) ? 0 : 1;
  } catch (const std::bad_alloc&) {
    report("out of memory");
  } catch (const std::exception& e) {
    report(e.what());
  }
  return 1;
}
