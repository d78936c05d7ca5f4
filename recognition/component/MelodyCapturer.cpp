#include "MelodyCapturer.h"

#include <memory>
#include <stdexcept>

#include "ActivateAudioInterfaceCompletionHandler.h"
#include "orvelle/debug_output.h"
#include "orvelle/memory.h"
#include "platform/delegate.h"
#include "platform/media_device.h"
#include "platform/work_item.h"

namespace OrvelleMusicRecognition {

namespace {

// Auto-convert PCM, default-quality rate conversion, rate adjustment, event-driven buffering.
constexpr uint32_t kStreamFlags =
    AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY |
    AUDCLNT_STREAMFLAGS_RATEADJUST | AUDCLNT_STREAMFLAGS_EVENTCALLBACK;
constexpr REFERENCE_TIME kBufferDuration = 20000000;  // 2 s
// How long Stop waits for the capture loop to leave. The loop leaves at its next wait, so only
// a sink call that does not return keeps it longer; Stop then goes on without it (the loop
// holds its own references and ends at its next wait).
constexpr DWORD kLoopExitMilliseconds = 5000;

HRESULT last_error_hresult() {
  return HRESULT_FROM_WIN32(GetLastError());
}

struct task_mem_deleter {
  void operator()(WAVEFORMATEX* p) const noexcept { CoTaskMemFree(p); }
};

void close_handle(HANDLE& h) noexcept {
  if (h) CloseHandle(h);
  h = nullptr;
}

class critical_section_guard {
 public:
  explicit critical_section_guard(CRITICAL_SECTION* s) : s_(s) { EnterCriticalSection(s_); }
  ~critical_section_guard() { LeaveCriticalSection(s_); }
  critical_section_guard(const critical_section_guard&) = delete;
  critical_section_guard& operator=(const critical_section_guard&) = delete;

 private:
  CRITICAL_SECTION* s_;
};

}  // namespace

MelodyCapturer::MelodyCapturer(IMelodyCaptureSink* sink) : sink_(sink) {
  InitializeCriticalSection(&lock_);
}

MelodyCapturer::~MelodyCapturer() {
  // Close has run (the last release runs it). The lock is deleted here rather than in Close:
  // a loop that outlived Stop's wait may still enter it until it drops its reference.
  close_handle(samplesReadyEvent_);
  close_handle(stopEvent_);
  close_handle(loopEnded_);
  DeleteCriticalSection(&lock_);
}

CaptureStatus MelodyCapturer::StatusOf(HRESULT hr) noexcept {
  if (SUCCEEDED(hr)) return CaptureStatus::Ok;
  if (hr == E_ILLEGAL_STATE_CHANGE) return CaptureStatus::WrongState;
  if (hr == E_ACCESSDENIED) return CaptureStatus::AccessDenied;
  if (hr == E_NO_CAPTURE_DEVICE) return CaptureStatus::NoDevice;
  return CaptureStatus::Failed;
}

// Registers a loop for the time it runs, and removes that loop's entry (and no other) when it
// leaves.
class MelodyCapturer::LoopRegistration {
 public:
  LoopRegistration(MelodyCapturer& capturer, uint64_t generation)
      : capturer_(capturer), generation_(generation) {
    const std::lock_guard<std::mutex> hold(capturer_.loopsMutex_);
    capturer_.runningLoops_.push_back({generation_, std::this_thread::get_id()});
  }
  ~LoopRegistration() {
    const std::lock_guard<std::mutex> hold(capturer_.loopsMutex_);
    std::vector<RunningLoop>& loops = capturer_.runningLoops_;
    for (auto it = loops.begin(); it != loops.end(); ++it) {
      if (it->generation == generation_) {
        loops.erase(it);
        break;
      }
    }
  }
  LoopRegistration(const LoopRegistration&) = delete;
  LoopRegistration& operator=(const LoopRegistration&) = delete;

 private:
  MelodyCapturer& capturer_;
  const uint64_t generation_;
};

// Whether this thread runs one of the capturer's loops (the sink calls from there), whichever
// generation it is.
bool MelodyCapturer::OnLoopThread() const noexcept {
  const std::thread::id self = std::this_thread::get_id();
  const std::lock_guard<std::mutex> hold(loopsMutex_);
  for (const RunningLoop& loop : runningLoops_)
    if (loop.thread == self) return true;
  return false;
}

HRESULT MelodyCapturer::SetFormat(uint16_t channels, uint32_t sampleRate,
                                  uint16_t bitsPerSample) noexcept try {
  check_closed();
  // Not validated: the audio client refuses what it cannot give when Start initializes it.
  channelCount_.store(channels, std::memory_order_relaxed);
  sampleRate_.store(sampleRate, std::memory_order_relaxed);
  bitsPerSample_.store(bitsPerSample, std::memory_order_relaxed);
  return S_OK;
} catch (...) {
  return orvelle::to_hresult();
}

HRESULT MelodyCapturer::Start(int32_t* status) noexcept try {
  check_closed();
  if (!status) throw std::invalid_argument("status");
  std::unique_lock<std::mutex> control(control_, std::defer_lock);
  if (!OnLoopThread()) control.lock();
  check_closed();
  if (started_.load(std::memory_order_acquire) != 0) {
    *status = static_cast<int32_t>(CaptureStatus::WrongState);
    return S_OK;
  }
  HRESULT hr;
  try {
    hr = OpenDevice();
    if (SUCCEEDED(hr)) hr = StartCaptureLoop();
  } catch (...) {
    ReleaseAttempt();
    throw;
  }
  if (FAILED(hr)) {
    ReleaseAttempt();
    *status = static_cast<int32_t>(StatusOf(hr));
    return S_OK;
  }
  *status = static_cast<int32_t>(CaptureStatus::Ok);
  return S_OK;
} catch (...) {
  return orvelle::to_hresult();
}

// Activates the default capture device and prepares an event-driven stream in the requested
// format. Returns a failing HRESULT for a failing step; raises what the platform raises.
HRESULT MelodyCapturer::OpenDevice() {
  const orvelle::hstring deviceId =
      orvelle::MediaDevice::GetDefaultAudioCaptureId(AudioDeviceRole::Default);
  if (deviceId.empty()) return E_NO_CAPTURE_DEVICE;

  orvelle::com_ptr<IUnknown> activated;
  {
    auto handler = orvelle::make<_IActivateAudioInterfaceCompletionHandler>(activated.put());
    handler->Activate(deviceId.c_str(), IAudioClient2::iid);
    WaitForSingleObjectEx(handler->CompletionEvent(), INFINITE, 0);
    const HRESULT activation = handler->Result();
    if (FAILED(activation)) return activation;
  }
  audioClient_ = activated.try_as<IAudioClient2>();
  if (!audioClient_) return E_ACCESSDENIED;

  WAVEFORMATEX* mix = nullptr;
  HRESULT hr = audioClient_->GetMixFormat(&mix);
  if (FAILED(hr)) return hr;
  const std::unique_ptr<WAVEFORMATEX, task_mem_deleter> format(mix);

  // The device's block becomes plain PCM in our format; the audio engine converts into it.
  const uint16_t channels = channelCount_.load(std::memory_order_relaxed);
  const uint32_t rate = sampleRate_.load(std::memory_order_relaxed);
  const uint16_t bits = bitsPerSample_.load(std::memory_order_relaxed);
  format->wFormatTag = WAVE_FORMAT_PCM;
  format->nChannels = channels;
  format->nSamplesPerSec = rate;
  format->nBlockAlign = static_cast<uint16_t>((bits / 8) * channels);
  format->nAvgBytesPerSec = rate * format->nBlockAlign;
  format->wBitsPerSample = bits;
  format->cbSize = 0;
  frameSize_ = static_cast<uint32_t>(format->wBitsPerSample / 8) * format->nChannels;

  REFERENCE_TIME period = 0;
  hr = audioClient_->GetDevicePeriod(&period, nullptr);
  if (FAILED(hr)) return hr;
  hr = audioClient_->Initialize(AUDCLNT_SHAREMODE_SHARED, kStreamFlags, kBufferDuration, 0,
                                format.get(), nullptr);
  if (FAILED(hr)) return hr;

  samplesReadyEvent_ = CreateEventExW(nullptr, nullptr, 0, EVENT_ALL_ACCESS);
  if (!samplesReadyEvent_) return last_error_hresult();
  hr = audioClient_->SetEventHandle(samplesReadyEvent_);
  if (FAILED(hr)) return hr;
  return audioClient_->GetService(IAudioCaptureClient::iid, captureClient_.put_void());
}

HRESULT MelodyCapturer::StartCaptureLoop() {
  stopEvent_ = CreateEventExW(nullptr, nullptr, CREATE_EVENT_MANUAL_RESET, EVENT_ALL_ACCESS);
  if (!stopEvent_) return last_error_hresult();
  loopEnded_ = CreateEventExW(nullptr, nullptr, CREATE_EVENT_MANUAL_RESET, EVENT_ALL_ACCESS);
  if (!loopEnded_) return last_error_hresult();

  const uint64_t generation = lastGeneration_.fetch_add(1, std::memory_order_relaxed) + 1;
  const LoopContext loop{audioClient_, captureClient_, samplesReadyEvent_,
                         stopEvent_,   frameSize_,     generation};
  orvelle::com_ptr<MelodyCapturer> self = get_strong();  // the running loop keeps us alive
  auto body = orvelle::make_delegate<WorkItemHandler>(
      [self, loop](IAsyncAction*) { self->CaptureLoop(loop); });
  const HANDLE ended = loopEnded_;
  // Held until the action is stored: the loop calls the sink under the lock, so a sink that
  // stops the capturer from its first call finds the action in place.
  critical_section_guard lock(&lock_);
  // Started before the loop runs, so that its first packets are not taken for a stop.
  started_.store(1, std::memory_order_release);
  currentLoop_.store(generation, std::memory_order_release);
  orvelle::com_ptr<IAsyncAction> action;
  try {
    action = orvelle::ThreadPool::RunAsync(body.get(), orvelle::WorkItemPriority::High,
                                           WorkItemOptions::TimeSliced);
  } catch (...) {
    started_.store(0, std::memory_order_release);
    currentLoop_.store(0, std::memory_order_release);
    throw;
  }
  const HRESULT hr = action->put_Completed(
      orvelle::make_delegate<AsyncActionCompletedHandler>([ended](IAsyncAction*, AsyncStatus) {
        SetEvent(ended);
      }).get());
  captureAction_ = action;
  if (FAILED(hr)) {
    started_.store(0, std::memory_order_release);
    currentLoop_.store(0, std::memory_order_release);
  }
  return hr;
}

// The capture loop, on a pool thread: one packet per wake-up, handed to the sink under the lock.
void MelodyCapturer::CaptureLoop(const LoopContext& loop) {
  const LoopRegistration registered(*this, loop.generation);
  const auto current = [&] {
    return currentLoop_.load(std::memory_order_acquire) == loop.generation;
  };

  if (FAILED(loop.audioClient->Start())) return;
  const HANDLE handles[2] = {loop.samplesReady, loop.stop};
  for (;;) {
    const DWORD woken = WaitForMultipleObjectsEx(2, handles, 0, INFINITE, 0);
    if (woken == WAIT_OBJECT_0 + 1) return;  // Stop
    if (woken != WAIT_OBJECT_0) {
      // A failed wait would fail again at once: leave instead of spinning.
      OutputDebugStringA("MelodyCapturer: the capture loop's wait failed; capture ends\n");
      return;
    }
    if (!current()) continue;

    bool sinkFailed = false;
    {
      critical_section_guard lock(&lock_);
      uint8_t* data = nullptr;
      uint32_t frames = 0;
      uint32_t flags = 0;
      if (SUCCEEDED(loop.captureClient->GetBuffer(&data, &frames, &flags, nullptr, nullptr))) {
        const uint32_t count = loop.frameSize * frames;
        const orvelle::com_ptr<IMelodyCaptureSink> sink = sink_;  // Close may drop sink_
        if (current() && count != 0 && sink) {
          sinkFailed = FAILED(sink->OnAudioData(count, data, 0, static_cast<int32_t>(count)));
        }
        // Released even after a failing sink, so the stream is left consistent.
        loop.captureClient->ReleaseBuffer(frames);
      }
    }
    if (sinkFailed) return;
  }
}

HRESULT MelodyCapturer::Stop(int32_t* status) noexcept try {
  check_closed();
  if (!status) throw std::invalid_argument("status");
  std::unique_lock<std::mutex> control(control_, std::defer_lock);
  if (!OnLoopThread()) control.lock();
  check_closed();
  if (started_.load(std::memory_order_acquire) == 0) {
    *status = static_cast<int32_t>(CaptureStatus::WrongState);
    return S_OK;
  }
  StopCapture();
  *status = static_cast<int32_t>(CaptureStatus::Ok);
  return S_OK;
} catch (...) {
  return orvelle::to_hresult();
}

// Ends the loop and releases the device objects and events. Raises a failure of cancelling or
// closing the capture action (the loop has been told to stop by then).
void MelodyCapturer::StopCapture() {
  started_.store(0, std::memory_order_release);
  currentLoop_.store(0, std::memory_order_release);
  if (stopEvent_) SetEvent(stopEvent_);
  // Called from the sink, the loop is this thread and leaves once the sink call returns.
  if (loopEnded_ && !OnLoopThread() &&
      WaitForSingleObjectEx(loopEnded_, kLoopExitMilliseconds, 0) != WAIT_OBJECT_0) {
    OutputDebugStringA("MelodyCapturer: the capture loop has not left in time; stopping anyway\n");
  }

  critical_section_guard lock(&lock_);
  if (captureAction_) {
    orvelle::check_hresult(captureAction_.as<IAsyncInfo>()->Cancel());
    orvelle::check_hresult(captureAction_.as<IAsyncInfo>()->Close());
    captureAction_ = nullptr;
  }
  if (audioClient_) {
    audioClient_->Stop();  // result ignored
    audioClient_ = nullptr;
  }
  ReleaseCaptureObjects();
}

// Drops what a failed Start acquired. A loop that was started already is told to stop; it
// ends on its own.
void MelodyCapturer::ReleaseAttempt() noexcept {
  started_.store(0, std::memory_order_release);
  currentLoop_.store(0, std::memory_order_release);
  if (stopEvent_) SetEvent(stopEvent_);
  critical_section_guard lock(&lock_);
  captureAction_ = nullptr;
  audioClient_ = nullptr;
  ReleaseCaptureObjects();
}

// The capture client, the events and the frame size of a capture; lock_ is held.
void MelodyCapturer::ReleaseCaptureObjects() noexcept {
  captureClient_ = nullptr;
  close_handle(samplesReadyEvent_);
  close_handle(stopEvent_);
  close_handle(loopEnded_);
  frameSize_ = 0;
}

HRESULT MelodyCapturer::Close() noexcept {
  std::unique_lock<std::mutex> control(control_, std::defer_lock);
  if (!OnLoopThread()) control.lock();
  if (!begin_close()) return S_OK;
  if (started_.load(std::memory_order_acquire) != 0) {
    // A capture still running is stopped first, so nothing outlives the capturer's use.
    try {
      StopCapture();
    } catch (...) {
      OutputDebugStringA("MelodyCapturer: stopping the capture on Close failed\n");
    }
  }
  critical_section_guard lock(&lock_);
  sink_ = nullptr;
  captureAction_ = nullptr;
  return S_OK;
}

HRESULT __MelodyCapturerActivationFactory::CreateInstance(
    IMelodyCaptureSink* sink, __IMelodyCapturerPublicNonVirtuals** result) noexcept try {
  if (!result) throw std::invalid_argument("result");
  *result = nullptr;
  *result = orvelle::make<MelodyCapturer>(sink).detach();
  return S_OK;
} catch (...) {
  return orvelle::to_hresult();
}

HRESULT __MelodyCapturerActivationFactory::ActivateInstance(IInspectable** instance) noexcept {
  if (instance) *instance = nullptr;
  return E_NOTIMPL;
}

}  // namespace OrvelleMusicRecognition
