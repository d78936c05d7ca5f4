/*
 * Checks the fingerprint engine from fed samples to finished bytes. The recordings are synthetic
 * and deterministic, so a test can compare exact landmarks, counts and bytes between engines fed
 * in different ways. Samples go in through feed() or feedPCM(), findLandmarks() exposes the
 * intermediate lists of the four shifts, and getFingerprint() returns a malloc'd buffer that Bytes
 * frees. The expected numbers rest on frames of 1024 samples starting 512 apart at 8000 samples
 * per second, with shift i starting 128 * i samples late.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FP_Engine.h"
#include "FP_Packer.h"
#include "Mutex_Std.h"
#include "test_audio.h"

namespace {

using fp_test::gunzip;
using fp_test::hex;

// Owns an FP_Buffer for the length of a test.
struct Bytes {
  explicit Bytes(FP_Buffer b) : buffer(b) {}
  ~Bytes() { std::free(buffer.data); }
  // A copy would free the same buffer a second time.
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  // The engine's empty result must have both a null pointer and size 0; either one alone does not
  // count.
  bool empty() const { return buffer.data == nullptr && buffer.size == 0; }
  std::vector<uint8_t> vector() const {
    return std::vector<uint8_t>(buffer.data, buffer.data + buffer.size);
  }
  FP_Buffer buffer;
};

// Feeds the recording in blocks of `block` samples, the last one possibly shorter. `block` must be
// above 0 or the loop never ends. feedPCM() takes its length in bytes, hence the factor 2.
void feed(FP_Engine& engine, const std::vector<int16_t>& pcm, size_t block) {
  for (size_t at = 0; at < pcm.size(); at += block) {
    const size_t n = std::min(block, pcm.size() - at);
    engine.feedPCM(pcm.data() + at, static_cast<uint32_t>(2 * n));
  }
}

// Flattens the lists for a single comparison. Each list starts with the pair (-1, its length), so
// a landmark that moves from one shift to the next shows up even if the overall order stays the
// same. The landmark values are not compared.
std::vector<std::pair<int32_t, int32_t>> positions(const LMArray& lm) {
  std::vector<std::pair<int32_t, int32_t>> out;
  for (const auto& list : lm) {
    out.emplace_back(-1, static_cast<int32_t>(list.size()));
    for (const auto& l : list) out.emplace_back(l.frame, l.band);
  }
  return out;
}

TEST(FPEngine, DurationsAndFrameCounts) {
  const int32_t seconds[] = {3, 6, 9, 12, 15};
  // One row per duration, one column per shift: (samples - 128 * shift - 1024) / 512 + 1, rounded
  // down. For 9 s, shift 0 has 70976 / 512 + 1 = 139 frames, while shift 3 has 70592 / 512 + 1 =
  // 138.
  const int32_t frames[5][4] = {{45, 45, 45, 45},
                                {92, 92, 92, 92},
                                {139, 139, 139, 138},
                                {186, 186, 186, 185},
                                {233, 233, 232, 232}};
  for (int32_t d = 0; d < 5; ++d) {
    EXPECT_EQ(FP_Engine::durationSeconds(d), seconds[d]);
    for (int32_t shift = 0; shift < 4; ++shift)
      EXPECT_EQ(FP_Engine::frameCount(seconds[d], shift), frames[d][shift]) << d << shift;
  }
  // An index outside 0 to 4 gives -1.
  EXPECT_EQ(FP_Engine::durationSeconds(-1), -1);
  EXPECT_EQ(FP_Engine::durationSeconds(5), -1);
}

TEST(FPEngine, FirstBlockSkipsAQuarterHopPerShift) {
  Mutex_Std mutex;
  FP_Engine engine(&mutex);
  // Even with the 20 samples added below, shift 0 holds 1020, fewer than the 1024 of a frame, so
  // the pending counts show the skipped offsets directly.
  const auto pcm = fp_test::melody(1000);
  engine.feedPCM(pcm.data(), 2000);
  for (int32_t shift = 0; shift < 4; ++shift)
    EXPECT_EQ(engine.pendingSamples(shift), 1000u - 128u * shift);
  // Later blocks reach every shift unchanged.
  engine.feedPCM(pcm.data(), 2 * 20 + 1);  // the odd byte is ignored
  for (int32_t shift = 0; shift < 4; ++shift) {
    EXPECT_EQ(engine.pendingSamples(shift), 1020u - 128u * shift);
    EXPECT_EQ(engine.storedFrames(shift), 0u);
  }
  // None of these three calls adds a sample: one byte is half a sample, then a zero length, then a
  // null pointer.
  engine.feedPCM(pcm.data(), 1);
  engine.feedPCM(pcm.data(), 0);
  engine.feedPCM(nullptr, 200);
  EXPECT_EQ(engine.pendingSamples(0), 1020u);

  engine.reset();
  for (int32_t shift = 0; shift < 4; ++shift) {
    EXPECT_EQ(engine.pendingSamples(shift), 0u);
    EXPECT_EQ(engine.storedFrames(shift), 0u);
  }
  // After reset() the next block counts as a first block again, so shift 3 drops its 384 samples
  // once more: 1000 - 384 = 616.
  engine.feedPCM(pcm.data(), 2000);
  EXPECT_EQ(engine.pendingSamples(3), 616u);
}

TEST(FPEngine, TailKeepsWhatTheNextFrameNeeds) {
  const struct {
    size_t samples;
    size_t frames;
    size_t kept;
  } cases[] = {{1023, 0, 1023}, {1024, 1, 512}, {1535, 1, 1023}, {1536, 2, 512}, {4096, 7, 512}};
  // Each frame uses up 512 samples, and the other 512 stay for the next one. The cases sit on both
  // sides of a frame boundary: 1535 samples make one frame and keep 1023, and one more sample
  // completes the second frame and leaves 512.
  const auto pcm = fp_test::melody(4096);
  for (const auto& c : cases) {
    FP_Engine engine(nullptr);
    engine.feedPCM(pcm.data(), static_cast<uint32_t>(2 * c.samples));
    EXPECT_EQ(engine.storedFrames(0), c.frames) << c.samples;
    EXPECT_EQ(engine.pendingSamples(0), c.kept) << c.samples;
  }
}

// The frame grid depends only on the samples, never on the block sizes, including first blocks
// shorter than the largest shift offset.
TEST(FPEngine, BlockSplitDoesNotChangeTheBytes) {
  // The 300 samples beyond 3 s give the shifts different frame counts (46, 46, 45 and 45), so the
  // stored frames are compared for each shift.
  const auto pcm = fp_test::melody(24000 + 300);
  FP_Engine whole(nullptr);
  feed(whole, pcm, pcm.size());
  const Bytes expected(whole.getFingerprint(0));
  ASSERT_FALSE(expected.empty());
  const auto expectedLandmarks = positions(whole.findLandmarks(0));
  // The sizes lie around the shift offsets 128 and 384. With blocks of one sample, the skip of
  // shift 3 has to carry on over 384 calls.
  for (size_t block : {1, 2, 127, 129, 383, 384, 800, 4096}) {
    FP_Engine engine(nullptr);
    feed(engine, pcm, block);
    for (int32_t shift = 0; shift < 4; ++shift)
      EXPECT_EQ(engine.storedFrames(shift), whole.storedFrames(shift)) << block;
    EXPECT_EQ(positions(engine.findLandmarks(0)), expectedLandmarks) << block;
    EXPECT_EQ(Bytes(engine.getFingerprint(0)).vector(), expected.vector()) << block;
  }
  // Bytes need not be aligned for int16_t.
  std::vector<uint8_t> raw(2 * pcm.size() + 1);
  // The vector's storage starts aligned, so the offset of one byte puts the samples at an odd
  // address.
  std::memcpy(raw.data() + 1, pcm.data(), 2 * pcm.size());
  FP_Engine unaligned(nullptr);
  unaligned.feedPCM(reinterpret_cast<const int16_t*>(raw.data() + 1),
                    static_cast<uint32_t>(2 * pcm.size()));
  EXPECT_EQ(Bytes(unaligned.getFingerprint(0)).vector(), expected.vector());
}

// A request needs every shift to hold its frames: 23552 + 128 * i samples give shift i its 45
// frames of 3 s.
TEST(FPEngine, RequestBeforeEnoughAudioIsEmpty) {
  const auto pcm = fp_test::melody(24000);
  // 23552 is 1024 + 44 * 512, the end of frame 45 in shift 0. Shift 3 needs 384 more, so one
  // sample fewer than 23936 leaves the whole request empty. Index 1 needs 6 s of audio, and -1 and
  // 5 name no duration.
  const struct {
    size_t samples;
    int32_t index;
    bool empty;
  } cases[] = {
      {0, 0, true},     {23552 + 383, 0, true}, {23552 + 384, 0, false}, {24000, 0, false},
      {24000, 1, true}, {24000, -1, true},      {24000, 5, true},
  };
  for (const auto& c : cases) {
    FP_Engine engine(nullptr);
    // With 0 samples feed() makes no call, so this case asks an engine that was never fed.
    feed(engine, std::vector<int16_t>(pcm.begin(), pcm.begin() + c.samples), 4096);
    const LMArray lm = engine.findLandmarks(c.index);
    const Bytes bytes(engine.getFingerprint(c.index));
    EXPECT_EQ(bytes.empty(), c.empty) << c.samples << " samples, index " << c.index;
    // A refused request gives no lists at all, not four empty ones.
    EXPECT_EQ(lm.size(), c.empty ? 0u : 4u);
  }
}

TEST(FPEngine, ShortRequestAfterLongRecordingUsesOnlyItsFrames) {
  const auto pcm = fp_test::melody(15 * 8000);
  FP_Engine longer(nullptr);
  feed(longer, pcm, 4096);
  FP_Engine exact(nullptr);
  // 24000 samples are exactly the 3 s that index 0 asks for; the longer recording must ignore
  // everything behind them.
  feed(exact, std::vector<int16_t>(pcm.begin(), pcm.begin() + 24000), 4096);
  const Bytes a(longer.getFingerprint(0));
  const Bytes b(exact.getFingerprint(0));
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a.vector(), b.vector());
  // Requests change nothing: the same bytes again, and the long ones still there.
  EXPECT_EQ(Bytes(longer.getFingerprint(0)).vector(), a.vector());
  // The 15 s request sits between two short ones, to show that it leaves nothing behind that
  // changes the next result.
  EXPECT_FALSE(Bytes(longer.getFingerprint(4)).empty());
  EXPECT_EQ(Bytes(longer.getFingerprint(0)).vector(), a.vector());
}

TEST(FPEngine, SilenceHasNoFingerprint) {
  FP_Engine engine(nullptr);
  feed(engine, std::vector<int16_t>(15 * 8000, 0), 4096);
  for (int32_t d = 0; d < 5; ++d) {
    EXPECT_TRUE(Bytes(engine.getFingerprint(d)).empty()) << d;
    const LMArray lm = engine.findLandmarks(d);
    // Silence still gives one list per shift, each empty. That tells it apart from too little
    // audio, where findLandmarks() returns no lists, though the fingerprint is empty in both
    // cases.
    ASSERT_EQ(lm.size(), 4u);
    for (const auto& list : lm) EXPECT_TRUE(list.empty());
  }
}

// The bytes are the stage code and a gzip of the container of exactly the landmarks found.
TEST(FPEngine, FingerprintIsTheContainerOfItsLandmarks) {
  // One recording of 15 s is enough for all five durations, as each request reads only the frames
  // it needs.
  const auto pcm = fp_test::melody(15 * 8000);
  FP_Engine engine(nullptr);
  feed(engine, pcm, 4096);
  for (int32_t d = 0; d < 5; ++d) {
    const int32_t seconds = FP_Engine::durationSeconds(d);
    const LMArray lm = engine.findLandmarks(d);
    ASSERT_EQ(lm.size(), 4u);
    const Bytes bytes(engine.getFingerprint(d));
    // The 4 bytes of the stage code and the 10 of the gzip header are read next, so the buffer
    // must be longer than both together.
    ASSERT_GT(bytes.buffer.size, 14u);
    const uint8_t* p = bytes.buffer.data;
    // The code is the duration index plus one, as four bytes with the lowest first: index 4 gives
    // 05 00 00 00.
    EXPECT_EQ(hex(p, 4), hex(std::vector<uint8_t>{uint8_t(d + 1), 0, 0, 0}.data(), 4));
    // The fixed gzip header: modification time 0 and, in its last byte, 0b for operating system
    // code 11, the value set in Zlib_Compressor_Orig.cpp. A host-dependent header would fail here.
    EXPECT_EQ(hex(p + 4, 10), "1f8b080000000000000b");
    const auto container = gunzip(p + 4, bytes.buffer.size - 4);

    size_t total = 0;
    for (int32_t shift = 0; shift < 4; ++shift) {
      int32_t count;
      // The four counts lie at offsets 41, 45, 49 and 53, which are not aligned for int32_t, so
      // they are copied out instead of being read through a cast pointer.
      std::memcpy(&count, container.data() + 41 + 4 * shift, 4);
      EXPECT_EQ(count, static_cast<int32_t>(lm[shift].size()));
      // Every shift's landmarks stay inside its frames and the band range.
      for (const auto& l : lm[shift]) {
        EXPECT_GE(l.frame, 0);
        EXPECT_LT(l.frame, FP_Engine::frameCount(seconds, shift));
        EXPECT_GE(l.band, 0);
        // Bands are counted from FFT bin 40, and the highest kept bin is 442, so 402 is the
        // largest band.
        EXPECT_LE(l.band, 402);
      }
      total += lm[shift].size();
    }
    // Fatal on a mismatch, because the loop below reads 4 bytes per landmark from offset 70. With
    // 100 landmarks the container has 470 bytes.
    ASSERT_EQ(container.size(), 70 + 4 * total);
    int16_t stage;
    // The container holds the duration in seconds, unlike the leading stage code, which holds the
    // index plus one.
    std::memcpy(&stage, container.data() + 26, 2);
    EXPECT_EQ(stage, seconds);
    size_t at = 70;
    // The records follow shift by shift in list order, with nothing between the shifts; only the
    // counts above tell where one ends. Each record stores the band before the frame.
    for (const auto& list : lm) {
      for (const auto& l : list) {
        int16_t band, frame;
        std::memcpy(&band, container.data() + at, 2);
        std::memcpy(&frame, container.data() + at + 2, 2);
        ASSERT_EQ(band, l.band);
        ASSERT_EQ(frame, l.frame);
        at += 4;
      }
    }
  }
}

// A bin-centred tone: in every frame the strongest landmark sits on the tone's bin - 40, from
// the second frame (the first equals the initial envelope) to the one before the last.
TEST(FPEngine, PureToneLandmarksSitOnItsBin) {
  for (int bin : {100, 250}) {
    FP_Engine engine(nullptr);
    // 7.8125 Hz is 8000 / 1024, the width of one bin. Bin 100 is thus 781.25 Hz and must show up
    // as band 60, bin 250 as band 210.
    feed(engine, fp_test::tone(bin * 7.8125, 16000, 24000), 4096);
    const LMArray lm = engine.findLandmarks(0);
    ASSERT_EQ(lm.size(), 4u);
    for (const auto& list : lm) {
      // Keeps the band of the first landmark listed for each frame. Within a frame larger values
      // come first, so this is the strongest one; -1 means that the frame has none.
      std::vector<int32_t> first(45, -1);
      for (const auto& l : list) {
        if (first[l.frame] < 0) first[l.frame] = l.band;
      }
      for (int f = 1; f <= 43; ++f)
        EXPECT_EQ(first[f], bin - 40) << "bin " << bin << " frame " << f;
      EXPECT_EQ(first[0], -1);
      // The backward pass starts from thresholds that the last frame's own peak has raised, and a
      // value equal to its threshold is dropped. Frame 43 survives because the threshold has faded
      // by one frame there.
      EXPECT_EQ(first[44], -1);
    }
  }
}

TEST(FPEngine, ResetStartsANewRecording) {
  const auto pcm = fp_test::melody(30000);
  FP_Engine engine(nullptr);
  // 12345 samples leave shift 0 with 23 frames and 569 pending samples, so reset() has both kinds
  // of state to clear.
  feed(engine, fp_test::tone(500, 8000, 12345), 4096);
  engine.reset();
  feed(engine, pcm, 4096);
  FP_Engine fresh(nullptr);
  feed(fresh, pcm, 4096);
  const Bytes a(engine.getFingerprint(0));
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a.vector(), Bytes(fresh.getFingerprint(0)).vector());
}

// Engines share the process-wide parameters; each keeps working whichever goes first.
TEST(FPEngine, EnginesOutliveEachOther) {
  const auto pcm = fp_test::melody(24000);
  FP_Engine reference(nullptr);
  feed(reference, pcm, 4096);
  const Bytes expected(reference.getFingerprint(0));
  // Covers both orders: the engine created first goes first, or the one created second does.
  for (bool firstGoesFirst : {true, false}) {
    auto first = std::make_unique<FP_Engine>(nullptr);
    auto second = std::make_unique<FP_Engine>(nullptr);
    feed(*first, pcm, 1000);
    feed(*second, pcm, 3000);
    if (firstGoesFirst) {
      // This is unique_ptr::reset(), which destroys the engine, not FP_Engine::reset(), which
      // starts a new recording.
      first.reset();
    } else {
      second.reset();
    }
    FP_Engine& alive = first ? *first : *second;
    EXPECT_EQ(Bytes(alive.getFingerprint(0)).vector(), expected.vector());
    // An engine created after another has been destroyed must also find working parameters.
    FP_Engine later(nullptr);
    feed(later, pcm, 4096);
    EXPECT_EQ(Bytes(later.getFingerprint(0)).vector(), expected.vector());
  }
}

// Pinned bytes of deterministic inputs. They were checked against a separate implementation of
// the landmark search, container and compression (fed with spectra of the whole shifted signal
// rather than the engine's block-wise frames), and with the structural checks above (gzip
// header, counts, inflated container, tone bins). A change here changes the external format.
TEST(FPEngine, GoldenFingerprints) {
  // Each input lasts 15 s, but index 0 uses only the first 3 s. A case with a null hex is held to
  // its size and CRC alone.
  const struct {
    const char* name;
    std::vector<int16_t> pcm;
    int32_t index;
    uint32_t size;
    uint32_t crc;
    const char* hex;
  } cases[] = {
      {"tone 781.25 Hz, 3 s", fp_test::tone(100 * 7.8125, 16000, 15 * 8000), 0, 462, 0x38524f18,
       "010000001f8b080000000000000bedd3496e13411880d1f2d0767b1eba3dcf6ecfbe423659d80189a0080c27e15"
       "81c85"
       "7daec30b2b0ed125fdaad22b55edbefbdbcfdbb7108510bedfbf3cbf84c2c7e9f1fc720ba5f0f8143ed6d71faff"
       "7b7f0"
       "eef4ffdc1f9f5f6fffee5d3e79f7c7fc328f4221fcb63f85222bb2222bb2222bb112f37ba1c44aaccccaaccccaa"
       "ccc22"
       "16b188452c62155661155661155665555665555665318b59cc6216b31aabb11aabb11aabb33aabb33aabb3066bb"
       "0066b"
       "b0066bb2266bb2266bb2166bb1166bb1166bb3366bb3366bb30eebb00eebb00eebb22eebb22eebb21eebb11eebb"
       "11eeb"
       "b33eebb33eebb384252c61094b58ca5296b294a56cc0066cc0066cc0866cc8866cc8866cc4466cc4466cc4c66cc"
       "cc66c"
       "ccc66cc2266cc2266cc2a66ccaa66ccaa66cc6666cc6666cc6e66ccee66ccee66cc1166cc1166cc1966cc9966cc"
       "9966c"
       "c5566cc5566cc5d66ccdd66ccdd66cc3366cc3366cc3b66ccbb66ccbb62c6319cb58c632b6633bb6633bb6637bb"
       "6677b"
       "b6677b7660077660077660477664477664477662277662277662677666677666677661177661177661577665577"
       "665d7"
       "bcadbcadbcadbcadbcadbcadbcadbcadbcadbcadf0176712a751b60d0000"},
      {"tone mix, 3 s", fp_test::toneMix(15 * 8000), 0, 332, 0x980ee845,
       "010000001f8b080000000000000bedd4494a23401880d1ca3c27669ee739398590c40eb42276baf1241ea0bdb82"
       "fe2c6"
       "a50bd1265dc54f3d286af75187fb3ffb87900821fc3afcbcbe0991b34ed737fb100ba71fe1bcee7edf1eeec35f7"
       "a7e9b"
       "b30fa7e3edfef5dee595774fe63112e1284739ca318e718ce31ce7382738c1094e7292939ce214a738cd694e738"
       "6339c"
       "e12c6739cb39ce718ef39ce73c17b8c0052e72918b5ce21297c2ce79653f99c7c859652e73992b5ce10a57b9ca5"
       "5ae71"
       "8d6b5ce73ad7b9c10d6e70939bdce416b7b8c56d6e739b3bdce10e77b9cb5dee718f7bdce73ef779c0031ef0908"
       "73ce4"
       "118f78c4631ef398273ce1094f79ca539ef18c673ce739cf79c10b5ef09297bce415af78c56b5ef39a37bce10d6"
       "f79cb"
       "db7fa6835d78dfc22574b00b97d7c2317cfc5fb884163ebb8363f87e2dfcefe0eb3b7801d9b806766e080000"},
      {"melody, 3 s", fp_test::melody(15 * 8000), 0, 484, 0xdaba8940, nullptr},
      {"melody, 15 s", fp_test::melody(15 * 8000), 4, 2127, 0x3d7d687e, nullptr},
  };
  for (const auto& c : cases) {
    FP_Engine engine(nullptr);
    feed(engine, c.pcm, 4096);
    const Bytes bytes(engine.getFingerprint(c.index));
    // The size comes first and is fatal, so a wrong length is reported by itself, without a CRC or
    // hex mismatch that only follows from it.
    ASSERT_EQ(bytes.buffer.size, c.size) << c.name;
    EXPECT_EQ(crc32(0, bytes.buffer.data, bytes.buffer.size), c.crc) << c.name;
    if (c.hex != nullptr) {
      EXPECT_EQ(hex(bytes.buffer.data, bytes.buffer.size), c.hex) << c.name;
    }
  }
}

}  // namespace
