#include "transfer/assembly_buffer.h"

#include <sys/mman.h>

#include <cstdint>

namespace {

constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

}  // namespace

assembly_buffer allocate_assembly_buffer(std::size_t size) {
  assembly_buffer buffer = allocate_bytes(size, true);
  if (!buffer || size < 2 * HUGE_PAGE) return buffer;

  // The pieces of a set without holes cover the whole buffer, so faulting it
  // in 2 MiB at a time instead of 4 KiB saves most of the kernel's time on
  // the first touch. Only whole huge pages within the buffer are advised.
  const auto begin = reinterpret_cast<std::uintptr_t>(buffer.get());
  const std::uintptr_t first = (begin + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const std::uintptr_t last = (begin + size) & ~(HUGE_PAGE - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  return buffer;
}
