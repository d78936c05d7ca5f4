/*
 * Turns an asynchronous audio interface activation into an HRESULT that another thread can wait
 * for. Activate passes this object as the callback; a refused start and a later ActivateCompleted
 * both end in complete, which stores the result before signalling the event.
 */
#include "ActivateAudioInterfaceCompletionHandler.h"

#include "orvelle/com_ptr.h"

namespace OrvelleMusicRecognition {

_IActivateAudioInterfaceCompletionHandler::_IActivateAudioInterfaceCompletionHandler(
    IUnknown** resultDestination)
    : resultDestination_(resultDestination) {
  // Flags of 0 make an auto-reset event: one satisfied wait consumes the signal, so a second wait
  // would block.
  completionEvent_ = CreateEventExW(nullptr, nullptr, 0, EVENT_ALL_ACCESS);
  if (!completionEvent_) orvelle::throw_hresult(HRESULT_FROM_WIN32(GetLastError()));
}

_IActivateAudioInterfaceCompletionHandler::~_IActivateAudioInterfaceCompletionHandler() {
  CloseHandle(completionEvent_);
}

void _IActivateAudioInterfaceCompletionHandler::Activate(const char16_t* deviceId,
                                                         const GUID& iid) {
  orvelle::com_ptr<IActivateAudioInterfaceAsyncOperation> operation;
  const HRESULT hr = ActivateAudioInterfaceAsync(deviceId, iid, nullptr, this, operation.put());
  if (FAILED(hr)) complete(hr);
  // The operation is not kept: ActivateCompleted receives it.
}

HRESULT _IActivateAudioInterfaceCompletionHandler::ActivateCompleted(
    IActivateAudioInterfaceAsyncOperation* operation) noexcept {
  HRESULT activation = E_POINTER;
  HRESULT hr = E_POINTER;
  if (operation) hr = operation->GetActivateResult(&activation, resultDestination_);
  // A failed GetActivateResult call outranks the activation's own result; a null operation yields
  // E_POINTER.
  complete(FAILED(hr) ? hr : activation);
  return S_OK;
}

void _IActivateAudioInterfaceCompletionHandler::complete(HRESULT result) noexcept {
  // This flag is set before result_ is stored, so only the event shows that the result is ready.
  if (completed_.exchange(true, std::memory_order_acq_rel)) return;  // once only
  result_.store(result, std::memory_order_release);
  SetEvent(completionEvent_);
}

}  // namespace OrvelleMusicRecognition
