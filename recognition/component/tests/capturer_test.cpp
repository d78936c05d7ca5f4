// MelodyCapturer as an application sees it: activated from libOrvelleMusicRecognition.so and
// called through the public header, recording from a file-backed ALSA capture device that this
// test defines in its own configuration (a plug fixed to 8000 Hz mono 16-bit, over a `file` pcm
// reading a raw file the test writes, over a `null` pcm). The device is not paced and never
// ends, so each test stops after the bytes it expects (the device's bytes after the file's end
// mean nothing: comparisons stop there).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "orvelle/OrvelleMusicRecognition.h"
#include "orvelle/activate.h"
#include "orvelle/com_ptr.h"
#include "orvelle/memory.h"
#include "orvelle/weak_reference.h"
#include "platform/implements.h"
#include "platform/thread_pool.h"
#include "testing/alsa_file_devices.h"
#include "testing/debug_capture.h"

using namespace std::chrono_literals;
using orvelle::com_ptr;
using Capturer = __IMelodyCapturerPublicNonVirtuals;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint32_t kFileSamples = 8000 * 6;

int16_t file_sample(uint32_t i) {
  return static_cast<int16_t>(static_cast<int32_t>((i * 7919u) % 60001u) - 30000);
}

Bytes file_bytes(size_t bytes) {
  bytes = std::min<size_t>(bytes, kFileSamples * 2);
  Bytes out(bytes);
  for (size_t i = 0; i < bytes; ++i) {
    const auto s = static_cast<uint16_t>(file_sample(static_cast<uint32_t>(i / 2)));
    out[i] = static_cast<uint8_t>(i % 2 ? s >> 8 : s & 0xFF);
  }
  return out;
}

// The part of `got` that the file covers.
Bytes prefix(const Bytes& got) {
  return Bytes(got.begin(), got.begin() + std::min<size_t>(got.size(), kFileSamples * 2));
}

class AlsaFileDevice : public ::testing::Environment {
 public:
  void SetUp() override {
    const Bytes raw = file_bytes(kFileSamples * 2);
    devices_ = orvelle::test::InstallCaptureTestDevices(
        std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  }
  void TearDown() override { devices_.reset(); }

 private:
  std::unique_ptr<orvelle::test::AlsaFileDevices> devices_;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new AlsaFileDevice);

// The application's sink: keeps a copy of every packet. `on_packet` (optional) runs inside
// OnAudioData with the packet's number (from 1) and gives its result.
class Sink final : public orvelle::implements<Sink, IMelodyCaptureSink> {
 public:
  std::function<HRESULT(int)> on_packet;

  HRESULT OnAudioData(uint32_t length, uint8_t* data, int32_t offset,
                      int32_t count) noexcept override {
    int n;
    {
      std::lock_guard<std::mutex> lock(m_);
      if (offset != 0 || count < 0 || static_cast<uint32_t>(count) != length || !data) ++malformed_;
      bytes_.insert(bytes_.end(), data, data + length);
      packet_sizes_.push_back(length);
      n = static_cast<int>(packet_sizes_.size());
      if (after_stop_) ++late_;
    }
    cv_.notify_all();
    return on_packet ? on_packet(n) : S_OK;
  }

  // True once at least `n` bytes came (waits up to 10 s).
  bool wait_bytes(size_t n) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, 10s, [&] { return bytes_.size() >= n; });
  }
  Bytes bytes() {
    std::lock_guard<std::mutex> lock(m_);
    return bytes_;
  }
  std::vector<uint32_t> packet_sizes() {
    std::lock_guard<std::mutex> lock(m_);
    return packet_sizes_;
  }
  size_t packets() {
    std::lock_guard<std::mutex> lock(m_);
    return packet_sizes_.size();
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m_);
    bytes_.clear();
    packet_sizes_.clear();
  }
  // From now on a call is counted as late: the capturer said it had stopped.
  void mark_stopped(bool stopped = true) {
    std::lock_guard<std::mutex> lock(m_);
    after_stop_ = stopped;
  }
  int late() {
    std::lock_guard<std::mutex> lock(m_);
    return late_;
  }
  int malformed() {
    std::lock_guard<std::mutex> lock(m_);
    return malformed_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  Bytes bytes_;
  std::vector<uint32_t> packet_sizes_;
  bool after_stop_ = false;
  int late_ = 0, malformed_ = 0;
};

com_ptr<__IMelodyCapturerFactory> factory() {
  return orvelle::get_activation_factory<__IMelodyCapturerFactory>(
      RuntimeClass_OrvelleMusicRecognition_MelodyCapturer);
}

com_ptr<Capturer> make_capturer(IMelodyCaptureSink* sink) {
  com_ptr<Capturer> c;
  EXPECT_EQ(factory()->CreateInstance(sink, c.put()), S_OK);
  return c;
}

int32_t start(Capturer* c) {
  int32_t status = -1;
  EXPECT_EQ(c->Start(&status), S_OK);
  return status;
}
int32_t stop(Capturer* c) {
  int32_t status = -1;
  EXPECT_EQ(c->Stop(&status), S_OK);
  return status;
}

constexpr int32_t kOk = static_cast<int32_t>(CaptureStatus::Ok);
constexpr int32_t kFailed = static_cast<int32_t>(CaptureStatus::Failed);
constexpr int32_t kWrongState = static_cast<int32_t>(CaptureStatus::WrongState);
constexpr int32_t kNoDevice = static_cast<int32_t>(CaptureStatus::NoDevice);
constexpr int32_t kAccessDenied = static_cast<int32_t>(CaptureStatus::AccessDenied);

// Nothing reaches the sink once Stop (or Close) has returned.
void expect_quiet_after(Sink* sink) {
  sink->mark_stopped();
  const size_t packets = sink->packets();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(sink->packets(), packets);
  EXPECT_EQ(sink->late(), 0);
  sink->mark_stopped(false);
}

// Drops the application's reference and tells whether the capturer then goes away within two
// seconds: a capture loop that is still running keeps it alive.
bool released_for_good(com_ptr<Capturer>& capturer) {
  com_ptr<IWeakReference> weak;
  EXPECT_EQ(capturer.as<IWeakReferenceSource>()->GetWeakReference(weak.put()), S_OK);
  capturer = nullptr;
  for (int i = 0; i < 200; ++i) {
    com_ptr<IInspectable> alive;
    EXPECT_EQ(weak->Resolve(IInspectable::iid, alive.put()), S_OK);
    if (!alive) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(MelodyCapturer, FactoryAndIdentity) {
  com_ptr<IActivationFactory> plain = orvelle::get_activation_factory<IActivationFactory>(
      RuntimeClass_OrvelleMusicRecognition_MelodyCapturer);
  com_ptr<IInspectable> instance;
  EXPECT_EQ(plain->ActivateInstance(instance.put()), E_NOTIMPL);
  EXPECT_FALSE(instance);
  EXPECT_TRUE(plain.try_as<__IMelodyCapturerFactory>());
  HSTRING name = nullptr;
  ASSERT_EQ(plain->GetRuntimeClassName(&name), S_OK);
  EXPECT_EQ(std::u16string(WindowsGetStringRawBuffer(name, nullptr)),
            u"OrvelleMusicRecognition.__MelodyCapturerActivationFactory");
  WindowsDeleteString(name);

  com_ptr<Capturer> c = make_capturer(nullptr);
  ASSERT_TRUE(c);
  uint32_t count = 0;
  GUID* iids = nullptr;
  ASSERT_EQ(c->GetIids(&count, &iids), S_OK);
  ASSERT_GE(count, 2u);
  EXPECT_TRUE(iids[0] == Capturer::iid);
  CoTaskMemFree(iids);
  ASSERT_EQ(c->GetRuntimeClassName(&name), S_OK);
  EXPECT_EQ(std::u16string(WindowsGetStringRawBuffer(name, nullptr)),
            RuntimeClass_OrvelleMusicRecognition_MelodyCapturer);
  WindowsDeleteString(name);
  EXPECT_TRUE(c.try_as<IClosable>());
  EXPECT_EQ(factory()->CreateInstance(nullptr, nullptr), E_INVALIDARG);
}

// Packets arrive in the requested format; at 8000 Hz mono they are the device's samples, all of
// them and in order.
TEST(MelodyCapturer, DeliversTheRequestedFormat) {
  const struct {
    uint16_t channels;
    uint32_t rate;
    size_t bytes;  // about half a second
  } cases[] = {{1, 8000, 8000}, {2, 44100, 88200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    auto sink = orvelle::make<Sink>();
    com_ptr<Capturer> capturer = make_capturer(sink.get());
    ASSERT_EQ(capturer->SetFormat(c.channels, c.rate, 16), S_OK);
    ASSERT_EQ(start(capturer.get()), kOk);
    ASSERT_TRUE(sink->wait_bytes(c.bytes));
    EXPECT_EQ(stop(capturer.get()), kOk);
    expect_quiet_after(sink.get());

    const uint32_t frame = 2u * c.channels;
    for (uint32_t size : sink->packet_sizes()) EXPECT_EQ(size % frame, 0u) << size;
    EXPECT_EQ(sink->malformed(), 0);
    const Bytes got = sink->bytes();
    if (c.channels == 1) {
      EXPECT_EQ(prefix(got), file_bytes(got.size()));
    } else {
      size_t differing = 0;
      for (size_t i = 0; i + frame <= got.size(); i += frame)
        differing += std::memcmp(&got[i], &got[i + 2], 2) != 0;
      EXPECT_EQ(differing, 0u);  // the mono device reaches both channels
      EXPECT_NE(got, Bytes(got.size(), 0));
    }
  }
}

TEST(MelodyCapturer, StartStopStartAndWrongState) {
  auto sink = orvelle::make<Sink>();
  com_ptr<Capturer> capturer = make_capturer(sink.get());
  EXPECT_EQ(stop(capturer.get()), kWrongState);
  ASSERT_EQ(start(capturer.get()), kOk);
  EXPECT_EQ(start(capturer.get()), kWrongState);
  ASSERT_TRUE(sink->wait_bytes(2000));
  // A new format waits for the next Start: this capture goes on in mono.
  ASSERT_EQ(capturer->SetFormat(2, 8000, 16), S_OK);
  ASSERT_TRUE(sink->wait_bytes(sink->bytes().size() + 2000));
  EXPECT_EQ(stop(capturer.get()), kOk);
  EXPECT_EQ(stop(capturer.get()), kWrongState);
  expect_quiet_after(sink.get());
  Bytes got = sink->bytes();
  EXPECT_EQ(prefix(got), file_bytes(got.size()));

  // Started again, the device is activated afresh (its file read from the start), now stereo.
  sink->clear();
  ASSERT_EQ(start(capturer.get()), kOk);
  ASSERT_TRUE(sink->wait_bytes(4000));
  EXPECT_EQ(stop(capturer.get()), kOk);
  got = sink->bytes();
  ASSERT_GE(got.size(), 4u);
  for (uint32_t size : sink->packet_sizes()) EXPECT_EQ(size % 4, 0u);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 4), (Bytes{got[0], got[1], got[0], got[1]}));
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 2), file_bytes(2));
}

TEST(MelodyCapturer, FailedStartsLeaveItStopped) {
  auto sink = orvelle::make<Sink>();
  com_ptr<Capturer> capturer = make_capturer(sink.get());

  setenv("ORVELLE_CAPTURE_DEVICE", "no_such_capture_device", 1);
  EXPECT_EQ(start(capturer.get()), kNoDevice);
  unsetenv("ORVELLE_CAPTURE_DEVICE");
  EXPECT_EQ(stop(capturer.get()), kWrongState);

  // 12-bit samples: the audio client refuses the format.
  ASSERT_EQ(capturer->SetFormat(1, 8000, 12), S_OK);
  EXPECT_EQ(start(capturer.get()), kFailed);
  EXPECT_EQ(stop(capturer.get()), kWrongState);
  EXPECT_EQ(sink->packets(), 0u);

  if (geteuid() != 0) {  // root reads any file
    setenv("ORVELLE_CAPTURE_DEVICE", "locked", 1);
    EXPECT_EQ(start(capturer.get()), kAccessDenied);
    unsetenv("ORVELLE_CAPTURE_DEVICE");
    EXPECT_EQ(stop(capturer.get()), kWrongState);
  }

  // A later Start works.
  ASSERT_EQ(capturer->SetFormat(1, 8000, 16), S_OK);
  ASSERT_EQ(start(capturer.get()), kOk);
  EXPECT_TRUE(sink->wait_bytes(1000));
  EXPECT_EQ(stop(capturer.get()), kOk);
}

TEST(MelodyCapturer, NullSinkCapturesAndStops) {
  com_ptr<Capturer> capturer = make_capturer(nullptr);
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(start(capturer.get()), kOk);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(stop(capturer.get()), kOk);
  }
  EXPECT_EQ(capturer.as<IClosable>()->Close(), S_OK);
}

// A failing sink ends the capture loop; the capturer stays started until Stop and can start
// again afterwards.
TEST(MelodyCapturer, FailingSinkEndsTheLoop) {
  auto sink = orvelle::make<Sink>();
  sink->on_packet = [](int n) { return n == 3 ? E_FAIL : S_OK; };
  com_ptr<Capturer> capturer = make_capturer(sink.get());
  ASSERT_EQ(start(capturer.get()), kOk);
  for (int i = 0; i < 100 && sink->packets() < 3; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sink->packets(), 3u);
  EXPECT_EQ(start(capturer.get()), kWrongState);
  EXPECT_EQ(stop(capturer.get()), kOk);

  sink->on_packet = nullptr;
  sink->clear();
  ASSERT_EQ(start(capturer.get()), kOk);
  EXPECT_TRUE(sink->wait_bytes(4000));
  EXPECT_EQ(stop(capturer.get()), kOk);
}

// The sink may stop or close the capturer from inside OnAudioData.
TEST(MelodyCapturer, SinkStopsOrClosesFromItsCall) {
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "Close" : "Stop");
    auto sink = orvelle::make<Sink>();
    com_ptr<Capturer> capturer = make_capturer(sink.get());
    Capturer* raw = capturer.get();
    std::atomic<HRESULT> result{E_FAIL};
    std::atomic<int32_t> status{-1};
    sink->on_packet = [&, raw](int n) {
      if (n == 2) {
        int32_t s = -1;
        const HRESULT hr =
            close ? orvelle::com_ptr<Capturer>(raw).as<IClosable>()->Close() : raw->Stop(&s);
        status = s;
        result = hr;
      }
      return S_OK;
    };
    ASSERT_EQ(start(capturer.get()), kOk);
    for (int i = 0; i < 200 && result.load() == E_FAIL; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(result.load(), S_OK);
    if (!close) {
      EXPECT_EQ(status.load(), kOk);
    }
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(sink->packets(), 2u);
    int32_t s = -1;
    EXPECT_EQ(capturer->Stop(&s), close ? RO_E_CLOSED : S_OK);
    if (!close) {
      EXPECT_EQ(s, kWrongState);
    }
    // The loop found its events closed and left.
    EXPECT_TRUE(released_for_good(capturer));
  }
}

// The first capture's loop, still inside its packet (its sink call), stops the capture and
// starts the next one, then holds on while the new loop runs. When the first loop finally
// leaves it must not take the new loop's identity with it: the new loop's sink can still stop
// the capture from its call, at once, without Stop waiting for the very loop it is called
// from.
TEST(MelodyCapturer, LoopThatOutlivesItsCaptureLeavesTheNextOneAlone) {
  orvelle::test::DebugCapture debug;
  auto sink = orvelle::make<Sink>();
  com_ptr<Capturer> capturer = make_capturer(sink.get());
  Capturer* raw = capturer.get();
  std::atomic<int> phase{0};  // 1: the second capture runs; 2: its sink has stopped it
  std::atomic<int32_t> restart{-1}, second_stop{-1};
  std::atomic<HRESULT> first_stop{E_FAIL};
  std::atomic<int> first_packet_of_second{0};
  sink->on_packet = [&, raw](int n) {
    if (phase.load() == 0 && n == 2) {
      int32_t s = -1;
      first_stop = raw->Stop(&s);
      int32_t started = -1;
      raw->Start(&started);
      restart = started;
      phase = 1;
      // Still inside the first loop's packet while the second loop gets going.
      std::this_thread::sleep_for(50ms);
    } else if (phase.load() == 1) {
      if (first_packet_of_second.load() == 0) first_packet_of_second = n;
      if (n == first_packet_of_second.load() + 1) {
        int32_t s = -1;
        if (raw->Stop(&s) == S_OK) second_stop = s;
        phase = 2;
      }
    }
    return S_OK;
  };
  ASSERT_EQ(start(capturer.get()), kOk);
  for (int i = 0; i < 1000 && phase.load() != 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(phase.load(), 2);
  EXPECT_EQ(first_stop.load(), S_OK);
  EXPECT_EQ(restart.load(), kOk);
  EXPECT_EQ(second_stop.load(), kOk);
  expect_quiet_after(sink.get());
  EXPECT_EQ(stop(capturer.get()), kWrongState);
  EXPECT_EQ(debug.text().find("has not left in time"), std::string::npos) << debug.text();
  // Both loops have left: nothing keeps the capturer alive.
  EXPECT_TRUE(released_for_good(capturer));
}

// Close on a capturer that is capturing stops it first; afterwards every method fails with
// RO_E_CLOSED.
TEST(MelodyCapturer, CloseWhileCapturing) {
  auto sink = orvelle::make<Sink>();
  com_ptr<Capturer> capturer = make_capturer(sink.get());
  ASSERT_EQ(start(capturer.get()), kOk);
  ASSERT_TRUE(sink->wait_bytes(1000));
  EXPECT_EQ(capturer.as<IClosable>()->Close(), S_OK);
  expect_quiet_after(sink.get());
  EXPECT_EQ(capturer.as<IClosable>()->Close(), S_OK);
  int32_t status = -1;
  EXPECT_EQ(capturer->Start(&status), RO_E_CLOSED);
  EXPECT_EQ(capturer->Stop(&status), RO_E_CLOSED);
  EXPECT_EQ(capturer->SetFormat(1, 8000, 16), RO_E_CLOSED);
  // The capture was stopped, not just cut off from the sink: once the application lets go, the
  // capturer goes away (a loop still running would keep it alive), and it let go of the sink.
  EXPECT_TRUE(released_for_good(capturer));
  EXPECT_EQ(sink->Release(), 0u);
  sink.detach();
}

// Stop racing the capture loop: once Stop has returned, the sink is never called again.
TEST(MelodyCapturer, StopRacesTheLoop) {
  auto sink = orvelle::make<Sink>();
  com_ptr<Capturer> capturer = make_capturer(sink.get());
  for (int round = 0; round < 500; ++round) {
    ASSERT_EQ(start(capturer.get()), kOk) << round;
    if (round % 2) std::this_thread::yield();
    ASSERT_EQ(stop(capturer.get()), kOk) << round;
    sink->mark_stopped();
    ASSERT_EQ(sink->late(), 0) << round;
    sink->mark_stopped(false);
  }
  std::this_thread::sleep_for(20ms);
  sink->mark_stopped();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sink->late(), 0);
}

// The capture loop runs for as long as it captures on the pool, yet every core worker stays
// available to other work: as many items as there are core workers all run at once.
TEST(MelodyCapturer, LoopLeavesThePoolItsWorkers) {
  com_ptr<Capturer> capturer = make_capturer(nullptr);
  ASSERT_EQ(start(capturer.get()), kOk);
  const size_t workers = orvelle::thread_pool_core_size();
  std::mutex m;
  std::condition_variable cv;
  size_t arrived = 0, released = 0;
  for (size_t i = 0; i < workers; ++i) {
    orvelle::submit_work([&] {
      std::unique_lock<std::mutex> lock(m);
      ++arrived;
      cv.notify_all();
      cv.wait_for(lock, 10s, [&] { return arrived == workers; });
      ++released;
      cv.notify_all();
    });
  }
  std::unique_lock<std::mutex> lock(m);
  EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return released == workers; }));
  cv.wait_for(lock, 15s, [&] { return released == workers; });  // let every item finish
  lock.unlock();
  EXPECT_EQ(stop(capturer.get()), kOk);
}

}  // namespace
