/*
 * Ties a critical section's lifetime to the object, which no thread may still hold when it is
 * destroyed.
 */
#include "KelLock.h"

namespace OrvelleKel {

KelLock::KelLock() {
  InitializeCriticalSection(&section_);
}

KelLock::~KelLock() {
  DeleteCriticalSection(&section_);
}

void KelLock::Lock() {
  EnterCriticalSection(&section_);
}

void KelLock::Unlock() {
  LeaveCriticalSection(&section_);
}

}  // namespace OrvelleKel
