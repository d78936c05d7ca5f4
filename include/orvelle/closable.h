// IClosable: explicit release of what an object holds.
#pragma once

#include "orvelle/unknown.h"

#ifndef __cplusplus
ORVELLE_C_INTERFACE(IClosable);
struct IClosableVtbl {
  ORVELLE_C_IINSPECTABLE_SLOTS(IClosable);
  HRESULT (*Close)(IClosable* This);
};
static const GUID IID_IClosable = {
    0x30D5A829, 0x7FA4, 0x4026, {0x83, 0xBB, 0xD7, 0x5B, 0xAE, 0x4E, 0xA9, 0x9E}};

#else  // C++

struct IClosable : IInspectable {
  static constexpr GUID iid = {
      0x30D5A829, 0x7FA4, 0x4026, {0x83, 0xBB, 0xD7, 0x5B, 0xAE, 0x4E, 0xA9, 0x9E}};

  // Releases the object's resources. The first call does the work; later calls succeed and do
  // nothing. Afterwards the object's other methods fail with RO_E_CLOSED.
  virtual HRESULT Close() noexcept = 0;

 protected:
  IClosable() = default;
  ~IClosable() = default;
};

#endif  // __cplusplus
