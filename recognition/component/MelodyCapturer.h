#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "orvelle/OrvelleMusicRecognition.h"
#include "orvelle/activation.h"
#include "platform/async.h"
#include "platform/audio_client.h"
#include "platform/critical_section.h"
#include "platform/implements.h"
#include "platform/wait_handle.h"

namespace OrvelleMusicRecognition {

// The runtime class "OrvelleMusicRecognition.MelodyCapturer": records from the default capture
// device in the format of SetFormat and hands each packet, as it is, to the sink. The contract
// of each method is on __IMelodyCapturerPublicNonVirtuals.
//
// Threads. SetFormat, Start, Stop and Close run on the caller's thread; Start, Stop and Close
// are serialized among themselves. The capture loop runs as a high-priority, time-sliced pool
// work item holding a reference to the capturer, and calls the sink there with the lock held
// from GetBuffer to ReleaseBuffer. Stop signals the loop, waits (bounded) until it has left,
// then releases the device objects and closes the events under the lock. The loop works on
// its own references to the device objects and event handles of its start, so even a loop
// that has not left in time (a sink that does not return) never touches a released object;
// a closed event ends its next wait with WAIT_FAILED, which ends the loop. The sink may call
// Stop, Start or Close from OnAudioData: the loop is then not waited for; it ends after the
// call. Every start of the loop has a generation number of its own: a loop hands packets to
// the sink only while its generation is the current capture's, and it registers and removes
// only its own identity, so a loop that outlives its capture never acts for a newer one.
class MelodyCapturer final
    : public orvelle::implements<MelodyCapturer, __IMelodyCapturerPublicNonVirtuals, IClosable> {
 public:
  static constexpr const char16_t* runtime_class_name =
      RuntimeClass_OrvelleMusicRecognition_MelodyCapturer;

  // Keeps a reference to `sink` (null: packets are read and dropped).
  explicit MelodyCapturer(IMelodyCaptureSink* sink);
  ~MelodyCapturer();

  HRESULT SetFormat(uint16_t channels, uint32_t sampleRate,
                    uint16_t bitsPerSample) noexcept override;
  HRESULT Start(int32_t* status) noexcept override;
  HRESULT Stop(int32_t* status) noexcept override;
  // Stops a capture that is still running, then releases the sink and the capture action.
  HRESULT Close() noexcept override;

  // The CaptureStatus of a final HRESULT.
  static CaptureStatus StatusOf(HRESULT hr) noexcept;

  // The capturer's own code for "no default capture device".
  static constexpr HRESULT E_NO_CAPTURE_DEVICE = static_cast<HRESULT>(0x80660001);

 private:
  // What one run of the capture loop works on, taken when it is started.
  struct LoopContext {
    orvelle::com_ptr<IAudioClient2> audioClient;
    orvelle::com_ptr<IAudioCaptureClient> captureClient;
    HANDLE samplesReady;
    HANDLE stop;
    uint32_t frameSize;
    uint64_t generation;  // this run's, never 0
  };
  // A running loop: its generation and the thread it runs on.
  struct RunningLoop {
    uint64_t generation;
    std::thread::id thread;
  };
  class LoopRegistration;

  HRESULT OpenDevice();
  HRESULT StartCaptureLoop();
  void CaptureLoop(const LoopContext& loop);
  void StopCapture();
  void ReleaseAttempt() noexcept;
  void ReleaseCaptureObjects() noexcept;
  bool OnLoopThread() const noexcept;

  std::atomic<uint32_t> sampleRate_{8000};
  std::atomic<uint16_t> channelCount_{1};
  std::atomic<uint16_t> bitsPerSample_{16};
  CRITICAL_SECTION lock_;
  orvelle::com_ptr<IMelodyCaptureSink> sink_;
  orvelle::com_ptr<IAudioClient2> audioClient_;
  orvelle::com_ptr<IAudioCaptureClient> captureClient_;
  uint32_t frameSize_ = 0;
  HANDLE samplesReadyEvent_ = nullptr;
  HANDLE stopEvent_ = nullptr;
  orvelle::com_ptr<IAsyncAction> captureAction_;
  std::atomic<int32_t> started_{0};
  // The generation of the loop that may hand packets to the sink; 0 when none may.
  std::atomic<uint64_t> currentLoop_{0};
  std::atomic<uint64_t> lastGeneration_{0};

  // Set by the capture action's completion: the loop has left (or never ran).
  HANDLE loopEnded_ = nullptr;
  mutable std::mutex loopsMutex_;
  std::vector<RunningLoop> runningLoops_;  // guarded by loopsMutex_
  std::mutex control_;                     // Start, Stop and Close, one at a time
};

// "OrvelleMusicRecognition.__MelodyCapturerActivationFactory": CreateInstance makes a capturer
// for a sink; ActivateInstance gives E_NOTIMPL (a capturer needs its sink).
class __MelodyCapturerActivationFactory final
    : public orvelle::implements<__MelodyCapturerActivationFactory, __IMelodyCapturerFactory,
                                 IActivationFactory> {
 public:
  static constexpr const char16_t* runtime_class_name =
      u"OrvelleMusicRecognition.__MelodyCapturerActivationFactory";

  HRESULT CreateInstance(IMelodyCaptureSink* sink,
                         __IMelodyCapturerPublicNonVirtuals** result) noexcept override;
  HRESULT ActivateInstance(IInspectable** instance) noexcept override;
};

}  // namespace OrvelleMusicRecognition
