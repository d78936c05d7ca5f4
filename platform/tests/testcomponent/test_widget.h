// Interfaces of the test component "OrvelleTest.Widget", as an application sees them.
#pragma once

#include <cstdint>

#include "orvelle/unknown.h"

struct IWidget : IInspectable {
  static constexpr GUID iid = {
      0x6B1F3C2A, 0x41D7, 0x4E0B, {0x9A, 0x61, 0x2C, 0x5E, 0x7D, 0x10, 0x44, 0x01}};
  virtual HRESULT Add(int32_t a, int32_t b, int32_t* sum) noexcept = 0;  // slot 6
  // Throws inside the method: 0 hresult_error(E_ACCESSDENIED), 1 std::bad_alloc,
  // 2 std::invalid_argument, 3 std::runtime_error, 4 an int; any other value succeeds.
  virtual HRESULT Fail(int32_t kind) noexcept = 0;
  virtual HRESULT get_Name(HSTRING* name) noexcept = 0;
  // Returns the bytes reversed, in a CoTaskMemAlloc'd array (null and 0 when empty).
  virtual HRESULT Reverse(uint32_t length, const uint8_t* data, uint32_t* resultLength,
                          uint8_t** result) noexcept = 0;

 protected:
  ~IWidget() = default;
};

struct IWidgetFactory : IInspectable {
  static constexpr GUID iid = {
      0x6B1F3C2A, 0x41D7, 0x4E0B, {0x9A, 0x61, 0x2C, 0x5E, 0x7D, 0x10, 0x44, 0x02}};
  virtual HRESULT CreateNamed(HSTRING name, IWidget** widget) noexcept = 0;

 protected:
  ~IWidgetFactory() = default;
};
