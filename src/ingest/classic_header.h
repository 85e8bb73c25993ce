#pragma once

#include <cstddef>
#include <string>

/// What a look at a file's header found.
enum class header_verdict {
  other_format,  // not a classic-family file (or not readable): the library decides
  sound,
  damaged,  // `problem` says how
};

/// Walks the header of the regular file at `path`, `size` bytes long, when it
/// is a classic, 64-bit offset or 64-bit data file, without
/// the library and checks what the library would trust blindly: every count
/// fits in the file, every name fits the name buffers (at most NC_MAX_NAME
/// characters), and the file is long enough for all the data its header
/// places (a tile cut off by a crashed writer would otherwise read as zeros).
header_verdict check_classic_header(const char* path, long long size, std::string& problem);

/// The same for a file already read whole into memory: `image`, `size` bytes.
/// `header_size` is set to the length of the header proper, the bytes that
/// describe the file, when the verdict is sound.
header_verdict check_classic_image(const unsigned char* image, std::size_t size,
                                   std::string& problem, std::size_t& header_size);

/// The problem of a file `size` bytes long that `describer` ("its header")
/// says holds data up to byte `end`: a file that was cut off.
std::string cut_off_problem(unsigned long long size, const char* describer, const std::string& end);
