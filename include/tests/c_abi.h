// What c_abi.c, written in C against the public headers, does through the libraries' vtables,
// for c_abi_test.cpp to compare with the C++ declarations and the C++ path.
#pragma once

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#else
#include <stddef.h>
#include <stdint.h>
#include <uchar.h>
#endif

#include "orvelle/guid.h"
#include "orvelle/hresult.h"
#include "orvelle/unknown.h"

#ifdef __cplusplus
extern "C" {
#endif

// The interface identifiers of the C declarations, in the order of c_abi_test.cpp's table.
extern const GUID* const c_abi_iids[];
extern const size_t c_abi_iid_count;
// The HRESULT and status constants of the C declarations, likewise.
extern const int32_t c_abi_constants[];
extern const size_t c_abi_constant_count;

// The fingerprint of `length` bytes of PCM through a recognizer activated from C: on success
// *data (CoTaskMemAlloc'd) and *data_length, and the recognizer's class name as UTF-16 in
// `name` (at most 63 units, NUL-terminated).
HRESULT c_abi_fingerprint(const uint8_t* pcm, uint32_t length, int32_t type, uint8_t** data,
                          uint32_t* data_length, char16_t name[64]);

// An upload of the file at `path` (UTF-16) made from C, cancelled before it runs: the status
// its Upload returns. E_UNEXPECTED when its failure interface then tells of a failure.
HRESULT c_abi_cancelled_upload(const char16_t* path, uint32_t path_length, int32_t* status);

// A capturer made from C with a capture sink written in C: the sink's reference count while
// the capturer is open and after its Close, and the sink's QueryInterface answers for
// IMelodyCaptureSink and IClosable as seen through the capturer's side (S_OK, E_NOINTERFACE).
HRESULT c_abi_capturer_sink(uint32_t* refs_open, uint32_t* refs_closed);

#ifdef __cplusplus
}
#endif
