// Waitable kernel-style objects: unnamed events and mutexes behind HANDLEs, and the waits on
// them.
//
// A handle is valid from its creation until CloseHandle, which succeeds exactly once. Handle
// values are never reused, so a closed handle stays invalid: using or waiting on it fails with
// ERROR_INVALID_HANDLE (WAIT_FAILED for a wait) and never reaches another object. A wait in
// progress when one of its handles is closed ends with WAIT_FAILED.
//
// Failing calls set the thread's last error (GetLastError). Waits are never alertable (the
// flag is accepted and ignored). A wait on a pool worker marks the worker as blocked
// (platform/thread_pool.h).
#pragma once

#include <cstdint>

#include "orvelle/export.h"
#include "orvelle/winstring.h"

using HANDLE = void*;
using DWORD = uint32_t;

constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED = 0x80;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

constexpr DWORD CREATE_EVENT_MANUAL_RESET = 0x1;
constexpr DWORD CREATE_EVENT_INITIAL_SET = 0x2;
constexpr DWORD CREATE_MUTEX_INITIAL_OWNER = 0x1;
constexpr DWORD SYNCHRONIZE = 0x00100000;
constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
constexpr DWORD EVENT_ALL_ACCESS = 0x1F0003;
constexpr DWORD MUTEX_MODIFY_STATE = 0x0001;
constexpr DWORD MUTEX_ALL_ACCESS = 0x1F0001;

ORVELLE_API DWORD GetLastError();
ORVELLE_API void SetLastError(DWORD code);

// A new unsignalled (or, with CREATE_EVENT_INITIAL_SET, signalled) event; auto-reset unless
// CREATE_EVENT_MANUAL_RESET. Security attributes and access rights are accepted and ignored.
// Named events are not supported: a non-null name gives null with ERROR_NOT_SUPPORTED.
ORVELLE_API HANDLE CreateEventExW(void* attributes, const char16_t* name, DWORD flags,
                                  DWORD desiredAccess);
// Signals the event. A manual-reset event stays signalled until ResetEvent and releases every
// waiter; an auto-reset event releases one waiter (or the next wait) and resets.
ORVELLE_API BOOL SetEvent(HANDLE event);
ORVELLE_API BOOL ResetEvent(HANDLE event);

// A new unnamed mutex, owned by the calling thread with CREATE_MUTEX_INITIAL_OWNER. Ownership
// is recursive; a successful wait acquires it. Named mutexes are not supported.
ORVELLE_API HANDLE CreateMutexExW(void* attributes, const char16_t* name, DWORD flags,
                                  DWORD desiredAccess);
// Releases one level of ownership; fails with ERROR_NOT_OWNER when the caller does not own it.
ORVELLE_API BOOL ReleaseMutex(HANDLE mutex);

ORVELLE_API BOOL CloseHandle(HANDLE object);

// Waits up to `milliseconds` (INFINITE: no limit; 0: just test) for the object. Returns
// WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED.
ORVELLE_API DWORD WaitForSingleObjectEx(HANDLE object, DWORD milliseconds, BOOL alertable);
// Waits for any one (waitAll false: returns WAIT_OBJECT_0 + the lowest signalled index) or all
// (waitAll true: acquired together, returns WAIT_OBJECT_0) of `count` objects, 1 to
// MAXIMUM_WAIT_OBJECTS. WAIT_FAILED with ERROR_INVALID_PARAMETER for a bad count or array, or
// a handle listed twice in a wait for all.
ORVELLE_API DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL waitAll,
                                           DWORD milliseconds, BOOL alertable);
