#pragma once

#include <cstddef>
#include <string>

#include "ingest/classic_header.h"

/// Looks at the superblock of an HDF5-based (netCDF-4) file, `size` bytes
/// long, whose first bytes are `head` (`head_size` of them, at most the
/// file's): where the file is one, the superblock tells where the file's data
/// end, and a file shorter than that was cut off (a copy or a writer that
/// stopped half way). The HDF5 library then only says it cannot open it.
/// `damaged` with `problem` set for such a file, `sound` for an HDF5 file
/// that is long enough, `other_format` for any other file.
header_verdict check_hdf5_image(const unsigned char* head, std::size_t head_size,
                                unsigned long long size, std::string& problem);

/// The same for the regular file at `path`, read from the disk.
header_verdict check_hdf5_file(const char* path, unsigned long long size, std::string& problem);
