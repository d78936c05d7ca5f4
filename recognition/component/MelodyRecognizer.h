#pragma once

#include <memory>
#include <mutex>

#include "RecognizerEngineOwner.h"
#include "orvelle/OrvelleMusicRecognition.h"
#include "orvelle/activation.h"
#include "platform/implements.h"

namespace OrvelleMusicRecognition {

// The runtime class "OrvelleMusicRecognition.MelodyRecognizer": one recording of 16-bit PCM
// fed to its own fingerprint engine, and fingerprints of its first 3 to 15 seconds. The
// contract of each method is on __IMelodyRecognizerPublicNonVirtuals.
//
// Threads: every method may be called from any thread, also at the same time. A lock of the
// recognizer's own makes AddPcmData, GetFingerprint (with the reset that ends it), Reset and
// Close one at a time, so a reset never empties the engine's stores under a feed and Close
// never destroys the engine under another call; a call that comes after Close fails with
// RO_E_CLOSED. A fingerprint request holds the lock while it builds the fingerprint, so a feed
// waits for it.
class MelodyRecognizer final
    : public orvelle::implements<MelodyRecognizer, __IMelodyRecognizerPublicNonVirtuals,
                                 IClosable> {
 public:
  static constexpr const char16_t* runtime_class_name =
      RuntimeClass_OrvelleMusicRecognition_MelodyRecognizer;

  // Raises what creating the engine raises.
  MelodyRecognizer();

  HRESULT AddPcmData(uint32_t length, const uint8_t* data) noexcept override;
  HRESULT GetFingerprint(int32_t type, uint32_t* length, uint8_t** data) noexcept override;
  HRESULT Reset() noexcept override;
  // Destroys the engine, once any call in progress has returned; the first call only.
  HRESULT Close() noexcept override;

  // Duration index (0 to 4) of fingerprint type 1 to 5; -1 for any other type.
  static int32_t durationIndexOf(int32_t type) noexcept;

 private:
  FP_Engine& engine();

  std::mutex m_;  // one method at a time; guards owner_ and the engine
  std::unique_ptr<RecognizerEngineOwner> owner_;
};

// "OrvelleMusicRecognition.__MelodyRecognizerActivationFactory": ActivateInstance makes a
// recognizer.
class __MelodyRecognizerActivationFactory final
    : public orvelle::implements<__MelodyRecognizerActivationFactory, IActivationFactory> {
 public:
  static constexpr const char16_t* runtime_class_name =
      u"OrvelleMusicRecognition.__MelodyRecognizerActivationFactory";

  HRESULT ActivateInstance(IInspectable** instance) noexcept override;
};

}  // namespace OrvelleMusicRecognition
