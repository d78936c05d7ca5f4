// The body of a request or a response.
//
// A response's content holds the body that was received, at most max_response_body bytes (a
// longer body makes every read of the content fail with E_BOUNDS; the status is still
// known). Reads may be repeated and may run on any thread; each gets the whole body.
#pragma once

#include <cstdint>

#include "orvelle/unknown.h"
#include "platform/async.h"

struct IHttpContent : IInspectable {
  static constexpr GUID iid = {
      0x6B14C0D2, 0x8E3A, 0x4F57, {0xB0, 0x29, 0x4C, 0x71, 0x1D, 0xE6, 0x05, 0x93}};

  // Reads the whole body and decodes it from UTF-8 into a new string (invalid sequences
  // become U+FFFD, nothing else is changed or dropped; an empty body gives the empty string).
  // Progress values are the bytes read so far. The operation fails with E_BOUNDS for a body
  // above max_response_body bytes, and with the source's error when reading it fails.
  virtual HRESULT ReadAsStringAsync(
      IAsyncOperationWithProgress<HSTRING, uint64_t>** operation) noexcept = 0;
  // The body's length when it is known without reading (*succeeded true), else *succeeded
  // false and *length 0. A body streamed from an IInputStream has one only when it was made
  // with it.
  virtual HRESULT TryComputeLength(uint64_t* length, bool* succeeded) noexcept = 0;

 protected:
  IHttpContent() = default;
  ~IHttpContent() = default;
};

namespace orvelle::http {

// The most a body read into memory may hold: 16 MiB.
inline constexpr uint64_t max_response_body = 16u << 20;

}  // namespace orvelle::http
