/*
 * Pairs new with delete; deleting through the interface works because its destructor is virtual.
 */
#include "KelLockFactory.h"

#include "KelLock.h"

namespace OrvelleKel {

kel_upload::IKelLock* KelLockFactory::CreateLock() {
  return new KelLock();
}

void KelLockFactory::DestroyLock(kel_upload::IKelLock* lock) {
  delete lock;
}

}  // namespace OrvelleKel
