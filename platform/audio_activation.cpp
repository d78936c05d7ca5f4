/*
 * Activates an audio interface in two halves that share one operation object. The entry function
 * checks its arguments, queues the work and hands the operation to the caller. The work item opens
 * the client, queries it for the wanted interface, stores the outcome with finish and only then
 * calls the handler, so GetActivateResult already succeeds inside the callback. A mutex guards the
 * stored outcome.
 */
#include "platform/audio_activation.h"

#include <atomic>
#include <mutex>
#include <string>

#include "orvelle/utf.h"
#include "platform/alsa_audio_client.h"
#include "platform/implements.h"
#include "platform/thread_pool.h"

namespace {

using orvelle::com_ptr;

class ActivateOperation final
    : public orvelle::implements<ActivateOperation, IActivateAudioInterfaceAsyncOperation> {
 public:
  HRESULT GetActivateResult(HRESULT* activateResult,
                            IUnknown** activatedInterface) noexcept override {
    if (!activateResult || !activatedInterface) return E_POINTER;
    std::lock_guard<std::mutex> lock(m_);
    if (!done_) return E_ILLEGAL_METHOD_CALL;
    *activateResult = result_;
    activated_.copy_to(activatedInterface);
    return S_OK;
  }

  void finish(HRESULT result, com_ptr<IUnknown> activated) {
    std::lock_guard<std::mutex> lock(m_);
    result_ = result;
    activated_ = std::move(activated);
    done_ = true;
  }

 private:
  std::mutex m_;
  bool done_ = false;
  HRESULT result_ = E_FAIL;
  com_ptr<IUnknown> activated_;
};

}  // namespace

HRESULT ActivateAudioInterfaceAsync(const char16_t* deviceId, const GUID& iid,
                                    const void* activationParams,
                                    IActivateAudioInterfaceCompletionHandler* handler,
                                    IActivateAudioInterfaceAsyncOperation** operation) noexcept
    try {
  if (!operation) return E_POINTER;
  *operation = nullptr;
  if (!deviceId || !handler) return E_POINTER;
  if (activationParams) return E_INVALIDARG;
  std::string device = orvelle::to_utf8(deviceId);
  if (device.empty()) return E_INVALIDARG;
  com_ptr<ActivateOperation> op = orvelle::make<ActivateOperation>();
  com_ptr<IActivateAudioInterfaceCompletionHandler> callee(handler);
  // Everything is captured by value, iid included, since the caller's string and GUID may be gone
  // when the work runs. The handler can run before *operation is set below, so it should use the
  // operation passed to it.
  orvelle::submit_work([op, callee, device = std::move(device), iid] {
    HRESULT result = S_OK;
    com_ptr<IUnknown> activated;
    try {
      com_ptr<IUnknown> client = orvelle::open_alsa_audio_client(device);
      result = client->QueryInterface(iid, activated.put_void());
    } catch (...) {
      // An exception becomes the activation result, so the handler is still called after a failed
      // open.
      result = orvelle::to_hresult();
    }
    op->finish(result, std::move(activated));
    callee->ActivateCompleted(op.get());
  });
  *operation = op.detach();
  return S_OK;
} catch (...) {
  return orvelle::to_hresult();
}
