#pragma once

#include "orvelle/OrvelleKel.h"
#include "orvelle/activation.h"
#include "platform/implements.h"

namespace OrvelleKel {

// "OrvelleKel.__KelFileUploadTaskActivationFactory": makes KelFileUploadTask objects through
// __IKelFileUploadTaskFactory::CreateInstance; ActivateInstance fails with E_NOTIMPL, since an
// upload needs its file and texts.
class __KelFileUploadTaskActivationFactory final
    : public orvelle::implements<__KelFileUploadTaskActivationFactory, IActivationFactory,
                                 __IKelFileUploadTaskFactory> {
 public:
  static constexpr const char16_t* runtime_class_name =
      u"OrvelleKel.__KelFileUploadTaskActivationFactory";

  HRESULT ActivateInstance(IInspectable** instance) noexcept override;
  // E_POINTER for a null `result`; E_INVALIDARG for a text holding an unpaired surrogate.
  HRESULT CreateInstance(HSTRING path, KelUploadRecord record, IKelUploadProgressCallback* callback,
                         __IKelFileUploadTaskPublicNonVirtuals** result) noexcept override;
};

}  // namespace OrvelleKel
