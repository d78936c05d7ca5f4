#pragma once

#include "Mutex_Base.h"
#include "platform/wait_handle.h"

// Mutex_Base over one unnamed platform mutex object (CreateMutexExW), the fingerprint engine's
// lock inside the component. The constructor raises hresult_error (the converted last error)
// when the mutex cannot be created. lock() waits without time limit; a wait that fails (which
// only a destroyed mutex can cause) raises hresult_error instead of returning unowned.
class Mutex_Windows final : public Mutex_Base {
 public:
  Mutex_Windows();
  ~Mutex_Windows() override;

  void lock() override;
  void unlock() override;

 private:
  HANDLE mutex_;
};
