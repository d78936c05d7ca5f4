// The faster Ogg Vorbis decoder against libsndfile: the same frames up to float rounding, the same
// 16-bit samples within one step, and everything it does not take left to libsndfile.

#include "ogg_vorbis.h"

#include <gtest/gtest.h>
#include <ogg/ogg.h>
#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

#include "audio_input.h"
#include "test_audio.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace melody_fingerprint {
namespace {

using orvelle::test::TempDir;

constexpr size_t kAll = std::numeric_limits<size_t>::max();

DecodeOptions fast() {
  DecodeOptions o;
  o.preferred = &openOggVorbis;
  return o;
}

void sox(const std::vector<std::string>& args) {
  orvelle::test::ChildOptions options;
  options.stdin_path = "/dev/null";
  const auto r = orvelle::test::RunChild(SOX_EXE, args, options, std::chrono::minutes(1));
  ASSERT_EQ(r.status, 0) << r.err;
}

// Bytes held in memory, as the input library holds a pipe's.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
  int64_t read(void* buffer, int64_t count) override {
    const int64_t n = std::max<int64_t>(0, std::min<int64_t>(count, length() - at_));
    std::memcpy(buffer, bytes_.data() + at_, static_cast<size_t>(n));
    at_ += n;
    return n;
  }
  int64_t seek(int64_t offset, int whence) override {
    const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? at_ : length();
    if (base + offset < 0) return -1;
    return at_ = base + offset;
  }
  int64_t length() override { return static_cast<int64_t>(bytes_.size()); }
  int readError() const override { return 0; }

 private:
  std::string bytes_;
  int64_t at_ = 0;
};

struct Sndfile {
  SF_INFO info{};
  std::vector<float> frames;
};

Sndfile readWithSndfile(const std::string& path) {
  Sndfile s;
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &s.info);
  if (f == nullptr) return s;
  std::vector<float> chunk(4096 * static_cast<size_t>(s.info.channels));
  for (sf_count_t n; (n = sf_readf_float(f, chunk.data(), 4096)) > 0;)
    s.frames.insert(s.frames.end(), chunk.begin(), chunk.begin() + n * s.info.channels);
  sf_close(f);
  return s;
}

struct Encoded {
  std::string name;
  int rate;
  int channels;
  double seconds;
};

// Vorbis as sox encodes it: the decoder must take it and give libsndfile's frames (the same
// count, channels in the same order, floats a rounding apart), and the input library then gives
// libsndfile's 16-bit samples within one step. One step, not none: a float a few 1e-7 off moves the
// resampled value across a rounding boundary now and then.
TEST(OggVorbis, DecodesLikeLibsndfile) {
  TempDir dir;
  const Encoded cases[] = {
      {"mono44", 44100, 1, 2.5},
      {"stereo44", 44100, 2, 2.5},
      {"mono48", 48000, 1, 2.0},
      {"stereo48", 48000, 2, 2.0},
      {"short", 44100, 2, 0.3},
      // Up to eight channels libavcodec reorders into its own layout; libsndfile does not.
      {"three", 44100, 3, 1.0},
      {"six", 48000, 6, 1.0},
      {"eight", 44100, 8, 1.0},
  };
  for (const Encoded& c : cases) {
    // Channel k > 0 is the tune scrambled its own way, so a channel out of place shows.
    const std::vector<int16_t> t = testing::toPcm16(testing::tune(c.rate, c.seconds));
    std::vector<int16_t> interleaved;
    for (size_t i = 0; i < t.size(); ++i) {
      for (int k = 0; k < c.channels; ++k)
        interleaved.push_back(k == 0 ? t[i]
                                     : static_cast<int16_t>(t[(i * (2 * k + 5)) % t.size()] / 2));
    }
    const std::string wav = dir.file(c.name + ".wav"), ogg = dir.file(c.name + ".ogg");
    testing::writeSound(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, c.rate, c.channels, interleaved);
    sox({wav, ogg});

    MemorySource source(testing::readBytes(ogg));
    const std::unique_ptr<FrameDecoder> decoder = openOggVorbis(source);
    ASSERT_TRUE(decoder) << c.name;
    const Sndfile want = readWithSndfile(ogg);
    EXPECT_EQ(decoder->channels(), want.info.channels) << c.name;
    EXPECT_EQ(decoder->rate(), want.info.samplerate) << c.name;
    EXPECT_EQ(decoder->frames(), want.info.frames) << c.name;
    std::vector<float> got(want.frames.size() + 4096 * 2);
    size_t frames = 0;
    for (size_t n; (n = decoder->read(got.data() + frames * c.channels, 1000)) > 0;) {
      frames += n;
      ASSERT_LE(frames * c.channels, want.frames.size()) << c.name;
    }
    EXPECT_EQ(decoder->failure(), "") << c.name;
    ASSERT_EQ(frames * c.channels, want.frames.size()) << c.name;
    float worst = 0;
    for (size_t i = 0; i < want.frames.size(); ++i)
      worst = std::max(worst, std::fabs(got[i] - want.frames[i]));
    EXPECT_LT(worst, 1e-5f) << c.name;

    AudioInfo plainInfo, fastInfo;
    std::vector<int16_t> plain, quick;
    streamAudio(
        ogg, InputFormat::Decoded, kAll,
        [&](const int16_t* x, size_t n) { plain.insert(plain.end(), x, x + n); }, &plainInfo);
    streamAudio(
        ogg, InputFormat::Decoded, kAll,
        [&](const int16_t* x, size_t n) { quick.insert(quick.end(), x, x + n); }, &fastInfo,
        fast());
    ASSERT_EQ(quick.size(), plain.size()) << c.name;
    ASSERT_FALSE(plain.empty()) << c.name;
    for (size_t i = 0; i < plain.size(); ++i)
      ASSERT_LE(std::abs(quick[i] - plain[i]), 1) << c.name << " sample " << i;
    EXPECT_EQ(fastInfo.seconds, plainInfo.seconds) << c.name;
    EXPECT_EQ(fastInfo.channels, plainInfo.channels) << c.name;
    EXPECT_EQ(fastInfo.sampleRate, plainInfo.sampleRate) << c.name;

    // A stream cut short ends where its last whole page ends, as libsndfile's does.
    const std::string bytes = testing::readBytes(ogg);
    testing::writeBytes(dir.file("cut.ogg"), bytes.substr(0, bytes.size() * 2 / 3));
    const std::vector<int16_t> cutPlain =
        readAudio(dir.file("cut.ogg"), InputFormat::Decoded, kAll);
    const std::vector<int16_t> cutFast =
        readAudio(dir.file("cut.ogg"), InputFormat::Decoded, kAll, fast());
    ASSERT_EQ(cutFast.size(), cutPlain.size()) << c.name;
    for (size_t i = 0; i < cutPlain.size(); ++i)
      ASSERT_LE(std::abs(cutFast[i] - cutPlain[i]), 1) << c.name << " cut, sample " << i;
  }
}

// The pages of an Ogg file with every granule position of its audio moved by `by`.
std::string movePositions(const std::string& bytes, int64_t by) {
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  char* buffer = ogg_sync_buffer(&sync, static_cast<long>(bytes.size()));
  std::memcpy(buffer, bytes.data(), bytes.size());
  ogg_sync_wrote(&sync, static_cast<long>(bytes.size()));
  std::string out;
  ogg_page page;
  while (ogg_sync_pageout(&sync, &page) == 1) {
    const int64_t position = ogg_page_granulepos(&page);
    if (position > 0) {
      const auto moved = static_cast<uint64_t>(position + by);
      for (int i = 0; i < 8; ++i) page.header[6 + i] = static_cast<unsigned char>(moved >> (8 * i));
      ogg_page_checksum_set(&page);
    }
    out.append(reinterpret_cast<char*>(page.header), static_cast<size_t>(page.header_len));
    out.append(reinterpret_cast<char*>(page.body), static_cast<size_t>(page.body_len));
  }
  ogg_sync_clear(&sync);
  return out;
}

// A stream may start at a later position (cut from a longer one): its samples are the same and
// its length counts from there. One whose first page ends before its packets' samples do
// (libsndfile calls the position nonsensical and trims a little) is left to libsndfile.
TEST(OggVorbis, AStreamThatStartsAtAnotherPosition) {
  TempDir dir;
  const std::vector<int16_t> t = testing::toPcm16(testing::tune(44100, 2.0));
  testing::writeSound(dir.file("a.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2,
                      testing::interleave(t, t));
  sox({dir.file("a.wav"), dir.file("a.ogg")});
  const std::string original = testing::readBytes(dir.file("a.ogg"));
  for (const int64_t by : {int64_t{300000}, int64_t{-300}}) {
    const std::string moved = dir.file("moved" + std::to_string(by) + ".ogg");
    testing::writeBytes(moved, movePositions(original, by));
    MemorySource source(testing::readBytes(moved));
    const std::unique_ptr<FrameDecoder> decoder = openOggVorbis(source);
    const std::vector<int16_t> plain = readAudio(moved, InputFormat::Decoded, kAll);
    const std::vector<int16_t> quick = readAudio(moved, InputFormat::Decoded, kAll, fast());
    if (by < 0) {
      EXPECT_FALSE(decoder);
      EXPECT_TRUE(quick == plain);
      continue;
    }
    ASSERT_TRUE(decoder);
    EXPECT_EQ(decoder->frames(), readWithSndfile(moved).info.frames);
    EXPECT_EQ(decoder->frames(), readWithSndfile(dir.file("a.ogg")).info.frames);
    ASSERT_EQ(quick.size(), plain.size());
    for (size_t i = 0; i < plain.size(); ++i) ASSERT_LE(std::abs(quick[i] - plain[i]), 1) << i;
  }
}

// Chained files (one stream after another) read as their first stream, as libsndfile reads them.
TEST(OggVorbis, AChainedFileIsItsFirstStream) {
  TempDir dir;
  const std::vector<int16_t> a = testing::toPcm16(testing::tune(44100, 1.5));
  const std::vector<int16_t> b = testing::toPcm16(testing::tune(22050, 1.0));
  testing::writeSound(dir.file("a.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, a);
  testing::writeSound(dir.file("b.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 22050, 1, b);
  sox({dir.file("a.wav"), dir.file("a.ogg")});
  sox({dir.file("b.wav"), dir.file("b.ogg")});
  const std::string chained = dir.file("ab.ogg");
  testing::writeBytes(
      chained, testing::readBytes(dir.file("a.ogg")) + testing::readBytes(dir.file("b.ogg")));
  MemorySource source(testing::readBytes(chained));
  EXPECT_TRUE(openOggVorbis(source));
  const std::vector<int16_t> plain = readAudio(chained, InputFormat::Decoded, kAll);
  const std::vector<int16_t> quick = readAudio(chained, InputFormat::Decoded, kAll, fast());
  ASSERT_EQ(plain.size(), readAudio(dir.file("a.ogg"), InputFormat::Decoded, kAll).size());
  ASSERT_EQ(quick.size(), plain.size());
  for (size_t i = 0; i < plain.size(); ++i) ASSERT_LE(std::abs(quick[i] - plain[i]), 1) << i;
}

// What is no Ogg Vorbis is not taken, and reads exactly as without the option; so does an Ogg
// file whose Vorbis headers are damaged, with libsndfile's own error.
TEST(OggVorbis, LeavesEverythingElseToLibsndfile) {
  TempDir dir;
  const std::vector<int16_t> t = testing::toPcm16(testing::tune(44100, 1.0));
  testing::writeSound(dir.file("a.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, t);
  testing::writeSound(dir.file("a.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 1, t);
  testing::writeSound(dir.file("a.opus"), SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000, 1,
                      testing::toPcm16(testing::tune(48000, 1.0)));
  sox({dir.file("a.wav"), dir.file("a.ogg")});
  std::string headerless = testing::readBytes(dir.file("a.ogg"));
  headerless[28 + 1] = 'X';  // "\x01vorbis" of the first packet becomes "\x01Xorbis"
  testing::writeBytes(dir.file("bad-header.ogg"), headerless);
  testing::writeBytes(dir.file("junk.ogg"), "OggS" + std::string(3000, 'j'));

  for (const char* name : {"a.wav", "a.flac", "a.opus", "bad-header.ogg", "junk.ogg"}) {
    MemorySource source(testing::readBytes(dir.file(name)));
    EXPECT_FALSE(openOggVorbis(source)) << name;
    std::string plainError, fastError;
    std::vector<int16_t> plain, quick;
    try {
      plain = readAudio(dir.file(name), InputFormat::Decoded, kAll);
    } catch (const AudioInputError& e) {
      plainError = e.what();
    }
    try {
      quick = readAudio(dir.file(name), InputFormat::Decoded, kAll, fast());
    } catch (const AudioInputError& e) {
      fastError = e.what();
    }
    EXPECT_TRUE(quick == plain) << name;
    EXPECT_EQ(fastError, plainError) << name;
  }
}

// Damage inside the audio (a page that fails its checksum leaves a hole) either decodes as
// libsndfile decodes it or fails as an error that names the input: the samples around a hole
// are libsndfile's business, and a caller that wants them asks it.
TEST(OggVorbis, DamagedAudioIsLibsndfilesOrAnErrorNamingTheInput) {
  TempDir dir;
  const std::vector<int16_t> t = testing::toPcm16(testing::tune(44100, 4.0));
  testing::writeSound(dir.file("a.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, t);
  sox({dir.file("a.wav"), dir.file("a.ogg")});
  std::string bytes = testing::readBytes(dir.file("a.ogg"));
  for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i) bytes[i] ^= 0x5a;
  const std::string path = dir.file("damaged.ogg");
  testing::writeBytes(path, bytes);
  const std::vector<int16_t> plain = readAudio(path, InputFormat::Decoded, kAll);
  try {
    const std::vector<int16_t> quick = readAudio(path, InputFormat::Decoded, kAll, fast());
    ASSERT_EQ(quick.size(), plain.size());
    for (size_t i = 0; i < plain.size(); ++i) ASSERT_LE(std::abs(quick[i] - plain[i]), 1) << i;
  } catch (const AudioInputError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("cannot decode " + path + ": ", 0), 0u) << e.what();
  }
}

// A file name is only ever a file: one that reads like a URL is opened as the file it names.
TEST(OggVorbis, ANameThatLooksLikeAUrlIsAFile) {
  TempDir dir;
  const std::vector<int16_t> t = testing::toPcm16(testing::tune(44100, 1.0));
  testing::writeSound(dir.file("a.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, t);
  sox({dir.file("a.wav"), dir.file("concat:x.ogg")});
  const std::vector<int16_t> want =
      readAudio(dir.file("concat:x.ogg"), InputFormat::Decoded, kAll, fast());
  ASSERT_FALSE(want.empty());
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir.file(""));
  std::vector<int16_t> got;
  try {
    got = readAudio("concat:x.ogg", InputFormat::Decoded, kAll, fast());
  } catch (const AudioInputError& e) {
    ADD_FAILURE() << e.what();
  }
  std::filesystem::current_path(before);
  EXPECT_TRUE(got == want);
}

}  // namespace
}  // namespace melody_fingerprint
