// Debugger output. Silent by default; with the environment variable ORVELLE_DEBUG_OUTPUT=1
// (read once, at the first output) each text goes to standard error as UTF-8 in a single
// write, as one line: a text that does not end in a line end gets one. An installed sink
// receives every text instead, as UTF-8 and as it was given.
#pragma once

#ifdef __cplusplus
#include <cstdint>
#else
#include <stdint.h>
#include <uchar.h>
#endif

#include "orvelle/export.h"

// 8-bit text, passed on byte for byte. Null is ignored.
ORVELLE_API void OutputDebugStringA(const char* text);
// NUL-terminated UTF-16 text, converted to UTF-8 (unpaired surrogates become U+FFFD).
ORVELLE_API void OutputDebugStringW(const char16_t* text);

// Receives one text per output call, on the calling thread. Calls are serialized; a sink must
// not write debug output itself.
typedef void (*OrvelleDebugOutputSink)(void* context, const char* utf8, uint32_t length);
// Installs `sink` (null restores the default behaviour). Returns once no call of the previous
// sink is still running.
ORVELLE_API void OrvelleSetDebugOutputSink(OrvelleDebugOutputSink sink, void* context);
