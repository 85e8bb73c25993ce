#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

/// Writes all of `data` to `fd`, again after a signal. A reader that has
/// gone (a closed pipe or terminal) ends it quietly: the status still tells
/// the join.
inline void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t w = ::write(fd, data, size);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    data += w;
    size -= static_cast<std::size_t>(w);
  }
}
