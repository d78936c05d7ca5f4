#include "audio_input.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "test_audio.h"
#include "testing/temp_dir.h"

namespace melody_fingerprint {
namespace {

using orvelle::test::TempDir;

constexpr size_t kAll = std::numeric_limits<size_t>::max();

TEST(ToPcm16, RoundsToNearestAndClips) {
  struct Case {
    float in;
    int16_t out;
  } cases[] = {
      {0.0f, 0},
      {1.0f / 32768, 1},
      {-1.0f / 32768, -1},
      {0.5f / 32768, 1},  // ties go away from zero
      {-0.5f / 32768, -1},
      {0.49f / 32768, 0},
      {-1.51f / 32768, -2},
      {32766.5f / 32768, 32767},
      {1.0f, 32767},  // full scale clips to the largest sample
      {2.5f, 32767},
      {-1.0f, -32768},
      {-3.0f, -32768},
      {std::nanf(""), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(toPcm16(c.in), c.out) << "input " << c.in;

  // Against the library rounding, over a spread of float bit patterns of both signs and every
  // exponent, tiny values and values near the clipping points included; the block version
  // gives the same samples for every position in its groups, NaN included.
  std::vector<float> spread;
  for (uint64_t bits = 0; bits <= 0xffffffffu; bits += 997) {
    float x;
    const auto pattern = static_cast<uint32_t>(bits);
    std::memcpy(&x, &pattern, sizeof x);
    spread.push_back(x);
    if (std::isnan(x)) continue;
    const double v = std::clamp(static_cast<double>(x) * 32768.0, -32768.0, 32767.0);
    ASSERT_EQ(toPcm16(x), static_cast<int16_t>(std::lround(v))) << "input " << x;
  }
  for (const Case& c : cases) spread.push_back(c.in);
  for (const size_t skip : {0, 1, 2, 3}) {
    std::vector<int16_t> block(spread.size() - skip);
    toPcm16(spread.data() + skip, block.data(), block.size());
    for (size_t i = 0; i < block.size(); ++i)
      ASSERT_EQ(block[i], toPcm16(spread[skip + i])) << "input " << spread[skip + i];
  }
}

// 16-bit mono at 8000 Hz must come back sample for sample, whatever the container.
TEST(ReadAudio, LosslessEightKilohertzInputIsUnchanged) {
  TempDir dir;
  const std::vector<int16_t> pcm = testing::toPcm16(testing::tune(8000, 1.5));
  testing::writeSound(dir.file("a.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, pcm);
  testing::writeSound(dir.file("a.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 8000, 1, pcm);
  testing::writeRaw(dir.file("a.raw"), pcm);

  EXPECT_EQ(readAudio(dir.file("a.wav"), InputFormat::Decoded, kAll), pcm);
  EXPECT_EQ(readAudio(dir.file("a.flac"), InputFormat::Decoded, kAll), pcm);
  EXPECT_EQ(readAudio(dir.file("a.raw"), InputFormat::Raw, kAll), pcm);
}

TEST(ReadAudio, FloatInputIsRoundedAndClipped) {
  TempDir dir;
  testing::writeFloatWav(dir.file("f.wav"), 8000,
                         {0.0f, 1.5f, -1.5f, 0.25f, 100.5f / 32768, -100.5f / 32768});
  EXPECT_EQ(readAudio(dir.file("f.wav"), InputFormat::Decoded, kAll),
            (std::vector<int16_t>{0, 32767, -32768, 8192, 101, -101}));
}

TEST(ReadAudio, RawIsLittleEndianAndDropsAnOddByte) {
  TempDir dir;
  testing::writeBytes(dir.file("r.raw"), std::string("\x01\x02\xff\x7f\x00\x80\x05", 7));
  EXPECT_EQ(readAudio(dir.file("r.raw"), InputFormat::Raw, kAll),
            (std::vector<int16_t>{0x0201, 32767, -32768}));
}

// Channels are averaged: left t + d and right t - d must give exactly the mono file t, through
// the same resampler; the result must be the tune at 8000 Hz, aligned and of the right length.
TEST(ReadAudio, StereoIsAveragedAndResampledToEightKilohertz) {
  TempDir dir;
  constexpr double kSeconds = 2.0;
  const std::vector<int16_t> t = testing::toPcm16(testing::tune(44100, kSeconds));
  std::vector<int16_t> left(t.size()), right(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    const int d = static_cast<int>(i % 200) - 100;
    left[i] = static_cast<int16_t>(t[i] + d);
    right[i] = static_cast<int16_t>(t[i] - d);
  }
  testing::writeSound(dir.file("s.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2,
                      testing::interleave(left, right));
  testing::writeSound(dir.file("m.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, t);

  const std::vector<int16_t> stereo = readAudio(dir.file("s.wav"), InputFormat::Decoded, kAll);
  EXPECT_EQ(stereo, readAudio(dir.file("m.wav"), InputFormat::Decoded, kAll));
  ASSERT_NEAR(static_cast<double>(stereo.size()), kSeconds * 8000, 1.0);

  // Against the tune rendered at 8000 Hz directly, away from the edges.
  const std::vector<int16_t> direct = testing::toPcm16(testing::tune(8000, kSeconds));
  double error = 0, energy = 0;
  for (size_t i = 800; i + 800 < direct.size(); ++i) {
    const double e = double(stereo[i]) - double(direct[i]);
    error += e * e;
    energy += double(direct[i]) * double(direct[i]);
  }
  EXPECT_LT(error / energy, 1e-4);
}

// Stopping once enough samples exist must not change them: the first n samples are those of a
// full decode, for resampled and for raw input.
TEST(ReadAudio, StoppingEarlyKeepsTheSamePrefix) {
  TempDir dir;
  const std::vector<int16_t> t = testing::toPcm16(testing::tune(44100, 6.0));
  testing::writeSound(dir.file("s.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2,
                      testing::interleave(t, t));
  testing::writeRaw(dir.file("r.raw"), t);

  struct Input {
    const char* name;
    InputFormat format;
  } inputs[] = {{"s.wav", InputFormat::Decoded}, {"r.raw", InputFormat::Raw}};
  for (const Input& in : inputs) {
    const std::vector<int16_t> full = readAudio(dir.file(in.name), in.format, kAll);
    for (size_t n : {size_t{1}, size_t{4095}, size_t{24000}, size_t{40001}}) {
      ASSERT_LT(n, full.size());
      const std::vector<int16_t> prefix = readAudio(dir.file(in.name), in.format, n);
      EXPECT_TRUE(prefix == std::vector<int16_t>(full.begin(), full.begin() + n))
          << in.name << " limited to " << n;
    }
  }
}

// The heap in use, as the C library counts it (sanitizers allocate elsewhere).
size_t heapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

bool heapIsCounted() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return false;
#else
  return true;
#endif
#else
  return true;
#endif
}

// A file may claim any rate down to 1 Hz; each input sample then becomes up to 8000 output
// samples. The resampler is fed in pieces whose output fits a fixed buffer, so the heap stays
// small (it used to hold a buffer for 4096 input samples' worth of output, 131 MB at 1 Hz), and
// the samples are still those of resampling the whole input at once.
TEST(ReadAudio, VeryLowRatesResampleInBoundedPieces) {
  TempDir dir;
  for (const int rate : {1, 3, 50, 2000}) {
    const size_t inputSamples = rate < 50 ? 40 : 3 * static_cast<size_t>(rate);
    std::vector<int16_t> pcm(inputSamples);
    for (size_t i = 0; i < pcm.size(); ++i)
      pcm[i] = static_cast<int16_t>(9000 * std::sin(0.9 * static_cast<double>(i)));
    const std::string path = dir.file("low" + std::to_string(rate) + ".wav");
    testing::writeSound(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, rate, 1, pcm);

    // The whole input through the same resampler settings in one call.
    std::vector<float> in(pcm.size());
    for (size_t i = 0; i < pcm.size(); ++i) in[i] = pcm[i] / 32768.0f;
    std::vector<float> once(static_cast<size_t>(std::ceil(pcm.size() * 8000.0 / rate)) + 64);
    size_t made = 0;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, SOXR_LINEAR_PHASE);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    ASSERT_EQ(soxr_oneshot(rate, 8000, 1, in.data(), in.size(), nullptr, once.data(), once.size(),
                           &made, &io, &quality, &runtime),
              nullptr);
    std::vector<int16_t> want(made);
    for (size_t i = 0; i < made; ++i) want[i] = toPcm16(once[i]);

    std::vector<int16_t> got;
    const size_t before = heapInUse();
    size_t most = 0;
    streamAudio(path, InputFormat::Decoded, kAll, [&](const int16_t* x, size_t n) {
      most = std::max(most, heapInUse());
      got.insert(got.end(), x, x + n);
    });
    EXPECT_EQ(got, want) << rate << " Hz";
    if (heapIsCounted()) {
      // What the collected samples themselves hold does not count against the decoder.
      const size_t collected = got.capacity() * sizeof(int16_t);
      EXPECT_LT(most - std::min(most, before + collected), size_t{16} << 20) << rate << " Hz";
    }
  }
}

// Writes interleaved samples given at full 32-bit scale (libsndfile's int) into `format`.
void writeInts(const std::string& path, int format, int rate, int channels,
               const std::vector<int32_t>& samples) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  ASSERT_EQ(sf_writef_int(f, samples.data(), static_cast<sf_count_t>(samples.size() / channels)),
            static_cast<sf_count_t>(samples.size() / channels));
  sf_close(f);
}

// Native FLAC is decoded by libFLAC directly; the samples must be those of the same audio in a
// AIFF file, which libsndfile decodes, for every sample size and channel count, resampled or not.
// The 24-bit values sit on and next to the 16-bit rounding ties, so a float one ulp off shows.
TEST(ReadAudio, FlacDecodesLikeTheOtherFormats) {
  TempDir dir;
  const struct {
    int subtype, bits;
  } sizes[] = {{SF_FORMAT_PCM_S8, 8}, {SF_FORMAT_PCM_16, 16}, {SF_FORMAT_PCM_24, 24}};
  for (const auto& size : sizes) {
    for (const int channels : {1, 2, 3}) {
      for (const int rate : {8000, 44100}) {
        std::vector<int32_t> samples;
        const int32_t top = 1 << (size.bits - 1);
        for (int32_t i = 0; i < 30000; ++i) {
          int32_t v = static_cast<int32_t>(std::lround(0.6 * top * std::sin(0.01 * i))) +
                      (i * 7919) % 5 - 2;
          if (size.bits == 24) v = (v & ~0xff) | (0x80 + (i % 3) - 1);  // ties and neighbours
          if (i % 997 == 0) v = (i / 997) % 2 == 0 ? top - 1 : -top;    // full scale
          samples.push_back(std::clamp(v, -top, top - 1) * (1 << (32 - size.bits)));
        }
        samples.resize(samples.size() / channels * channels);
        const std::string name =
            std::to_string(size.bits) + "_" + std::to_string(channels) + "_" + std::to_string(rate);
        writeInts(dir.file(name + ".flac"), SF_FORMAT_FLAC | size.subtype, rate, channels, samples);
        writeInts(dir.file(name + ".aiff"), SF_FORMAT_AIFF | size.subtype, rate, channels, samples);
        const std::vector<int16_t> flac =
            readAudio(dir.file(name + ".flac"), InputFormat::Decoded, kAll);
        EXPECT_FALSE(flac.empty()) << name;
        EXPECT_TRUE(flac == readAudio(dir.file(name + ".aiff"), InputFormat::Decoded, kAll))
            << name;
      }
    }
  }

  // A FLAC file cut short is a decoding error, as libsndfile reports it; what comes before the
  // cut is still the same audio.
  const std::string whole = testing::readBytes(dir.file("16_1_8000.flac"));
  testing::writeBytes(dir.file("cut.flac"), whole.substr(0, whole.size() / 2));
  try {
    readAudio(dir.file("cut.flac"), InputFormat::Decoded, kAll);
    ADD_FAILURE() << "a cut FLAC file was read";
  } catch (const AudioInputError& e) {
    EXPECT_EQ(std::string(e.what()),
              "cannot decode " + dir.file("cut.flac") + ": Error : flac decoder lost sync");
  }
  const std::vector<int16_t> full =
      readAudio(dir.file("16_1_8000.flac"), InputFormat::Decoded, kAll);
  EXPECT_TRUE(readAudio(dir.file("cut.flac"), InputFormat::Decoded, 8192) ==
              std::vector<int16_t>(full.begin(), full.begin() + 8192));
}

TEST(ReadAudio, FailuresNameTheInput) {
  TempDir dir;
  testing::writeBytes(dir.file("junk.wav"), std::string(4000, 'x'));
  struct Case {
    std::string path;
    InputFormat format;
    std::string message;
  } cases[] = {
      {dir.file("missing.wav"), InputFormat::Decoded,
       "cannot open " + dir.file("missing.wav") + ": No such file or directory"},
      {dir.file("missing.raw"), InputFormat::Raw,
       "cannot open " + dir.file("missing.raw") + ": No such file or directory"},
      {dir.file(""), InputFormat::Decoded, "cannot read " + dir.file("") + ": Is a directory"},
      {dir.file("junk.wav"), InputFormat::Decoded, "cannot decode " + dir.file("junk.wav") + ": "},
  };
  for (const Case& c : cases) {
    try {
      readAudio(c.path, c.format, kAll);
      ADD_FAILURE() << c.path << " was read";
    } catch (const AudioInputError& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message);
    }
  }
}

}  // namespace
}  // namespace melody_fingerprint
