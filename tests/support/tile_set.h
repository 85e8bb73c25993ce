#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/nc_fixture.h"
#include "support/temp_dir.h"

// A set of tiles of one small field, cut along x: tile t holds the columns
// t * piece .. (t + 1) * piece - 1 of the full domain of tiles * piece columns.
// Every tile has, in this order, the variables
//   time(time)     the record coordinate (only when records > 0),
//   x(x)           the decomposed coordinate, with "domain_decomposition",
//   temp(time, x)  a float field (temp(x) when records is 0),
// and the global attribute "NumFilesInSet". Every value tells its record and
// column, so a joined output can be checked element by element.
struct tile_set {
  int tiles = 2;
  long piece = 3;                   // columns of every tile
  int records = 2;                  // 0: no record dimension
  std::optional<int> files_in_set;  // the "NumFilesInSet" value; unset: `tiles`
  bool omit_files_in_set = false;   // write no "NumFilesInSet" at all
  double offset = 0;                // added to every temp value, to tell two sets apart
};

/// The description of tile `t` of `set`, ready to be changed by a test.
fx_file tile_file(const tile_set& set, int t);

/// Writes tiles first_tile, first_tile + 1, ... of `set` to `names` in `dir`.
void write_tiles(const temp_dir& dir, const tile_set& set, const std::vector<std::string>& names,
                 int first_tile = 0);

/// `base`, a point and `n` padded with zeros to `width` digits.
std::string numbered_name(const std::string& base, int width, int n);

/// The numbered names of `count` consecutive numbers from `first`.
std::vector<std::string> numbered_names(const std::string& base, int width, int first, int count);

/// The value of temp at `record` and full-domain column `x` (from 0).
double field_value(const tile_set& set, int record, long x);

/// The joined temp of `set`, record after record, when exactly the tiles in
/// `present` were placed (every tile when `present` is empty); the columns
/// of the other tiles hold 0.
std::vector<double> joined_field(const tile_set& set, const std::vector<int>& present = {});

/// The joined x coordinate, 1 .. tiles * piece, with 0 in the columns of
/// tiles not in `present` (all tiles when it is empty).
std::vector<double> joined_x(const tile_set& set, const std::vector<int>& present = {});

/// The variable `name` of `file`; throws std::runtime_error when it has none.
const fx_var& var_named(const fx_file& file, std::string_view name);
fx_var& var_named(fx_file& file, std::string_view name);

/// The dimension `name` of `file`; throws std::runtime_error when it has none.
const fx_dim& dim_named(const fx_file& file, std::string_view name);

/// Checks (with gtest expectations) that the file at `path` is `set` joined
/// from exactly the tiles in `present` (every tile when it is empty): the
/// full length of x, the x coordinate, temp and the record count.
void expect_joined(const std::string& path, const tile_set& set,
                   const std::vector<int>& present = {});
