#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/nc_fixture.h"
#include "support/temp_dir.h"

// A set of tiles of one small field, cut along x: tile t holds the columns
// t * piece .. (t + 1) * piece - 1 of the full domain of tiles * piece columns.
// Every tile has the dimensions time (when records > 0), y (when rows > 0; not
// decomposed) and x, and, in this order, the variables
//   time(time)        the record coordinate (when records > 0),
//   x(x)              the decomposed coordinate, with "domain_decomposition",
//   temp(time, y, x)  a float field, without the dimensions the set lacks,
//   stat(y, x)        with `stat`, an int field without records,
// and the global attribute "NumFilesInSet". Every value tells its record, row
// and column, so a joined output can be checked element by element.
struct tile_set {
  int tiles = 2;
  long piece = 3;   // columns of every tile
  int records = 2;  // 0: no record dimension
  long rows = 0;    // 0: no y dimension
  int format = NC_FORMAT_CLASSIC;
  std::optional<int> files_in_set;  // the "NumFilesInSet" value; unset: `tiles`
  double offset = 0;                // added to every temp value, to tell two sets apart
  bool stat = false;
};

/// The description of tile `t` of `set`, ready to be changed by a test.
fx_file tile_file(const tile_set& set, int t);

/// Gives variable `var` of `tile` the "domain_decomposition" `values`
/// in place of its own.
void redecompose(fx_file& tile, std::string_view var, const std::vector<double>& values);

/// Writes tiles first_tile, first_tile + 1, ... of `set` to `names` in `dir`.
void write_tiles(const temp_dir& dir, const tile_set& set, const std::vector<std::string>& names,
                 int first_tile = 0);

/// Writes every tile of `set` as the numbered set `base`.0000, `base`.0001, ...
/// in `dir`; returns the names.
std::vector<std::string> write_set(const temp_dir& dir, const tile_set& set,
                                   const std::string& base = "in.nc");

/// The joined temp of `set`, record after record, when exactly the tiles in
/// `present` were placed (every tile when `present` is empty); the columns
/// of the other tiles hold 0.
std::vector<double> joined_field(const tile_set& set, const std::vector<int>& present = {});

/// Checks (with gtest expectations) that the file at `path` is `set` joined
/// from exactly the tiles in `present` (every tile when it is empty): the
/// full length of x, the x coordinate, temp, stat and the record count.
void expect_joined(const std::string& path, const tile_set& set,
                   const std::vector<int>& present = {});
