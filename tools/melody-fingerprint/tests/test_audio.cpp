/*
 * Renders a repeatable tune as doubles, rounds it to 16-bit samples and stores it on disk, so that
 * tests can build the same input on every run. The usual path is tune, then toPcm16, then
 * interleave for stereo, then one of the writers. The two libsndfile writers share openForWrite
 * and close their handle before they check the frame count, while raw samples go through
 * writeBytes. Trouble with opening, writing or reading is thrown as std::runtime_error.
 */
#include "test_audio.h"

#include <sndfile.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>
#include <sstream>
#include <stdexcept>

namespace melody_fingerprint::testing {

std::vector<double> tune(int rate, double seconds) {
  // Notes of an A-minor phrase in Hz, four per second.
  static constexpr double kNotes[] = {220.0,  261.63, 329.63, 440.0,  392.0,  329.63,
                                      293.66, 246.94, 220.0,  329.63, 493.88, 523.25};
  constexpr double kNoteSeconds = 0.25;
  // Rounding keeps a product that lands just below a whole number from losing a sample: 2.999 s at
  // 8000 Hz gives 23992 samples.
  const auto n = static_cast<size_t>(std::llround(seconds * rate));
  std::vector<double> x(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    const auto note = static_cast<size_t>(t / kNoteSeconds);
    // The twelve notes last 3 s, so a longer rendering repeats the phrase.
    const double f = kNotes[note % std::size(kNotes)];
    const double u = t - note * kNoteSeconds;
    // Each note rises from zero over 10 ms while it decays, and has fallen to exp(-1.5), about
    // 0.22, when the next one starts.
    const double envelope = std::min(1.0, u / 0.01) * std::exp(-u * 6.0);
    const double w = 2.0 * std::numbers::pi * f * t;
    // The sines add up to at most 1.75 and the envelope peaks near 0.94, so a sample stays within
    // 0.3 * 1.75 * 0.94, about 0.49.
    x[i] = 0.3 * envelope * (std::sin(w) + 0.5 * std::sin(2 * w) + 0.25 * std::sin(3 * w));
  }
  return x;
}

std::vector<int16_t> toPcm16(const std::vector<double>& x) {
  std::vector<int16_t> out(x.size());
  // Nothing is clamped here: input must stay within [-1, 1], which the factor 32767 maps to values
  // that fit.
  for (size_t i = 0; i < x.size(); ++i) out[i] = static_cast<int16_t>(std::lround(x[i] * 32767.0));
  return out;
}

std::vector<int16_t> interleave(const std::vector<int16_t>& left,
                                const std::vector<int16_t>& right) {
  // The length comes from the left channel alone, so the right one must hold at least as many
  // samples.
  std::vector<int16_t> out(2 * left.size());
  for (size_t i = 0; i < left.size(); ++i) {
    out[2 * i] = left[i];
    out[2 * i + 1] = right[i];
  }
  return out;
}

namespace {
SNDFILE* openForWrite(const std::filesystem::path& path, int format, int rate, int channels) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (f == nullptr)
    throw std::runtime_error("cannot write " + path.string() + ": " + sf_strerror(nullptr));
  return f;
}
}  // namespace

void writeSound(const std::filesystem::path& path, int format, int rate, int channels,
                const std::vector<int16_t>& samples) {
  SNDFILE* f = openForWrite(path, format, rate, channels);
  const sf_count_t frames = static_cast<sf_count_t>(samples.size()) / channels;
  const sf_count_t written = sf_writef_short(f, samples.data(), frames);
  sf_close(f);
  if (written != frames) throw std::runtime_error("short write to " + path.string());
}

void writeFloatWav(const std::filesystem::path& path, int rate, const std::vector<float>& samples) {
  SNDFILE* f = openForWrite(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, rate, 1);
  sf_command(f, SFC_SET_CLIPPING, nullptr, SF_FALSE);
  const auto frames = static_cast<sf_count_t>(samples.size());
  const sf_count_t written = sf_writef_float(f, samples.data(), frames);
  sf_close(f);
  if (written != frames) throw std::runtime_error("short write to " + path.string());
}

void writeRaw(const std::filesystem::path& path, const std::vector<int16_t>& samples) {
  std::string bytes;
  bytes.reserve(2 * samples.size());
  for (int16_t s : samples) {
    // Going through the unsigned type makes the byte split plain: -2 becomes 0xfffe and is written
    // as fe, ff.
    const auto u = static_cast<uint16_t>(s);
    bytes += static_cast<char>(u & 0xff);
    bytes += static_cast<char>(u >> 8);
  }
  writeBytes(path, bytes);
}

void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string readBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  // Stream buffer iterators skip no whitespace, so binary content arrives byte for byte.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace melody_fingerprint::testing
