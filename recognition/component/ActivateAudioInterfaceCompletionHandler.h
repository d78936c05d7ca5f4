#pragma once

#include <atomic>

#include "orvelle/unknown.h"
#include "platform/audio_activation.h"
#include "platform/implements.h"
#include "platform/wait_handle.h"

namespace OrvelleMusicRecognition {

// Activates an audio interface on a capture device and lets a waiting thread collect the
// outcome:
//
//   com_ptr<IUnknown> activated;
//   auto handler = make<_IActivateAudioInterfaceCompletionHandler>(activated.put());
//   handler->Activate(deviceId, IAudioClient2::iid);
//   WaitForSingleObjectEx(handler->CompletionEvent(), INFINITE, FALSE);
//   check_hresult(handler->Result());          // `activated` holds the object on success
//
// The completion event is signalled exactly once, after the result and the activated object
// have been written; Result() and the destination may be read once it is signalled. The
// destination slot belongs to the caller and must outlive the wait. Free-threaded, like every
// object of the platform (IAgileObject), so ActivateCompleted may run on any thread.
class _IActivateAudioInterfaceCompletionHandler final
    : public orvelle::implements<_IActivateAudioInterfaceCompletionHandler,
                                 IActivateAudioInterfaceCompletionHandler> {
 public:
  // Stores the destination and creates the completion event; raises the converted last error
  // when the event cannot be created.
  explicit _IActivateAudioInterfaceCompletionHandler(IUnknown** resultDestination);
  ~_IActivateAudioInterfaceCompletionHandler();

  // Starts the activation of `iid` on `deviceId` (no activation parameters). When the platform
  // refuses to start it, its HRESULT becomes the result and the event is signalled at once.
  void Activate(const char16_t* deviceId, const GUID& iid);

  HRESULT ActivateCompleted(IActivateAudioInterfaceAsyncOperation* operation) noexcept override;

  HANDLE CompletionEvent() const noexcept { return completionEvent_; }
  HRESULT Result() const noexcept { return result_.load(std::memory_order_acquire); }

 private:
  void complete(HRESULT result) noexcept;

  HANDLE completionEvent_ = nullptr;
  IUnknown** resultDestination_;
  std::atomic<HRESULT> result_{E_FAIL};
  std::atomic<bool> completed_{false};
};

}  // namespace OrvelleMusicRecognition
