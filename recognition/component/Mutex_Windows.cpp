/*
 * Wraps one kernel mutex handle that lives exactly as long as the object. The mutex starts unowned
 * because the creation flags are 0, so the first lock() acquires it.
 */
#include "Mutex_Windows.h"

#include "orvelle/hresult.h"

Mutex_Windows::Mutex_Windows()
    : mutex_(CreateMutexExW(nullptr, nullptr, 0, SYNCHRONIZE | MUTEX_MODIFY_STATE)) {
  if (mutex_ == nullptr) orvelle::throw_hresult(HRESULT_FROM_WIN32(GetLastError()));
}

Mutex_Windows::~Mutex_Windows() {
  CloseHandle(mutex_);
}

void Mutex_Windows::lock() {
  if (WaitForSingleObjectEx(mutex_, INFINITE, false) != WAIT_OBJECT_0)
    orvelle::throw_hresult(HRESULT_FROM_WIN32(GetLastError()));
}

void Mutex_Windows::unlock() {
  ReleaseMutex(mutex_);
}
