/*
 * Adapts a fingerprint engine to HRESULT methods. AddPcmData feeds samples to the engine, and
 * GetFingerprint copies a result out and then resets it for the next recording. These methods take
 * m_ before calling engine(), and their catch blocks turn exceptions into HRESULTs, so none
 * crosses the interface.
 */
#include "MelodyRecognizer.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "orvelle/memory.h"

namespace OrvelleMusicRecognition {

namespace {

struct free_deleter {
  void operator()(uint8_t* p) const noexcept { std::free(p); }
};

}  // namespace

MelodyRecognizer::MelodyRecognizer() : owner_(std::make_unique<RecognizerEngineOwner>()) {}

int32_t MelodyRecognizer::durationIndexOf(int32_t type) noexcept {
  // Type 3 gives index 2; 0 and 6 both give -1.
  return type >= 1 && type <= 5 ? type - 1 : -1;
}

// m_ is held.
FP_Engine& MelodyRecognizer::engine() {
  // Must come before the dereference, because Close leaves owner_ null.
  check_closed();
  return owner_->engine();
}

HRESULT MelodyRecognizer::AddPcmData(uint32_t length, const uint8_t* data) noexcept try {
  const std::lock_guard<std::mutex> hold(m_);
  FP_Engine& e = engine();
  // A null pointer is accepted when length is 0.
  if (length != 0 && data == nullptr) throw std::invalid_argument("data");
  // The engine reads the bytes as unaligned little-endian samples.
  e.feedPCM(reinterpret_cast<const int16_t*>(data), length);
  return S_OK;
} catch (...) {
  return orvelle::to_hresult();
}

HRESULT MelodyRecognizer::GetFingerprint(int32_t type, uint32_t* length, uint8_t** data) noexcept
    try {
  const std::lock_guard<std::mutex> hold(m_);
  FP_Engine& e = engine();
  if (length == nullptr || data == nullptr) throw std::invalid_argument("fingerprint");
  *length = 0;
  *data = nullptr;

  std::unique_ptr<uint8_t, free_deleter> bytes;
  uint32_t size = 0;
  const int32_t index = durationIndexOf(type);
  // An unknown type skips the engine call but still resets the recording and returns S_OK with
  // length 0 and null data.
  if (index >= 0) {
    const FP_Buffer built = e.getFingerprint(index);
    bytes.reset(built.data);
    size = bytes ? built.size : 0;
  }

  uint8_t* out = nullptr;
  if (size != 0) {
    out = static_cast<uint8_t*>(CoTaskMemAlloc(size));
    // Thrown before the reset, so the recording is kept and the outputs stay 0 and null; `bytes`
    // frees the engine's buffer.
    if (out == nullptr) throw std::bad_alloc();
    std::memcpy(out, bytes.get(), size);
  }
  bytes.reset();

  // Every request ends the recording, whatever it yielded.
  e.reset();
  *length = size;
  *data = out;
  return S_OK;
} catch (...) {
  return orvelle::to_hresult();
}

HRESULT MelodyRecognizer::Reset() noexcept try {
  const std::lock_guard<std::mutex> hold(m_);
  engine().reset();
  return S_OK;
} catch (...) {
  return orvelle::to_hresult();
}

HRESULT MelodyRecognizer::Close() noexcept {
  const std::lock_guard<std::mutex> hold(m_);
  if (!begin_close()) return S_OK;
  owner_.reset();
  return S_OK;
}

HRESULT __MelodyRecognizerActivationFactory::ActivateInstance(IInspectable** instance) noexcept
    try {
  if (instance == nullptr) throw std::invalid_argument("instance");
  *instance = nullptr;
  orvelle::com_ptr<__IMelodyRecognizerPublicNonVirtuals> made = orvelle::make<MelodyRecognizer>();
  *instance = made.detach();
  return S_OK;
} catch (...) {
  return orvelle::to_hresult();
}

}  // namespace OrvelleMusicRecognition
