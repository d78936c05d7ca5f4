#pragma once

#include "IKelLockFactory.h"

namespace OrvelleKel {

// Makes the engine's locks: each a new, unlocked KelLock, disposed of with DestroyLock (null
// is ignored). Stateless; any thread may call it.
class KelLockFactory final : public kel_upload::IKelLockFactory {
 public:
  KelLockFactory() = default;

  kel_upload::IKelLock* CreateLock() override;
  void DestroyLock(kel_upload::IKelLock* lock) override;
};

}  // namespace OrvelleKel
