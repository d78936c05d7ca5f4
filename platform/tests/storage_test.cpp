// Buffers, files and the readers and writers over them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/buffer.h"

using orvelle::com_ptr;
using orvelle::make;

namespace {

TEST(ByteBufferTest, CapacityLengthAndBytes) {
  com_ptr<orvelle::ByteBuffer> buffer = make<orvelle::ByteBuffer>(16u);
  com_ptr<IBuffer> ibuffer = buffer;
  EXPECT_EQ(orvelle::buffer_capacity(ibuffer.get()), 16u);
  EXPECT_EQ(orvelle::buffer_length(ibuffer.get()), 0u);
  EXPECT_EQ(ibuffer->put_Length(17), E_INVALIDARG);
  EXPECT_EQ(ibuffer->put_Length(16), S_OK);
  EXPECT_EQ(orvelle::buffer_length(ibuffer.get()), 16u);

  uint8_t* bytes = orvelle::buffer_bytes(ibuffer.get());
  EXPECT_EQ(bytes, buffer->data());
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 16), std::vector<uint8_t>(16, 0));

  com_ptr<IBuffer> adopted = make<orvelle::ByteBuffer>(std::vector<uint8_t>{1, 2, 3});
  EXPECT_EQ(orvelle::buffer_capacity(adopted.get()), 3u);
  EXPECT_EQ(orvelle::buffer_length(adopted.get()), 3u);
  EXPECT_EQ(std::memcmp(orvelle::buffer_bytes(adopted.get()), "\1\2\3", 3), 0);
}

}  // namespace
