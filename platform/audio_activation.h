// Asynchronous activation of an audio interface on a capture device.
//
//   ActivateAudioInterfaceAsync(id, IAudioClient2::iid, nullptr, handler, op.put());
//
// The device is opened on a pool thread; then the handler's ActivateCompleted runs exactly
// once, on that thread (never on the caller's), and reads the outcome from the operation with
// GetActivateResult. The handler and the operation are AddRef'd until the call has run.
#pragma once

#include <cstdint>

#include "orvelle/export.h"
#include "orvelle/unknown.h"

struct IActivateAudioInterfaceAsyncOperation : IUnknown {
  // {06D8AC36-77D4-412F-AE3A-AB5B834904E0}
  static constexpr GUID iid = {
      0x06D8AC36, 0x77D4, 0x412F, {0xAE, 0x3A, 0xAB, 0x5B, 0x83, 0x49, 0x04, 0xE0}};

  // Slot 3. Once the activation has ended: *activateResult is its HRESULT and
  // *activatedInterface the activated object (AddRef'd; the caller releases it), or null when
  // the activation failed. The call itself gives S_OK, E_POINTER for a null pointer and
  // E_ILLEGAL_METHOD_CALL before the activation has ended.
  virtual HRESULT GetActivateResult(HRESULT* activateResult,
                                    IUnknown** activatedInterface) noexcept = 0;

 protected:
  IActivateAudioInterfaceAsyncOperation() = default;
  ~IActivateAudioInterfaceAsyncOperation() = default;
};

struct IActivateAudioInterfaceCompletionHandler : IUnknown {
  // {74422E39-AF79-44A2-BCBF-C7904BABAE5C}
  static constexpr GUID iid = {
      0x74422E39, 0xAF79, 0x44A2, {0xBC, 0xBF, 0xC7, 0x90, 0x4B, 0xAB, 0xAE, 0x5C}};

  // Slot 3. Called once when the activation has ended, on a platform thread. Its result is
  // ignored.
  virtual HRESULT ActivateCompleted(IActivateAudioInterfaceAsyncOperation* operation) noexcept = 0;

 protected:
  IActivateAudioInterfaceCompletionHandler() = default;
  ~IActivateAudioInterfaceCompletionHandler() = default;
};

// Starts activating interface `iid` (IAudioClient2) on the capture device `deviceId` (an id from
// MediaDevice::GetDefaultAudioCaptureId). `activationParams` must be null: no parameters are
// supported. On S_OK *operation holds the operation (AddRef'd) and `handler` will be called
// exactly once; its activation result is E_ACCESSDENIED when the device refuses access,
// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when there is no such device, E_NOINTERFACE for an
// interface the device object does not offer. A failing return (E_POINTER, E_INVALIDARG,
// E_OUTOFMEMORY) stores null and never calls the handler.
ORVELLE_API HRESULT
ActivateAudioInterfaceAsync(const char16_t* deviceId, const GUID& iid, const void* activationParams,
                            IActivateAudioInterfaceCompletionHandler* handler,
                            IActivateAudioInterfaceAsyncOperation** operation) noexcept;
