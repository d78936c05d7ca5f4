#pragma once

#include <cstdint>

// Bytes handed out by the engine. A non-empty buffer is allocated with malloc and belongs to the
// caller, who releases it with free(). The empty buffer is {nullptr, 0}.
struct FP_Buffer {
  uint8_t* data;
  uint32_t size;
};
