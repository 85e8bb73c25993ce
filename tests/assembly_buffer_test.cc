// Assembly buffers: zero-filled and exactly as large as asked, whether they
// are small, span a few pages, or are large enough for huge pages and for
// their first touch to be shared out over threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>

#include "transfer/assembly_buffer.h"

namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;

class assembly_buffer_sizes : public testing::TestWithParam<std::size_t> {};

TEST_P(assembly_buffer_sizes, zero_filled_and_writable_to_the_last_byte) {
  const std::size_t size = GetParam();
  assembly_buffer buffer = allocate_assembly_buffer(size);
  ASSERT_NE(buffer, nullptr);
  std::byte* const begin = buffer.get();
  EXPECT_TRUE(std::all_of(begin, begin + size, [](std::byte b) { return b == std::byte{0}; }));
  if (size > 0) {
    begin[0] = std::byte{1};
    begin[size - 1] = std::byte{2};
    EXPECT_EQ(begin[size - 1], std::byte{2});
  }
}

INSTANTIATE_TEST_SUITE_P(, assembly_buffer_sizes,
                         testing::Values(std::size_t{0}, std::size_t{1}, std::size_t{4097},
                                         4 * MiB - 1, 8 * MiB, 8 * MiB + 4095, 33 * MiB + 7));

}  // namespace
