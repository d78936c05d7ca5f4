// The one translation of POSIX errors into HRESULTs.
//
// Each errno value becomes the HRESULT that Windows reports for the same cause, so callers see
// the codes they would see there: a missing file 0x80070002, a missing folder 0x80070003, no
// access E_ACCESSDENIED, too many open files 0x80070004, and so on. An unknown errno becomes
// E_FAIL. Every file operation of the platform reports its failures through these two
// functions, and nowhere else is errno turned into a code.
#pragma once

#include "orvelle/hresult.h"

namespace orvelle {

// Win32 error codes of file operations (the HRESULT is HRESULT_FROM_WIN32 of the code).
constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
constexpr uint32_t ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr uint32_t ERROR_ACCESS_DENIED = 5;
constexpr uint32_t ERROR_WRITE_PROTECT = 19;
constexpr uint32_t ERROR_SHARING_VIOLATION = 32;
constexpr uint32_t ERROR_LOCK_VIOLATION = 33;
constexpr uint32_t ERROR_DEV_NOT_EXIST = 55;
constexpr uint32_t ERROR_FILE_EXISTS = 80;
constexpr uint32_t ERROR_DISK_FULL = 112;
constexpr uint32_t ERROR_DIR_NOT_EMPTY = 145;
constexpr uint32_t ERROR_FILENAME_EXCED_RANGE = 206;
constexpr uint32_t ERROR_FILE_TOO_LARGE = 223;
constexpr uint32_t ERROR_OPLOCK_HANDLE_CLOSED = 803;
constexpr uint32_t ERROR_IO_DEVICE = 1117;
constexpr uint32_t ERROR_TIMEOUT = 1460;
constexpr uint32_t ERROR_CANT_RESOLVE_FILENAME = 1921;

// The HRESULT for `error_number` (an errno value). `path`, when given, is the path whose
// opening failed; it is needed only to tell a missing file (ENOENT, parent folder present)
// from a missing folder (ENOENT with the parent folder absent, or ENOTDIR). ESTALE, a handle
// whose file went away underneath it, becomes ERROR_OPLOCK_HANDLE_CLOSED: the file must be
// opened again by its path.
HRESULT hresult_from_errno(int error_number, const char* path = nullptr) noexcept;

// Raises hresult_from_errno(error_number, path) as an hresult_error.
[[noreturn]] void throw_posix_error(int error_number, const char* path = nullptr);

}  // namespace orvelle
