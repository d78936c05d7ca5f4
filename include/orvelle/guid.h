// GUID with the standard 16-byte layout, and how a type names its interface identifier.
//
// Every interface declares `static constexpr GUID iid`; `guid_of<T>()` reads it through the
// `interface_id<T>` trait, which generic interfaces specialize. A generic interface's
// identifier is derived from its own base identifier and the identifiers of its type arguments
// (`derive_guid`), so IAsyncOperation<uint32_t> and IAsyncOperation<HSTRING> differ.
//
// From C only the struct is declared; interface identifiers are the IID_ constants of the
// headers that declare the interfaces.
#pragma once

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#else
#include <stdint.h>
#endif

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
typedef struct GUID GUID;
typedef GUID IID;

#ifdef __cplusplus
using REFIID = const GUID&;

static_assert(sizeof(GUID) == 16, "GUID must keep the standard layout");

constexpr bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}
#if __cplusplus < 202002L  // C++20 derives it from ==
constexpr bool operator!=(const GUID& a, const GUID& b) {
  return !(a == b);
}
#endif

namespace orvelle {

// Interface identifier of T: T::iid unless specialized.
template <class T>
struct interface_id {
  static constexpr GUID value = T::iid;
};

template <class T>
constexpr GUID guid_of() {
  return interface_id<T>::value;
}

namespace detail {
constexpr uint64_t fnv_step(uint64_t h, uint8_t byte) {
  return (h ^ byte) * 0x100000001B3ull;
}
constexpr uint64_t fnv_guid(uint64_t h, const GUID& g) {
  for (int i = 0; i < 4; ++i) h = fnv_step(h, static_cast<uint8_t>(g.Data1 >> (8 * i)));
  for (int i = 0; i < 2; ++i) h = fnv_step(h, static_cast<uint8_t>(g.Data2 >> (8 * i)));
  for (int i = 0; i < 2; ++i) h = fnv_step(h, static_cast<uint8_t>(g.Data3 >> (8 * i)));
  for (int i = 0; i < 8; ++i) h = fnv_step(h, g.Data4[i]);
  return h;
}
}  // namespace detail

// Deterministic identifier for a generic interface instance: a hash of the generic's base
// identifier and the identifiers of its arguments, marked as a name-based (version 5) GUID.
constexpr GUID derive_guid(const GUID& base, std::initializer_list<GUID> args) {
  uint64_t lo = 0xCBF29CE484222325ull, hi = 0x84222325CBF29CE4ull;
  lo = detail::fnv_guid(lo, base);
  hi = detail::fnv_guid(hi, base);
  for (const GUID& a : args) {
    lo = detail::fnv_guid(lo, a);
    hi = detail::fnv_guid(detail::fnv_step(hi, 0x5A), a);
  }
  GUID g{};
  g.Data1 = static_cast<uint32_t>(hi >> 32);
  g.Data2 = static_cast<uint16_t>(hi >> 16);
  g.Data3 = static_cast<uint16_t>((hi & 0x0FFF) | 0x5000);
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<uint8_t>(lo >> (8 * i));
  g.Data4[0] = static_cast<uint8_t>((g.Data4[0] & 0x3F) | 0x80);
  return g;
}

// Identifier used for a type argument of a generic interface. Interface pointers use the
// interface's identifier, HSTRING and the integer types fixed ones; a struct argument (for
// example a progress record) gets one by declaring `static constexpr GUID iid` or by
// specializing this trait.
template <class T>
struct type_guid {
  static constexpr GUID value = T::iid;
};
template <class I>
struct type_guid<I*> {
  static constexpr GUID value = guid_of<I>();
};
#define ORVELLE_TYPE_GUID(type, d1, d2, d3, a, b, c, d, e, f, g, h)       \
  template <>                                                             \
  struct type_guid<type> {                                                \
    static constexpr GUID value = {d1, d2, d3, {a, b, c, d, e, f, g, h}}; \
  }
ORVELLE_TYPE_GUID(bool, 0x0B0E5E31, 0x0001, 0x5000, 0x80, 0, 0, 0, 0, 0, 0, 0x01);
ORVELLE_TYPE_GUID(uint8_t, 0x0B0E5E31, 0x0001, 0x5000, 0x80, 0, 0, 0, 0, 0, 0, 0x02);
ORVELLE_TYPE_GUID(int16_t, 0x0B0E5E31, 0x0001, 0x5000, 0x80, 0, 0, 0, 0, 0, 0, 0x03);
ORVELLE_TYPE_GUID(uint16_t, 0x0B0E5E31, 0x0001, 0x5000, 0x80, 0, 0, 0, 0, 0, 0, 0x04);
ORVELLE_TYPE_GUID(int32_t, 0x0B0E5E31, 0x0001, 0x5000, 0x80, 0, 0, 0, 0, 0, 0, 0x05);
ORVELLE_TYPE_GUID(uint32_t, 0x0B0E5E31, 0x0001, 0x5000, 0x80, 0, 0, 0, 0, 0, 0, 0x06);
ORVELLE_TYPE_GUID(int64_t, 0x0B0E5E31, 0x0001, 0x5000, 0x80, 0, 0, 0, 0, 0, 0, 0x07);
ORVELLE_TYPE_GUID(uint64_t, 0x0B0E5E31, 0x0001, 0x5000, 0x80, 0, 0, 0, 0, 0, 0, 0x08);
ORVELLE_TYPE_GUID(float, 0x0B0E5E31, 0x0001, 0x5000, 0x80, 0, 0, 0, 0, 0, 0, 0x09);
ORVELLE_TYPE_GUID(double, 0x0B0E5E31, 0x0001, 0x5000, 0x80, 0, 0, 0, 0, 0, 0, 0x0A);
#undef ORVELLE_TYPE_GUID

}  // namespace orvelle
#endif  // __cplusplus
