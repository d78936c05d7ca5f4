#pragma once

#include "IKelLock.h"

namespace kel_upload {

// Makes and disposes of locks. A lock made here is disposed of only through DestroyLock of the
// same factory, never with delete. May be called from any thread.
class IKelLockFactory {
 public:
  IKelLockFactory(const IKelLockFactory&) = delete;
  IKelLockFactory& operator=(const IKelLockFactory&) = delete;

  // A new, unlocked lock owned by the caller until it is passed to DestroyLock.
  virtual IKelLock* CreateLock() = 0;
  // Disposes of a lock made by CreateLock; the lock must not be held.
  virtual void DestroyLock(IKelLock* lock) = 0;

  virtual ~IKelLockFactory() = default;

 protected:
  IKelLockFactory() = default;
};

}  // namespace kel_upload
