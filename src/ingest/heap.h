#pragma once

#include <cstdlib>
#include <memory>

// Blocks from malloc/calloc, owned by a std::unique_ptr that frees them. calloc
// is used for zero-filled buffers: large ones come as fresh zero pages, which
// cost no resident memory until they are written.
struct free_deleter {
  void operator()(void* p) const noexcept { std::free(p); }
};

template <typename T>
using heap_ptr = std::unique_ptr<T, free_deleter>;

/// Allocates `bytes` bytes, zero-filled when `cleared`; null on failure.
inline heap_ptr<std::byte[]> allocate_bytes(std::size_t bytes, bool cleared) {
  // malloc(0) may legally return null; ask for one byte so success is unambiguous.
  const std::size_t n = bytes == 0 ? 1 : bytes;
  return heap_ptr<std::byte[]>(
      static_cast<std::byte*>(cleared ? std::calloc(n, 1) : std::malloc(n)));
}
