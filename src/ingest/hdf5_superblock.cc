#include "ingest/hdf5_superblock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/messages.h"

namespace {

using u64 = std::uint64_t;

constexpr unsigned char signature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};

// The superblock is at the start of the file, or after a user block of 512,
// 1024, 2048 ... bytes; the HDF5 library looks at the same places.
constexpr u64 FIRST_USER_BLOCK = 512;

// The most bytes a superblock takes before its end-of-file address.
constexpr std::size_t SUPERBLOCK_HEAD = 64;

u64 little_endian(const unsigned char* p, int width) {
  u64 v = 0;
  for (int i = width - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Reads what the superblock at `at` says of the file's end, from `sb` (the
// bytes from `at` on, `n` of them): false when they are not a superblock
// this check knows.
bool end_of_file(const unsigned char* sb, std::size_t n, u64& end) {
  if (n < 16) return false;
  const int version = sb[8];
  std::size_t base_at = 0;
  int offsets = 0;
  if (version == 0 || version == 1) {
    offsets = sb[13];
    base_at = version == 0 ? 24 : 28;
  } else if (version == 2 || version == 3) {
    offsets = sb[9];
    base_at = 12;
  } else {
    return false;
  }
  if (offsets != 2 && offsets != 4 && offsets != 8) return false;
  const std::size_t w = static_cast<std::size_t>(offsets);
  // Version 0 and 1: base, free space, end of file; 2 and 3: base,
  // extension, end of file.
  const std::size_t eof_at = base_at + 2 * w;
  if (eof_at + w > n) return false;
  const u64 base = little_endian(sb + base_at, offsets);
  const u64 eof = little_endian(sb + eof_at, offsets);
  const u64 undefined = offsets == 8 ? ~u64{0} : (u64{1} << (8 * offsets)) - 1;
  if (eof == undefined || base == undefined || eof > ~u64{0} - base) return false;
  // The end-of-file address counts from the base address.
  end = base + eof;
  return true;
}

header_verdict judge(const unsigned char* sb, std::size_t n, u64 size, std::string& problem) {
  u64 end = 0;
  if (!end_of_file(sb, n, end)) return header_verdict::sound;  // the library judges it
  if (size >= end) return header_verdict::sound;
  problem = cut_off_problem(size, msg::placed_by_superblock, std::to_string(end));
  return header_verdict::damaged;
}

}  // namespace

header_verdict check_hdf5_image(const unsigned char* head, std::size_t head_size,
                                unsigned long long size, std::string& problem) {
  for (u64 at = 0; at + sizeof signature <= head_size; at = at == 0 ? FIRST_USER_BLOCK : at * 2) {
    if (std::memcmp(head + at, signature, sizeof signature) == 0)
      return judge(head + at, static_cast<std::size_t>(head_size - at), size, problem);
  }
  return header_verdict::other_format;
}

header_verdict check_hdf5_file(const char* path, unsigned long long size, std::string& problem) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return header_verdict::other_format;
  header_verdict verdict = header_verdict::other_format;
  unsigned char sb[SUPERBLOCK_HEAD];
  for (u64 at = 0; at + sizeof signature <= size; at = at == 0 ? FIRST_USER_BLOCK : at * 2) {
    ssize_t got;
    do {
      got = pread(fd, sb, sizeof sb, static_cast<off_t>(at));
    } while (got < 0 && errno == EINTR);
    if (got < static_cast<ssize_t>(sizeof signature)) break;
    if (std::memcmp(sb, signature, sizeof signature) == 0) {
      verdict = judge(sb, static_cast<std::size_t>(got), size, problem);
      break;
    }
  }
  close(fd);
  return verdict;
}
