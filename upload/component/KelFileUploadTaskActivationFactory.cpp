/*
 * Creates upload objects for callers across the runtime's binary interface, turning every error
 * raised during construction into an HRESULT.
 */
#include "KelFileUploadTaskActivationFactory.h"

#include "KelFileUploadTask.h"

namespace OrvelleKel {

HRESULT __KelFileUploadTaskActivationFactory::ActivateInstance(IInspectable** instance) noexcept {
  if (instance != nullptr) *instance = nullptr;
  return E_NOTIMPL;
}

HRESULT __KelFileUploadTaskActivationFactory::CreateInstance(
    HSTRING path, KelUploadRecord record, IKelUploadProgressCallback* callback,
    __IKelFileUploadTaskPublicNonVirtuals** result) noexcept try {
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  // `*result` is already null here, so a failed construction leaves null; on success detach passes
  // the reference to the caller.
  orvelle::com_ptr<KelFileUploadTask> task =
      orvelle::make<KelFileUploadTask>(path, record, callback);
  *result = static_cast<__IKelFileUploadTaskPublicNonVirtuals*>(task.detach());
  return S_OK;
} catch (...) {
  return orvelle::to_hresult();
}

}  // namespace OrvelleKel
