// Audio capture over ALSA, against a file-backed capture device that this test defines in its
// own ALSA configuration: a plug (fixed to 8000 Hz, mono, 16 bits) over a `file` pcm that reads
// the samples from a raw file this test writes, over a `null` pcm. The device is not paced in
// real time and never ends, so every test stops after the bytes it expects.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "orvelle/memory.h"
#include "platform/alsa_error.h"
#include "platform/audio_activation.h"
#include "platform/audio_client.h"
#include "platform/capture_ring.h"
#include "platform/implements.h"
#include "platform/media_device.h"
#include "platform/wait_handle.h"
#include "testing/alsa_file_devices.h"

using namespace std::chrono_literals;
using orvelle::com_ptr;

namespace {

// Checks the capture path from error codes up to whole streams. SetUp writes a known sample
// pattern and installs the test devices, and the tests recompute the same pattern with file_sample
// to compare with what arrives. Streams are opened through activate, which waits on a Handler for
// the asynchronous result, and then through Stream, which initializes the client, sets the event
// and fetches the capture service. The test calls Start itself, after which Stream::read turns
// event signals into bytes. The ring, the error translation and the device lookup are also tested
// directly, without a stream.
constexpr uint32_t kFileSamples = 8000 * 6;  // six seconds at 8000 Hz

// Values run from -30000 to 30000: sample 0 is -30000, sample 1 is -22081, and sample 8 wraps to
// 63352 - 60001 - 30000 = -26649. The factor and the modulus share no divisor, so no value repeats
// within the file's 48000 samples, and a lost, doubled or swapped sample shows up in a comparison.
// The product stays below 2^32 for these indexes.
int16_t file_sample(uint32_t i) {
  return static_cast<int16_t>(static_cast<int32_t>((i * 7919u) % 60001u) - 30000);
}

// Writes the raw file and the configuration once, before ALSA reads any configuration.
class AlsaFileDevice : public ::testing::Environment {
 public:
  // The samples go out in the host's byte order, while file_bytes spells out little-endian order,
  // so the comparisons need a little-endian host.
  void SetUp() override {
    std::vector<int16_t> samples(kFileSamples);
    for (uint32_t i = 0; i < kFileSamples; ++i) samples[i] = file_sample(i);
    devices_ = orvelle::test::InstallCaptureTestDevices(std::string_view(
        reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(int16_t)));
  }
  void TearDown() override { devices_.reset(); }

 private:
  // Held for the whole run, because the tests open these devices by name until TearDown.
  std::unique_ptr<orvelle::test::AlsaFileDevices> devices_;
};

// Registered during static initialization, so it is in place before the test runner starts.
// GoogleTest takes ownership of the environment and deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new AlsaFileDevice);

// Stores the outcome of one activation for the test thread to read. The plain fields need no lock
// because they are written before the event is set, and the test reads them after its wait.
class Handler final
    : public orvelle::implements<Handler, IActivateAudioInterfaceCompletionHandler> {
 public:
  HRESULT ActivateCompleted(IActivateAudioInterfaceAsyncOperation* op) noexcept override {
    thread = std::this_thread::get_id();
    // There are two results here: result_call tells whether the outcome could be fetched, and
    // result is the outcome of the activation itself.
    result_call = op->GetActivateResult(&result, activated.put());
    // Counting comes after the fields are filled. A second call would not signal again, but it
    // would raise the count to 2, which the tests check.
    if (calls.fetch_add(1) == 0) SetEvent(done);
    return S_OK;
  }
  ~Handler() { CloseHandle(done); }

  // Manual reset keeps the event signaled after the first wait, so a later wait on the same
  // handler also succeeds.
  HANDLE done = CreateEventExW(nullptr, nullptr, CREATE_EVENT_MANUAL_RESET, EVENT_ALL_ACCESS);
  std::atomic<int> calls{0};
  std::thread::id thread;
  HRESULT result_call = E_FAIL, result = E_FAIL;
  com_ptr<IUnknown> activated;
};

// Activates `device` and returns the outcome, checking the handler's contract on the way.
HRESULT activate(const char16_t* device, com_ptr<IAudioClient2>* client) {
  // Two ways to fail: a refused request returns its code at once and the handler is not waited
  // for, while an accepted one reports its outcome through the handler. `client` is written only
  // on success, so after a failure it keeps what it held before.
  auto handler = orvelle::make<Handler>();
  com_ptr<IActivateAudioInterfaceAsyncOperation> op;
  const HRESULT hr =
      ActivateAudioInterfaceAsync(device, IAudioClient2::iid, nullptr, handler.get(), op.put());
  if (FAILED(hr)) return hr;
  EXPECT_EQ(WaitForSingleObjectEx(handler->done, 10000, 0), WAIT_OBJECT_0);
  // Leaves a moment for a wrong second callback to arrive before the calls are counted.
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(handler->calls.load(), 1);
  // Completion must come on a thread other than the caller's.
  EXPECT_NE(handler->thread, std::this_thread::get_id());
  EXPECT_EQ(handler->result_call, S_OK);
  if (SUCCEEDED(handler->result)) {
    *client = handler->activated.as<IAudioClient2>();
  }
  return handler->result;
}

// Derives the dependent fields from the other three: 2 channels at 44100 Hz and 16 bits give a
// block align of 4 and 176400 bytes per second. The division drops a remainder, so 12 bits count
// as one byte; the refusal test passes such a format on purpose.
WAVEFORMATEX pcm_format(uint16_t channels, uint32_t rate, uint16_t bits) {
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = bits;
  f.nBlockAlign = static_cast<uint16_t>(channels * (bits / 8));
  f.nAvgBytesPerSec = rate * f.nBlockAlign;
  return f;
}

constexpr uint32_t kFlags = 0x88140000;  // autoconvert, default quality, rate adjust, event
// REFERENCE_TIME counts units of 100 ns, so 20,000,000 of them are two seconds.
constexpr REFERENCE_TIME kTwoSeconds = 20000000;

// An initialized, event-driven stream with its capture client and event.
struct Stream {
  com_ptr<IAudioClient2> client;
  com_ptr<IAudioCaptureClient> capture;
  // Auto reset: each successful wait consumes the signal, so the stream has to signal again for
  // the next packet.
  HANDLE event = CreateEventExW(nullptr, nullptr, 0, EVENT_ALL_ACCESS);
  // The order matters: the stream stops first, then the interfaces go, and the event closes last
  // because the client was given its handle. `client` is null when open failed at activation.
  ~Stream() {
    if (client) client->Stop();
    capture = nullptr;
    client = nullptr;
    CloseHandle(event);
  }

  // Fatal assertions only leave this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // stop the test as well. The stream is left ready but not started.
  void open(const WAVEFORMATEX& f, uint32_t flags = kFlags) {
    ASSERT_EQ(activate(u"default", &client), S_OK);
    ASSERT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, kTwoSeconds, 0, &f, nullptr),
              S_OK);
    ASSERT_EQ(client->SetEventHandle(event), S_OK);
    ASSERT_EQ(client->GetService(IAudioCaptureClient::iid, capture.put_void()), S_OK);
  }

  // Reads packets, one per wake-up as an event-driven consumer does, until `bytes` bytes came.
  std::vector<uint8_t> read(size_t bytes, uint32_t frame_bytes, uint32_t* flags_seen) {
    std::vector<uint8_t> got;
    // The maximum value means that no packet has been seen yet. The first packet may therefore
    // start at any position, as it does after a restart.
    uint64_t expected_position = UINT64_MAX;
    while (got.size() < bytes) {
      if (WaitForSingleObjectEx(event, 5000, 0) != WAIT_OBJECT_0) {
        // After five seconds without a signal the test is marked as failed and the shorter result
        // is returned, so a stalled stream cannot hang the run.
        ADD_FAILURE() << "no packet after " << got.size() << " bytes";
        break;
      }
      uint8_t* data = nullptr;
      uint32_t frames = 0, flags = 0;
      uint64_t position = 0;
      const HRESULT hr = capture->GetBuffer(&data, &frames, &flags, &position, nullptr);
      EXPECT_TRUE(hr == S_OK || hr == AUDCLNT_S_BUFFER_EMPTY) << std::hex << hr;
      // A wake-up may find the ring empty. No packet is held then, so ReleaseBuffer must not be
      // called.
      if (frames == 0) continue;
      if (expected_position != UINT64_MAX) {
        EXPECT_EQ(position, expected_position);
      }
      // Positions count frames: a packet of 80 frames at position 160 must be followed by one at
      // 240.
      expected_position = position + frames;
      *flags_seen |= flags;
      // The bytes are copied before the release, because the packet's memory belongs to the stream
      // again afterwards.
      got.insert(got.end(), data, data + size_t{frames} * frame_bytes);
      EXPECT_EQ(capture->ReleaseBuffer(frames), S_OK);
    }
    // Cuts off what the last packet brought beyond the request. Those bytes are already released
    // and lost to the caller, so a test that reads on needs a size that ends on a packet boundary.
    got.resize(std::min(got.size(), bytes));
    return got;
  }
};

// The expected stream as bytes, low byte first: sample 0 is -30000, or 0x8AD0, and becomes D0 8A.
// It matches the file only up to kFileSamples samples.
std::vector<uint8_t> file_bytes(size_t samples) {
  std::vector<uint8_t> bytes(samples * 2);
  for (size_t i = 0; i < samples; ++i) {
    const auto s = static_cast<uint16_t>(file_sample(static_cast<uint32_t>(i)));
    bytes[2 * i] = static_cast<uint8_t>(s & 0xFF);
    bytes[2 * i + 1] = static_cast<uint8_t>(s >> 8);
  }
  return bytes;
}

// ALSA reports errors as negative errno values, while zero and positive results, such as frame
// counts, are successes. That is why 5 maps to S_OK and check_alsa hands back 3 unchanged.
TEST(AlsaError, OneTranslation) {
  const struct {
    int code;
    HRESULT expected;
  } cases[] = {
      {0, S_OK},
      {5, S_OK},
      {-EACCES, E_ACCESSDENIED},
      {-EPERM, E_ACCESSDENIED},
      {-ENOENT, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
      {-ENODEV, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
      {-EBUSY, AUDCLNT_E_DEVICE_IN_USE},
      {-ENOMEM, E_OUTOFMEMORY},
      {-EPIPE, AUDCLNT_E_DEVICE_INVALIDATED},
      {-EIO, HRESULT_FROM_WIN32(EIO)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orvelle::hresult_from_alsa(c.code), c.expected) << c.code;
    // The predicate must agree with the translation: it is true for exactly the codes that become
    // "file not found", here ENOENT and ENODEV.
    EXPECT_EQ(orvelle::alsa_no_such_device(c.code),
              c.expected == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
        << c.code;
  }
  EXPECT_THROW(orvelle::check_alsa(-EACCES, "test"), orvelle::hresult_error);
  EXPECT_EQ(orvelle::check_alsa(3, "test"), 3);
}

TEST(CaptureRing, FullRingHoldsTheProducerUntilAPop) {
  // Two slots of 8 bytes each. The loop fills them with the byte values 1 and 2, with 4 and 3
  // frames, at positions 0 and 1.
  orvelle::capture_ring ring(2, 4, 2);
  for (uint8_t i = 0; i < 2; ++i) {
    uint8_t* slot = ring.acquire();
    ASSERT_NE(slot, nullptr);
    std::memset(slot, i + 1, 8);
    ring.commit(4 - i, 0, i, 0);
  }
  std::atomic<bool> acquired{false};
  std::thread producer([&] {
    uint8_t* slot = ring.acquire();  // waits: both slots are taken
    acquired = true;
    std::memset(slot, 3, 8);
    ring.commit(1, AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY, 2, 0);
  });
  // Gives the producer time to reach acquire, so that a false flag means it is waiting rather than
  // not yet started.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(acquired.load());
  orvelle::capture_ring::packet p;
  ASSERT_TRUE(ring.front(&p));
  EXPECT_EQ(p.frames, 4u);
  EXPECT_EQ(p.data[7], 1);  // the oldest packet is untouched while the producer waits
  ring.pop();
  // Joining first makes sure that the third packet is committed before the loop looks for it.
  producer.join();
  for (uint8_t want = 2; want <= 3; ++want) {
    ASSERT_TRUE(ring.front(&p));
    EXPECT_EQ(p.data[0], want);
    // Packet 2 has position 1 and packet 3 has position 2, so the order holds across the reuse of
    // the freed slot.
    EXPECT_EQ(p.position, want - 1u);
    ring.pop();
  }
  // `p` still describes the last packet popped, the one the producer marked as discontinuous.
  EXPECT_EQ(p.flags, AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY);
  EXPECT_FALSE(ring.front(&p));

  // cancel() ends a wait on a full ring.
  for (int i = 0; i < 2; ++i) {
    ASSERT_NE(ring.acquire(), nullptr);
    ring.commit(1, 0, 0, 0);
  }
  // A null slot tells the producer to end. If cancel did not wake it, the join below would hang.
  std::thread waiter([&] { EXPECT_EQ(ring.acquire(), nullptr); });
  std::this_thread::sleep_for(10ms);
  ring.cancel();
  waiter.join();
}

TEST(MediaDevice, DefaultIdAndMissingDevices) {
  EXPECT_EQ(orvelle::to_utf8(
                orvelle::MediaDevice::GetDefaultAudioCaptureId(AudioDeviceRole::Default).c_str()),
            "default");
  // The variable names the device to use. A name that cannot be found gives an empty id rather
  // than the default, while an empty value counts as not set.
  const struct {
    const char* env;
    const char* expected;
  } cases[] = {{"fb", "fb"},
               {"locked", "locked"},  // exists, even where it refuses access
               {"no_such_capture_device", ""},
               {"hw:97", ""},
               {"", "default"}};
  for (const auto& c : cases) {
    setenv("ORVELLE_CAPTURE_DEVICE", c.env, 1);
    const orvelle::hstring id =
        orvelle::MediaDevice::GetDefaultAudioCaptureId(AudioDeviceRole::Communications);
    EXPECT_EQ(orvelle::to_utf8(id.c_str()), c.expected) << c.env;
  }
  // The environment belongs to the whole process, so the variable is removed before later tests
  // run.
  unsetenv("ORVELLE_CAPTURE_DEVICE");
}

TEST(Activation, ResultsAndRefusals) {
  com_ptr<IAudioClient2> client;
  EXPECT_EQ(activate(u"default", &client), S_OK);
  EXPECT_TRUE(client);
  EXPECT_EQ(activate(u"no_such_capture_device", &client), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  if (geteuid() != 0) {  // root reads any file
    EXPECT_EQ(activate(u"locked", &client), E_ACCESSDENIED);
  }

  auto handler = orvelle::make<Handler>();
  com_ptr<IActivateAudioInterfaceAsyncOperation> op;
  // Activation parameters are not supported, so a pointer to anything at all must be refused at
  // once.
  int params = 0;
  EXPECT_EQ(
      ActivateAudioInterfaceAsync(u"default", IAudioClient2::iid, &params, handler.get(), op.put()),
      E_INVALIDARG);
  EXPECT_EQ(ActivateAudioInterfaceAsync(u"default", IAudioClient2::iid, nullptr, nullptr, op.put()),
            E_POINTER);
  // Neither refusal may leave an operation object behind.
  EXPECT_FALSE(op);
  // An interface the device object does not offer.
  ASSERT_EQ(ActivateAudioInterfaceAsync(u"default", IAudioCaptureClient::iid, nullptr,
                                        handler.get(), op.put()),
            S_OK);
  ASSERT_EQ(WaitForSingleObjectEx(handler->done, 10000, 0), WAIT_OBJECT_0);
  // The request itself was accepted with S_OK, so a wrong interface shows up only in the
  // activation result.
  EXPECT_EQ(handler->result, E_NOINTERFACE);
  EXPECT_FALSE(handler->activated);
  EXPECT_EQ(handler->calls.load(), 1);  // the refused calls never reached the handler
}

TEST(AudioClient, MixFormatAndPeriod) {
  com_ptr<IAudioClient2> client;
  ASSERT_EQ(activate(u"default", &client), S_OK);
  WAVEFORMATEX* mix = nullptr;
  ASSERT_EQ(client->GetMixFormat(&mix), S_OK);
  // The test device's plug takes any format; its preference is 48 kHz stereo 16-bit.
  EXPECT_EQ(mix->wFormatTag, WAVE_FORMAT_PCM);
  EXPECT_EQ(mix->nChannels, 2);
  EXPECT_EQ(mix->nSamplesPerSec, 48000u);
  EXPECT_EQ(mix->wBitsPerSample, 16);
  EXPECT_EQ(mix->nBlockAlign, 4);
  EXPECT_EQ(mix->nAvgBytesPerSec, 192000u);
  // GetMixFormat allocates the structure and the caller frees it with the task allocator.
  CoTaskMemFree(mix);
  REFERENCE_TIME period = 0, minimum = 0;
  ASSERT_EQ(client->GetDevicePeriod(&period, &minimum), S_OK);
  EXPECT_GT(period, 0);
  EXPECT_LE(minimum, period);
}

TEST(AudioClient, RefusesWhatItCannotDo) {
  // The altered formats below each break one field of this valid one: its block align is 2 and its
  // byte rate 16000.
  const WAVEFORMATEX good = pcm_format(1, 8000, 16);
  WAVEFORMATEX odd_align = good;
  odd_align.nBlockAlign = 3;
  WAVEFORMATEX odd_rate = good;
  odd_rate.nAvgBytesPerSec = 1;
  WAVEFORMATEX extensible = good;
  extensible.wFormatTag = 0xFFFE;
  const struct {
    const char* what;
    AUDCLNT_SHAREMODE mode;
    uint32_t flags;
    REFERENCE_TIME periodicity;
    WAVEFORMATEX format;
    HRESULT expected;
  } cases[] = {
      {"12 bits", AUDCLNT_SHAREMODE_SHARED, kFlags, 0, pcm_format(1, 8000, 12),
       AUDCLNT_E_UNSUPPORTED_FORMAT},
      {"no channels", AUDCLNT_SHAREMODE_SHARED, kFlags, 0, pcm_format(0, 8000, 16),
       AUDCLNT_E_UNSUPPORTED_FORMAT},
      {"rate 0", AUDCLNT_SHAREMODE_SHARED, kFlags, 0, pcm_format(1, 0, 16),
       AUDCLNT_E_UNSUPPORTED_FORMAT},
      {"block align", AUDCLNT_SHAREMODE_SHARED, kFlags, 0, odd_align, AUDCLNT_E_UNSUPPORTED_FORMAT},
      {"byte rate", AUDCLNT_SHAREMODE_SHARED, kFlags, 0, odd_rate, AUDCLNT_E_UNSUPPORTED_FORMAT},
      {"extensible", AUDCLNT_SHAREMODE_SHARED, kFlags, 0, extensible, AUDCLNT_E_UNSUPPORTED_FORMAT},
      // Without conversion the device's 8000 Hz cannot become 44100 Hz.
      {"no conversion", AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 0,
       pcm_format(1, 44100, 16), AUDCLNT_E_UNSUPPORTED_FORMAT},
      {"exclusive", AUDCLNT_SHAREMODE_EXCLUSIVE, kFlags, 0, good,
       AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED},
      {"periodicity", AUDCLNT_SHAREMODE_SHARED, kFlags, 100000, good, E_INVALIDARG},
      {"unknown flag", AUDCLNT_SHAREMODE_SHARED, kFlags | 1, 0, good, E_INVALIDARG},
  };
  for (const auto& c : cases) {
    // A new client for each case, because a successful Initialize cannot be repeated and one case
    // must not affect the next.
    com_ptr<IAudioClient2> client;
    ASSERT_EQ(activate(u"default", &client), S_OK);
    EXPECT_EQ(
        client->Initialize(c.mode, c.flags, kTwoSeconds, 0 + c.periodicity, &c.format, nullptr),
        c.expected)
        << c.what;
    // A refused Initialize must leave the client uninitialized, not half set up.
    EXPECT_EQ(client->Start(), AUDCLNT_E_NOT_INITIALIZED) << c.what;
  }

  // Calls out of order.
  com_ptr<IAudioClient2> client;
  ASSERT_EQ(activate(u"default", &client), S_OK);
  com_ptr<IAudioCaptureClient> capture;
  EXPECT_EQ(client->GetService(IAudioCaptureClient::iid, capture.put_void()),
            AUDCLNT_E_NOT_INITIALIZED);
  ASSERT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, kFlags, kTwoSeconds, 0, &good, nullptr),
            S_OK);
  EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, kFlags, kTwoSeconds, 0, &good, nullptr),
            AUDCLNT_E_ALREADY_INITIALIZED);
  // The flags asked for event callbacks, so Start is refused until an event has been set.
  EXPECT_EQ(client->Start(), AUDCLNT_E_EVENTHANDLE_NOT_SET);
  // Stopping a stream that is not running is no error; S_FALSE says that nothing changed.
  EXPECT_EQ(client->Stop(), S_FALSE);
  EXPECT_EQ(client->GetService(IAudioClient2::iid, capture.put_void()), E_NOINTERFACE);

  // Initialized without the event flag, this client must refuse an event handle.
  com_ptr<IAudioClient2> polled;
  ASSERT_EQ(activate(u"default", &polled), S_OK);
  ASSERT_EQ(polled->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM,
                               kTwoSeconds, 0, &good, nullptr),
            S_OK);
  HANDLE e = CreateEventExW(nullptr, nullptr, 0, EVENT_ALL_ACCESS);
  EXPECT_EQ(polled->SetEventHandle(e), AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED);
  CloseHandle(e);
}

// Every sample of the file arrives once and in order, although the consumer lets the ring
// fill up first: the reader waits for room instead of overwriting.
TEST(AudioClient, DeliversTheDeviceSamplesInOrderWithoutLoss) {
  Stream s;
  ASSERT_NO_FATAL_FAILURE(s.open(pcm_format(1, 8000, 16)));
  ASSERT_EQ(s.client->Start(), S_OK);
  EXPECT_EQ(s.client->Start(), AUDCLNT_E_NOT_STOPPED);
  std::this_thread::sleep_for(300ms);  // the unpaced device fills the two-second ring meanwhile
  uint32_t flags = 0;
  // Three seconds are more than the two-second ring holds, so the read goes on past the point
  // where the reader had to wait. At 24000 samples it also stays within the file.
  const std::vector<uint8_t> got = s.read(8000 * 2 * 3, 2, &flags);  // three seconds
  EXPECT_EQ(got, file_bytes(8000 * 3));
  EXPECT_EQ(flags, 0u);  // no discontinuity, no silence

  // GetBuffer/ReleaseBuffer in the wrong order.
  ASSERT_EQ(WaitForSingleObjectEx(s.event, 5000, 0), WAIT_OBJECT_0);
  uint8_t* data;
  uint32_t frames, f;
  ASSERT_EQ(s.capture->GetBuffer(&data, &frames, &f, nullptr, nullptr), S_OK);
  uint8_t* second;
  uint32_t second_frames;
  // One packet can be held at a time, so a second GetBuffer before the release is refused.
  EXPECT_EQ(s.capture->GetBuffer(&second, &second_frames, &f, nullptr, nullptr),
            AUDCLNT_E_OUT_OF_ORDER);
  // A refused size leaves the packet held, which is why the release of 0 frames right after it can
  // succeed.
  EXPECT_EQ(s.capture->ReleaseBuffer(frames + 1), AUDCLNT_E_INVALID_SIZE);
  EXPECT_EQ(s.capture->ReleaseBuffer(0), S_OK);  // kept: the same packet comes again
  uint8_t* again;
  ASSERT_EQ(s.capture->GetBuffer(&again, &frames, &f, nullptr, nullptr), S_OK);
  EXPECT_EQ(again, data);
  EXPECT_EQ(s.capture->ReleaseBuffer(frames), S_OK);
  // The packet is already gone, so there is nothing left to release.
  EXPECT_EQ(s.capture->ReleaseBuffer(frames), AUDCLNT_E_OUT_OF_ORDER);
}

TEST(AudioClient, ConvertsToTheRequestedFormat) {
  Stream s;
  ASSERT_NO_FATAL_FAILURE(s.open(pcm_format(2, 44100, 16)));
  ASSERT_EQ(s.client->Start(), S_OK);
  uint32_t flags = 0;
  // 88200 bytes at 4 bytes per frame are 22050 frames. Resampling from 8000 Hz computes new sample
  // values, so the test checks properties of the signal instead of comparing with the file.
  const std::vector<uint8_t> got = s.read(44100 * 4 / 2, 4, &flags);  // half a second
  ASSERT_EQ(got.size(), 44100u * 2);
  // The mono device reaches both channels alike, and the signal is the file's, not silence.
  size_t differing = 0, nonzero = 0;
  for (size_t i = 0; i + 3 < got.size(); i += 4) {
    // Bytes i and i+1 are the left sample of a frame, i+2 and i+3 the right one.
    differing += std::memcmp(&got[i], &got[i + 2], 2) != 0;
    nonzero += got[i] != 0 || got[i + 1] != 0;
  }
  EXPECT_EQ(differing, 0u);
  // An eighth of the bytes is 11025, half the number of frames, so more than half of the frames
  // must carry a signal.
  EXPECT_GT(nonzero, got.size() / 8);
}

TEST(AudioClient, StopEndsTheReaderAndStartGoesOn) {
  Stream s;
  ASSERT_NO_FATAL_FAILURE(s.open(pcm_format(1, 8000, 16)));
  ASSERT_EQ(s.client->Start(), S_OK);
  uint32_t flags = 0;
  // 4000 bytes are 25 packets of 80 frames at 2 bytes, so read cuts nothing off. Dropped bytes
  // would leave a gap in the comparison at the end.
  std::vector<uint8_t> got = s.read(4000, 2, &flags);
  ASSERT_EQ(s.client->Stop(), S_OK);
  EXPECT_EQ(s.client->Stop(), S_FALSE);
  // The reader has ended: no packet and no signal comes any more.
  ResetEvent(s.event);
  uint32_t frames = 0;
  uint8_t* data;
  uint32_t f;
  // Long enough for a reader that was still running to signal the event again.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(WaitForSingleObjectEx(s.event, 0, 0), WAIT_TIMEOUT);
  size_t waiting = 0;
  // Drains the ring without waiting, because no more signals come. The test is for S_OK exactly,
  // since an empty ring also answers with a success code.
  while (s.capture->GetBuffer(&data, &frames, &f, nullptr, nullptr) == S_OK) {
    got.insert(got.end(), data, data + frames * 2);
    s.capture->ReleaseBuffer(frames);
    ++waiting;
  }
  // Two seconds at 8000 Hz in packets of 80 frames are 200 packets, and one more is allowed.
  EXPECT_LE(waiting, 2u * 8000 / 80 + 1);  // what the ring held, nothing more
  // Started again, the stream goes on where it stopped.
  ASSERT_EQ(s.client->Start(), S_OK);
  const std::vector<uint8_t> more = s.read(4000, 2, &flags);
  got.insert(got.end(), more.begin(), more.end());
  // read starts its position check anew on each call, so this comparison is what proves that
  // nothing was lost or repeated across Stop and Start.
  EXPECT_EQ(got, file_bytes(got.size() / 2));
}

}  // namespace
