#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "created_files.h"
#include "nc_input.h"
#include "tiling.h"

/// What one tile holds.
struct tile_plan {
  std::string path;
  std::vector<piece> dim_pieces;  // per input dimension; unsplit ones (and the records) whole
  std::vector<bool> dim_split;    // per input dimension
  int files_in_set = 1;
};

/// How tiles are written.
struct write_settings {
  int create_mode = 0;     // format flags for nc_create
  bool overwrite = false;  // --force: clobber an existing file
  std::size_t buffer_size = 0;
  int deflate_level = 0;  // 1 to 9 with the shuffle filter; 0: not compressed
};

/// Writes the tile described by `plan`: the structure of `input` with the split
/// dimensions at their piece lengths, every attribute, "NumFilesInSet" and the
/// "domain_decomposition" of each split dimension's coordinate variable, and
/// the piece of every variable copied unconverted. The new file is entered in
/// `created` as soon as it exists, so that a failure removes it.
void write_tile(const input_file& input, const tile_plan& plan, const write_settings& settings,
                created_files& created);
