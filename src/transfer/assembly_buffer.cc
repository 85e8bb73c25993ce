#include "transfer/assembly_buffer.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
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

void keep_chunk_buffers_in_heap(const storage_settings& storage) {
  // Set for a netCDF-4 output, whose every chunk is written once through
  // these buffers; tiles whose one-record chunks are read without the chunk
  // cache gained nothing measurable from it (bench/README.md).
  if (!storage.netcdf4) return;
  // The netCDF-4 library passes every chunk it reads or writes through
  // buffers of about its size: the compressed bytes, the expanded ones, the
  // shuffled copy. They are obtained and freed once per chunk, and the
  // kernel's clearing of fresh pages for each of them cost more than the
  // shuffle (sys time 2.0 s of a 16.4 s compressed join, 0.4 s kept here).
  const long long block = std::clamp(2 * storage.chunk_limit, 4LL << 20, 32LL << 20);
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(block));
  // A few such blocks freed at the top of the heap stay for the next chunk.
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(4 * block));
}
