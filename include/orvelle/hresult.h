// HRESULT values and the two directions of error translation.
//
// An HRESULT is a signed 32-bit status: negative is failure, zero or positive success. The
// values below carry their usual numbers so that callers on either side of the component
// boundary can compare them directly.
//
// Inside our code a failing call is raised as `hresult_error` through `check_hresult`; at every
// binary-interface method boundary `to_hresult()` turns whatever was thrown back into one
// HRESULT. Both directions live here so there is exactly one classifier.
//
// From C the same values are macros, SUCCEEDED and FAILED too; the C++ error translation is C++
// only.
#pragma once

#ifndef __cplusplus
#include <stdint.h>

typedef int32_t HRESULT;

#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#define E_NOTIMPL ((HRESULT)0x80004001)
#define E_NOINTERFACE ((HRESULT)0x80004002)
#define E_POINTER ((HRESULT)0x80004003)
#define E_ABORT ((HRESULT)0x80004004)
#define E_FAIL ((HRESULT)0x80004005)
#define E_UNEXPECTED ((HRESULT)0x8000FFFF)
#define E_ILLEGAL_STATE_CHANGE ((HRESULT)0x8000000D)
#define E_ILLEGAL_METHOD_CALL ((HRESULT)0x8000000E)
#define RO_E_CLOSED ((HRESULT)0x80000013)
#define E_ACCESSDENIED ((HRESULT)0x80070005)
#define E_OUTOFMEMORY ((HRESULT)0x8007000E)
#define E_INVALIDARG ((HRESULT)0x80070057)
#define CLASS_E_CLASSNOTAVAILABLE ((HRESULT)0x80040111)
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154)

#define ERROR_SUCCESS 0u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_NOT_SUPPORTED 50u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_NOT_OWNER 288u
#define ERROR_CANCELLED 1223u

#define SUCCEEDED(hr) ((HRESULT)(hr) >= 0)
#define FAILED(hr) ((HRESULT)(hr) < 0)
#define HRESULT_FROM_WIN32(code)                              \
  ((int32_t)(uint32_t)(code) <= 0 ? (HRESULT)(uint32_t)(code) \
                                  : (HRESULT)(((uint32_t)(code)&0x0000FFFFu) | 0x80070000u))

#else  // C++

#include <cstdint>
#include <cstdio>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

using HRESULT = int32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFF);
constexpr HRESULT E_ILLEGAL_STATE_CHANGE = static_cast<HRESULT>(0x8000000D);
constexpr HRESULT E_ILLEGAL_METHOD_CALL = static_cast<HRESULT>(0x8000000E);
constexpr HRESULT RO_E_CLOSED = static_cast<HRESULT>(0x80000013);
constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);

// Win32 error codes that the platform itself reports (GetLastError, HRESULT_FROM_WIN32).
constexpr uint32_t ERROR_SUCCESS = 0;
constexpr uint32_t ERROR_INVALID_HANDLE = 6;
constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr uint32_t ERROR_NOT_SUPPORTED = 50;
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t ERROR_NOT_OWNER = 288;
constexpr uint32_t ERROR_CANCELLED = 1223;

constexpr bool SUCCEEDED(HRESULT hr) {
  return hr >= 0;
}
constexpr bool FAILED(HRESULT hr) {
  return hr < 0;
}

// A Win32 error code as an HRESULT: codes of 0 or less (read as signed) pass unchanged, the
// others become 0x80070000 | (code & 0xFFFF).
constexpr HRESULT HRESULT_FROM_WIN32(uint32_t code) {
  return static_cast<int32_t>(code) <= 0 ? static_cast<HRESULT>(code)
                                         : static_cast<HRESULT>((code & 0x0000FFFFu) | 0x80070000u);
}

namespace orvelle {

// An exception carrying a failing HRESULT. A success code given to the constructor would turn
// a failure into a success at the boundary, so it is stored as E_FAIL instead.
class hresult_error : public std::exception {
 public:
  explicit hresult_error(HRESULT code) noexcept : code_(FAILED(code) ? code : E_FAIL) {
    std::snprintf(text_, sizeof text_, "HRESULT 0x%08X", static_cast<unsigned>(code_));
  }
  HRESULT code() const noexcept { return code_; }
  const char* what() const noexcept override { return text_; }

 private:
  HRESULT code_;
  char text_[24];
};

// The platform's cancellation error: raised by a blocking `get` on a cancelled operation.
constexpr HRESULT E_CANCELLED = HRESULT_FROM_WIN32(ERROR_CANCELLED);

class hresult_canceled final : public hresult_error {
 public:
  hresult_canceled() noexcept : hresult_error(E_CANCELLED) {}
};

// Raises `code` as an hresult_error (hresult_canceled for the cancellation error).
[[noreturn]] inline void throw_hresult(HRESULT code) {
  if (code == E_CANCELLED) throw hresult_canceled();
  throw hresult_error(code);
}

// The one way a failing HRESULT becomes an exception; success codes pass through.
inline HRESULT check_hresult(HRESULT code) {
  if (FAILED(code)) throw_hresult(code);
  return code;
}

// The one classifier: call only inside a catch block. hresult_error gives its code,
// std::bad_alloc E_OUTOFMEMORY, std::invalid_argument E_INVALIDARG, anything else E_FAIL.
inline HRESULT to_hresult() noexcept {
  try {
    throw;
  } catch (const hresult_error& e) {
    return e.code();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const std::invalid_argument&) {
    return E_INVALIDARG;
  } catch (...) {
    return E_FAIL;
  }
}

}  // namespace orvelle

#endif  // __cplusplus
