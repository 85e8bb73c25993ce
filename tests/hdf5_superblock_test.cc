// The HDF5 superblock check in process, on superblocks laid out by hand in
// each version a netCDF-4 file may have (older libraries write version 0),
// after a user block, and with addresses this check cannot use: a file
// shorter than the end its superblock gives is cut off, anything else is
// left to the library. Both ways in, from memory and from the disk.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <ostream>
#include <string>

#include "ingest/hdf5_superblock.h"
#include "support/messages.h"
#include "support/temp_dir.h"

namespace {

const std::string signature("\x89HDF\r\n\x1a\n", 8);

std::string le(std::uint64_t v, int width) {
  std::string bytes;
  for (int i = 0; i < width; ++i) bytes.push_back(static_cast<char>(v >> (8 * i) & 0xff));
  return bytes;
}

// A superblock of `version` with offsets of `width` bytes, the base address
// `base` and the end-of-file address `eof`, followed by zeros up to `size`
// bytes, after a user block of `user_block` bytes.
std::string hdf5_file(int version, int width, std::uint64_t base, std::uint64_t eof,
                      std::size_t size, std::size_t user_block = 0) {
  std::string sb = std::string(user_block, '\0') + signature;
  if (version <= 1) {
    sb += std::string{static_cast<char>(version), 0, 0, 0, 0, static_cast<char>(width), 8, 0};
    sb += std::string(8, '\0');                    // group K values and flags
    if (version == 1) sb += std::string(4, '\0');  // indexed storage K
    sb += le(base, width) + le(~std::uint64_t{0}, width) + le(eof, width) +
          le(~std::uint64_t{0}, width);
  } else {
    sb += std::string{static_cast<char>(version), static_cast<char>(width), 8, 0};
    sb += le(base, width) + le(~std::uint64_t{0}, width) + le(eof, width) + le(0, width);
    sb += std::string(4, '\0');  // checksum
  }
  if (sb.size() < size) sb += std::string(size - sb.size(), '\0');
  return sb;
}

std::string cut_off(std::size_t size, std::uint64_t end) {
  return cut_off_reason(size, end, msg::placed_by_superblock);
}

struct superblock_case {
  const char* label;
  std::string bytes;
  header_verdict verdict;
  std::string problem;  // for a damaged file
  friend void PrintTo(const superblock_case& c, std::ostream* os) { *os << c.label; }
};

class hdf5_superblock : public ::testing::TestWithParam<superblock_case> {};

TEST_P(hdf5_superblock, tells_a_cut_off_file) {
  const superblock_case& c = GetParam();
  std::string problem;
  const auto* bytes = reinterpret_cast<const unsigned char*>(c.bytes.data());
  EXPECT_EQ(check_hdf5_image(bytes, c.bytes.size(), c.bytes.size(), problem), c.verdict);
  EXPECT_EQ(problem, c.problem);

  temp_dir dir;
  const std::string path = dir.file("tile.nc");
  std::ofstream(path, std::ios::binary) << c.bytes;
  std::string from_disk;
  EXPECT_EQ(check_hdf5_file(path.c_str(), c.bytes.size(), from_disk), c.verdict);
  EXPECT_EQ(from_disk, c.problem);
}

INSTANTIATE_TEST_SUITE_P(
    versions, hdf5_superblock,
    ::testing::Values(
        superblock_case{"version_2_whole", hdf5_file(2, 8, 0, 4096, 4096), header_verdict::sound},
        superblock_case{"version_2_longer_than_its_end", hdf5_file(2, 8, 0, 4000, 4096),
                        header_verdict::sound},
        superblock_case{"version_2_cut", hdf5_file(2, 8, 0, 4096, 4095), header_verdict::damaged,
                        cut_off(4095, 4096)},
        superblock_case{"version_3_cut", hdf5_file(3, 8, 0, 9000, 512), header_verdict::damaged,
                        cut_off(512, 9000)},
        superblock_case{"version_0_cut", hdf5_file(0, 8, 0, 70000, 2048), header_verdict::damaged,
                        cut_off(2048, 70000)},
        superblock_case{"version_1_four_byte_offsets_cut", hdf5_file(1, 4, 0, 5000, 1000),
                        header_verdict::damaged, cut_off(1000, 5000)},
        // The end counts from the base address, the superblock's place.
        superblock_case{"after_a_user_block_whole", hdf5_file(2, 8, 512, 3584, 4096, 512),
                        header_verdict::sound},
        superblock_case{"after_a_user_block_cut", hdf5_file(2, 8, 512, 3584, 4000, 512),
                        header_verdict::damaged, cut_off(4000, 4096)},
        // What this check cannot read is the library's to judge.
        superblock_case{"an_undefined_end", hdf5_file(2, 8, 0, ~std::uint64_t{0}, 600),
                        header_verdict::sound},
        superblock_case{"an_unknown_version", hdf5_file(7, 8, 0, 9000, 600), header_verdict::sound},
        superblock_case{"cut_inside_its_superblock", hdf5_file(2, 8, 0, 9000, 600).substr(0, 24),
                        header_verdict::sound},
        superblock_case{"not_hdf5", std::string(2048, 'x'), header_verdict::other_format}),
    ::testing::PrintToStringParamName());

}  // namespace
