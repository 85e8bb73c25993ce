#pragma once

#include <cstddef>
#include <vector>

#include "nc_input.h"
#include "tiling.h"

/// Which variables decide whether a tile holds any data, with the byte
/// patterns of their missing values in the variable's own type.
struct emptiness_rule {
  // False when some deciding variable has no usable missing value, or there is
  // no deciding variable at all: then no tile counts as empty.
  bool possible = false;
  std::vector<int> vars;
  std::vector<std::vector<unsigned char>> missing;  // per entry of `vars`: its values, back to back
};

/// The deciding variables are those with a split dimension that are not
/// coordinate variables. Each is compared with its "missing_value", or its
/// "_FillValue" when it has no "missing_value", converted to its own type.
emptiness_rule make_emptiness_rule(const input_file& input, const std::vector<bool>& dim_split);

/// Whether every deciding variable holds only missing values in the tile's
/// part, read in chunks of at most `buffer_size` bytes.
bool tile_is_empty(const input_file& input, const emptiness_rule& rule,
                   const std::vector<piece>& dim_pieces, std::size_t buffer_size);
