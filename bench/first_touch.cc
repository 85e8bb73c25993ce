// A benchmark helper that times nothing itself: run under a timer, it shows
// what holding k records costs before any data moves. It obtains assembly
// buffers the way the tool does, up to a total, and writes one byte into every
// page of each, which is what placing pieces into fresh buffers makes the
// kernel do (find, clear and map each page).
//
//   first_touch TOTAL_MB BUFFER_MB

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "transfer/assembly_buffer.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: first_touch TOTAL_MB BUFFER_MB\n");
    return 2;
  }
  const double total_mb = std::atof(argv[1]);
  const double buffer_mb = std::atof(argv[2]);
  if (!(total_mb > 0) || !(buffer_mb > 0)) {
    std::fprintf(stderr, "first_touch: both sizes must be positive numbers of MB\n");
    return 2;
  }
  const auto total = static_cast<std::size_t>(total_mb * 1048576);
  const auto size = static_cast<std::size_t>(buffer_mb * 1048576);
  constexpr std::size_t page = 4096;

  std::vector<assembly_buffer> held;
  for (std::size_t done = 0; done < total; done += size) {
    assembly_buffer buffer = allocate_assembly_buffer(size);
    if (!buffer) {
      std::fprintf(stderr, "first_touch: cannot allocate %zu bytes\n", size);
      return 1;
    }
    volatile std::byte* bytes = buffer.get();
    for (std::size_t i = 0; i < size; i += page) bytes[i] = std::byte{1};
    held.push_back(std::move(buffer));
  }
  return 0;
}
