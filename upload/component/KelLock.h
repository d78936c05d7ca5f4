#pragma once

#include "IKelLock.h"
#include "platform/critical_section.h"

namespace OrvelleKel {

// A lock over one critical section. Recursive: the thread that holds it may take it again and
// releases it as often. Made by KelLockFactory for the engine, and directly by the classes that
// guard their own members.
class KelLock final : public kel_upload::IKelLock {
 public:
  KelLock();
  ~KelLock() override;

  void Lock() override;
  void Unlock() override;

 private:
  CRITICAL_SECTION section_;
};

// Holds a KelLock for the lifetime of a scope.
class KelLockGuard final {
 public:
  explicit KelLockGuard(KelLock& lock) : lock_(lock) { lock_.Lock(); }
  ~KelLockGuard() { lock_.Unlock(); }
  KelLockGuard(const KelLockGuard&) = delete;
  KelLockGuard& operator=(const KelLockGuard&) = delete;

 private:
  KelLock& lock_;
};

}  // namespace OrvelleKel
