// Critical sections: recursive locks in caller-provided storage.
//
// InitializeCriticalSection before first use, DeleteCriticalSection once at the end (not
// while held). A thread may enter a section it holds again and must leave it as many times.
// Leaving a section the thread does not hold is ignored.
#pragma once

#include "orvelle/export.h"
#include "orvelle/winstring.h"

struct CRITICAL_SECTION {
  alignas(16) unsigned char opaque[64];
};

ORVELLE_API void InitializeCriticalSection(CRITICAL_SECTION* section);
ORVELLE_API void DeleteCriticalSection(CRITICAL_SECTION* section);
ORVELLE_API void EnterCriticalSection(CRITICAL_SECTION* section);
// Nonzero when the section was entered without waiting.
ORVELLE_API BOOL TryEnterCriticalSection(CRITICAL_SECTION* section);
ORVELLE_API void LeaveCriticalSection(CRITICAL_SECTION* section);
