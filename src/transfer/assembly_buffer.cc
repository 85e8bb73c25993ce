#include "transfer/assembly_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
constexpr std::size_t PAGE = 4096;
// Below this, starting threads costs more than the faults they share out.
constexpr std::size_t PARALLEL_TOUCH_BYTES = 4 * HUGE_PAGE;
// Clearing fresh pages is limited by memory, not cores: a few threads get
// nearly all there is to have.
constexpr unsigned MAX_TOUCH_THREADS = 4;

std::byte* align_up(std::byte* p, std::size_t alignment) {
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  return reinterpret_cast<std::byte*>((a + alignment - 1) & ~std::uintptr_t{alignment - 1});
}

// Writes a zero into every page of [begin, end), which makes the kernel supply
// (and clear) the page now; the buffer's content stays all zero.
void touch_pages(std::byte* begin, std::byte* end) {
  if (begin >= end) return;
  *reinterpret_cast<volatile char*>(begin) = 0;
  for (std::byte* p = align_up(begin + 1, PAGE); p < end; p += PAGE)
    *reinterpret_cast<volatile char*>(p) = 0;
}

// Every buffer is written from end to end soon after it is made, and on a
// large one the first touch is mostly the kernel clearing fresh pages, one
// fault at a time. Sharing the faults out over threads, cut at huge-page
// boundaries so that no two fault in the same page, takes most of that time
// off the critical path. A thread that cannot be started leaves its share to
// the caller.
void touch_in_parallel(std::byte* buffer, std::size_t size) {
  const unsigned threads = std::min(std::thread::hardware_concurrency(), MAX_TOUCH_THREADS);
  if (threads < 2 || size < PARALLEL_TOUCH_BYTES) return;

  std::byte* const end = buffer + size;
  std::vector<std::byte*> cuts{buffer};
  for (unsigned t = 1; t < threads; ++t)
    cuts.push_back(std::min(end, align_up(buffer + t * (size / threads), HUGE_PAGE)));
  cuts.push_back(end);

  std::vector<std::thread> helpers;
  unsigned t = 1;  // share 0 is the caller's
  for (; t < threads; ++t) {
    try {
      helpers.emplace_back(touch_pages, cuts[t], cuts[t + 1]);
    } catch (const std::system_error&) {
      break;
    }
  }
  touch_pages(cuts[0], cuts[1]);
  for (; t < threads; ++t) touch_pages(cuts[t], cuts[t + 1]);
  for (std::thread& helper : helpers) helper.join();
}

}  // namespace

assembly_buffer allocate_assembly_buffer(std::size_t size) {
  assembly_buffer buffer = allocate_bytes(size, true);
  if (!buffer || size < 2 * HUGE_PAGE) return buffer;

  // Whole huge pages within the buffer: faulting them in 2 MiB at a time
  // instead of 4 KiB saves most of the kernel's time on the first touch.
  const auto begin = reinterpret_cast<std::uintptr_t>(buffer.get());
  const std::uintptr_t first = (begin + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const std::uintptr_t last = (begin + size) & ~(HUGE_PAGE - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  touch_in_parallel(buffer.get(), size);
  return buffer;
}
