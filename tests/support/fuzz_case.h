#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// One fuzz input as a run of the tool: the first byte chooses the options and
// the naming of the inputs, the rest is the bytes of up to eight tile files,
// separated by `fuzz_tile_separator`. The fuzz target and the replay of
// committed inputs read them the same way.

inline constexpr std::string_view fuzz_tile_separator = "\n~tile~\n";
inline constexpr std::size_t fuzz_max_tiles = 8;

/// The file size limit a fuzz run has (RLIMIT_FSIZE): outputs stay small
/// whatever the headers claim, and writes past it fail with EFBIG, which the
/// tool must report. A replay of a fuzz input runs with the same limit.
inline constexpr long long fuzz_file_size_limit = 16 << 20;

struct fuzz_case {
  std::vector<std::string> options;  // before the output name
  int naming = 0;                    // 0 listed, 1 numbered set, 2 numbered range
  std::vector<std::string> tiles;    // the bytes of each input file
};

fuzz_case decode_fuzz_input(const std::uint8_t* data, std::size_t size);

/// The inverse of decode_fuzz_input, for writing seeds.
std::string encode_fuzz_input(std::uint8_t options, const std::vector<std::string>& tiles);

/// Whether a run of this case would only spend time: a tile whose header
/// claims many records (each is read, past the end of the file if need be),
/// or an HDF5 file, whose parser is not this project's to fuzz.
bool fuzz_case_out_of_scope(const fuzz_case& c);

/// Writes the tiles into `dir` (absolute names) and returns the arguments of
/// the run, the output being `dir`/out.nc.
std::vector<std::string> stage_fuzz_case(const fuzz_case& c, const std::filesystem::path& dir);
