/*
 * Records from the capture device and fingerprints the recording as it arrives. record creates a
 * recognizer, wraps it in a RecordingSink and hands that to a capturer, whose thread pushes
 * packets through OnAudioData into the recognizer. Meanwhile the calling thread loops in wait,
 * reporting progress until the sink is done or the packets stall. The two threads share the sink's
 * counters under its mutex. The capturer must be stopped before the fingerprint is taken, and the
 * exported entry turns exceptions from record into a false result with a message.
 */
#include "capture_module.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "orvelle/OrvelleMusicRecognition.h"
#include "orvelle/activate.h"
#include "orvelle/app_implements.h"
#include "orvelle/com_ptr.h"

namespace melody_fingerprint {
namespace {

using orvelle::com_ptr;
using Recognizer = __IMelodyRecognizerPublicNonVirtuals;
using Capturer = __IMelodyCapturerPublicNonVirtuals;

constexpr uint32_t kRate = 8000;
constexpr uint16_t kChannels = 1;
constexpr uint16_t kBits = 16;
// The longest one wait lasts, so it sets both the pace of progress calls and how late a stall can
// be noticed.
constexpr auto kTick = std::chrono::milliseconds(100);

std::string hresultText(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// The application's sink: feeds each packet straight to the recognizer until the recording
// holds the bytes asked for, and ignores what comes after. Called on the capturer's thread;
// the waiting thread reads the progress under the mutex.
class RecordingSink final : public orvelle::app_implements<RecordingSink, IMelodyCaptureSink> {
 public:
  RecordingSink(com_ptr<Recognizer> recognizer, uint64_t bytesWanted)
      : recognizer_(std::move(recognizer)), wanted_(bytesWanted) {}

  HRESULT OnAudioData(uint32_t length, uint8_t* data, int32_t offset,
                      int32_t count) noexcept override {
    // The sum is formed in 64 bits, so a large offset plus count cannot wrap around and pass the
    // length test; the sign tests come first because the casts would hide a negative value.
    if (offset < 0 || count < 0 || static_cast<uint64_t>(offset) + count > length ||
        (count > 0 && data == nullptr)) {
      return finish(E_INVALIDARG);
    }
    const uint8_t* packet = data + offset;
    uint64_t fed;
    {
      // The lock covers only this look at the state and is released before AddPcmData, so a slow
      // recognizer does not hold up the waiting thread.
      std::lock_guard<std::mutex> hold(mutex_);
      if (done_) return S_OK;
      fed = fed_;
    }
    // Whole samples only, so that a packet cut at the end never leaves half a sample behind.
    const uint32_t take =
        static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint32_t>(count), wanted_ - fed)) &
        ~1u;
    // With 48000 bytes wanted and 47000 already fed, a 1600-byte packet is cut to 1000 here.
    const HRESULT hr = recognizer_->AddPcmData(take, packet);
    if (FAILED(hr)) return finish(hr);

    int32_t peak = 0;
    for (uint32_t i = 0; i + 1 < take; i += 2) {
      // Joins the low and high byte, and the cast restores the sign: 0x00 0x80 becomes -32768. Its
      // magnitude 32768 fits because the peak is kept in 32 bits.
      const int32_t s = static_cast<int16_t>(packet[i] | (packet[i + 1] << 8));
      peak = std::max(peak, s < 0 ? -s : s);
    }
    std::lock_guard<std::mutex> hold(mutex_);
    fed_ += take;
    peak_ = std::max(peak_, peak);
    // Each packet the recognizer accepts restarts the stall clock, whatever its size.
    lastPacket_ = std::chrono::steady_clock::now();
    if (fed_ >= wanted_) {
      done_ = true;
      changed_.notify_all();
    }
    return S_OK;
  }

  struct Progress {
    uint64_t fed;
    int32_t peak;  // since the previous wait
    bool done;
    HRESULT error;
    std::chrono::steady_clock::time_point lastPacket;
  };

  // Waits up to `timeout` for the recording to end; returns where it stands.
  Progress wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(mutex_);
    // The predicate ignores spurious wakeups and returns at once when the recording ended before
    // this call.
    changed_.wait_for(hold, timeout, [&] { return done_; });
    Progress p{fed_, peak_, done_, error_, lastPacket_};
    // Cleared under the same lock that copied it, so no packet's peak is lost between two
    // readings.
    peak_ = 0;
    return p;
  }

 private:
  HRESULT finish(HRESULT error) {
    std::lock_guard<std::mutex> hold(mutex_);
    // The first outcome stands: a bad packet after completion does not turn a finished recording
    // into a failed one.
    if (!done_) error_ = error;
    done_ = true;
    changed_.notify_all();
    return error;
  }

  com_ptr<Recognizer> recognizer_;
  const uint64_t wanted_;
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t fed_ = 0;
  int32_t peak_ = 0;
  bool done_ = false;
  HRESULT error_ = S_OK;
  // Starts at construction, so a device that never delivers a packet also runs into the stall
  // limit.
  std::chrono::steady_clock::time_point lastPacket_ = std::chrono::steady_clock::now();
};

// Closes an object of the library (IClosable) when the capture leaves, however it leaves.
void closeObject(IInspectable* object) noexcept {
  if (object == nullptr) return;
  if (auto closable = com_ptr<IInspectable>(object).try_as<IClosable>()) closable->Close();
}

template <class F>
com_ptr<F> factoryOf(const char16_t* className, const char* shortName) {
  try {
    return orvelle::get_activation_factory<F>(className);
  } catch (const orvelle::hresult_error& e) {
    if (e.code() == REGDB_E_CLASSNOTREG) {
      throw CaptureError(std::string("the recognition library has no ") + shortName);
    }
    throw CaptureError("cannot load the recognition library (" + hresultText(e.code()) +
                       "; ORVELLE_DEBUG_OUTPUT=1 shows why)");
  }
}

void check(HRESULT hr, const char* what) {
  if (FAILED(hr)) throw CaptureError(std::string(what) + " failed (" + hresultText(hr) + ")");
}

std::string startFailure(int32_t status) {
  switch (static_cast<CaptureStatus>(status)) {
    case CaptureStatus::NoDevice:
      return "no capture device";
    case CaptureStatus::AccessDenied:
      return "access to the capture device was refused";
    case CaptureStatus::Failed:
      return "the capture device cannot record 8000 Hz mono 16-bit audio, or failed to start";
    default:
      return "the capture device cannot be started (status " + std::to_string(status) + ")";
  }
}

// captureFingerprint() of capture.h, run inside the module.
std::vector<uint8_t> record(int seconds, int type, const CaptureProgress& progress) {
  // 16000 bytes per second, so 3 s wants 48000. The total is always even, which lets whole-sample
  // packets reach it exactly. seconds must not be 0, since the progress calculation divides by it.
  const uint64_t wanted =
      uint64_t{kRate} * kChannels * (kBits / 8) * static_cast<uint64_t>(seconds);

  com_ptr<IInspectable> made;
  check(factoryOf<IActivationFactory>(RuntimeClass_OrvelleMusicRecognition_MelodyRecognizer,
                                      "MelodyRecognizer")
            ->ActivateInstance(made.put()),
        "creating the recognizer");
  com_ptr<Recognizer> recognizer = made.try_as<Recognizer>();
  if (!recognizer) throw CaptureError("the recognition library has no usable recognizer");
  struct CloseOnExit {
    IInspectable* object;
    ~CloseOnExit() { closeObject(object); }
  } closeRecognizer{recognizer.get()};

  com_ptr<RecordingSink> sink = orvelle::make_app_object<RecordingSink>(recognizer, wanted);
  com_ptr<Capturer> capturer;
  check(factoryOf<__IMelodyCapturerFactory>(RuntimeClass_OrvelleMusicRecognition_MelodyCapturer,
                                            "MelodyCapturer")
            ->CreateInstance(sink.get(), capturer.put()),
        "creating the capturer");
  // Declared after closeRecognizer and therefore destroyed first: the capturer is closed before
  // the recognizer its thread feeds, also when a later step throws.
  CloseOnExit closeCapturer{capturer.get()};  // closing also stops a capture still running

  check(capturer->SetFormat(kChannels, kRate, kBits), "setting the capture format");
  int32_t status = -1;
  // The HRESULT and the status are separate results, and both must be good before waiting for
  // audio.
  check(capturer->Start(&status), "starting the capture");
  if (status != static_cast<int32_t>(CaptureStatus::Ok)) throw CaptureError(startFailure(status));

  RecordingSink::Progress p{};
  for (;;) {
    p = sink->wait(kTick);
    // wanted / seconds is the byte rate, 16000, so 24000 bytes fed reads as 1.5 s.
    if (progress) progress(static_cast<double>(p.fed) / (wanted / seconds), p.peak / 32768.0);
    if (p.done) break;
    // Leaves the loop with p.done still false, which is how the code after Stop tells a stall from
    // a finished recording.
    if (std::chrono::steady_clock::now() - p.lastPacket > std::chrono::seconds(kStallSeconds))
      break;
  }
  // The sink feeds nothing more once the recording is complete, and Stop returns only after the
  // capturer's thread has left the sink, so the recognizer is no longer fed from here on.
  check(capturer->Stop(&status), "stopping the capture");

  if (FAILED(p.error)) {
    throw CaptureError("feeding the recognizer failed (" + hresultText(p.error) + ")");
  }
  if (!p.done) {
    throw CaptureError("the capture device delivered no audio for " +
                       std::to_string(kStallSeconds) + " s");
  }

  uint32_t length = 0;
  uint8_t* data = nullptr;
  check(recognizer->GetFingerprint(type, &length, &data), "making the fingerprint");
  std::vector<uint8_t> bytes(data, data + length);
  // The buffer belongs to the caller once GetFingerprint returns, and its bytes are already
  // copied. CoTaskMemFree accepts null.
  CoTaskMemFree(data);
  if (bytes.empty()) {
    throw CaptureError("no fingerprint: the first " + std::to_string(3 * type) +
                       " s recorded are silent or have no usable peaks");
  }
  return bytes;
}

}  // namespace
}  // namespace melody_fingerprint

// C linkage keeps the name unmangled and default visibility exports it, so dlsym can find it by
// the string in kCaptureEntry.
extern "C" __attribute__((visibility("default"))) bool melody_fingerprint_capture(
    int seconds, int type, const melody_fingerprint::CaptureProgress* progress,
    std::vector<uint8_t>* fingerprint, std::string* error) {
  try {
    *fingerprint = melody_fingerprint::record(
        seconds, type, progress != nullptr ? *progress : melody_fingerprint::CaptureProgress());
    return true;
  } catch (const std::exception& e) {
    *error = e.what();
  } catch (...) {
    *error = "the capture failed";
  }
  return false;
}

// A lookup by name cannot check the signature, so a mismatch with the type the tool casts to is
// stopped at compile time.
static_assert(
    std::is_same_v<decltype(melody_fingerprint_capture), melody_fingerprint::CaptureEntry>);
