// The conversions between the runtime's strings (UTF-16) and the engine's 8-bit strings. The
// engine's texts are UTF-8, so every text that passes both ways comes back unchanged, and two
// different names never reach the storage service as the same bytes.
#pragma once

#include <string>
#include <string_view>

#include "orvelle/hstring.h"
#include "orvelle/winstring.h"

namespace OrvelleKel {

// UTF-16 to UTF-8; surrogate pairs become one four-byte sequence and embedded NULs are kept.
// An unpaired surrogate has no UTF-8 form: it raises hresult_error(E_INVALIDARG) rather than
// being replaced, so that two different texts cannot narrow to the same bytes.
std::string NarrowText(std::u16string_view text);
std::string NarrowText(HSTRING text);

// UTF-8 to a new runtime string. Each maximal invalid UTF-8 sequence becomes U+FFFD.
orvelle::hstring WidenText(std::string_view text);

}  // namespace OrvelleKel
