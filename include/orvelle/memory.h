// The task allocator: memory that crosses the component boundary (arrays returned to the
// application, GetIids arrays) is allocated with CoTaskMemAlloc and freed by the receiver
// with CoTaskMemFree.
#pragma once

#ifdef __cplusplus
#include <cstddef>
#else
#include <stddef.h>
#endif

#include "orvelle/export.h"

// Returns a block of at least `size` bytes (a unique non-null block for 0), or null when
// memory runs out.
ORVELLE_API void* CoTaskMemAlloc(size_t size);
// Frees a block from CoTaskMemAlloc; null is ignored.
ORVELLE_API void CoTaskMemFree(void* block);
