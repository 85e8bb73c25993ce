#pragma once

#include <string>
#include <vector>

#include "support/nc_fixture.h"
#include "support/temp_dir.h"

// A small decomposed set for fault and safety tests: `tiles` tiles cut along
// x, each `piece` columns wide, with the variables
//   time(time)     the record coordinate (when records > 0),
//   x(x)           the decomposed coordinate, with "domain_decomposition",
//   temp(time, x)  float, 1000 * record + column + 0.5 (temp(x) without records),
//   stat(x)        int, 7 * column (not a record variable),
// and the global attribute "NumFilesInSet" = tiles.
struct stitch_set {
  int tiles = 3;
  long piece = 4;
  int records = 2;
  int format = NC_FORMAT_CLASSIC;
};

/// The description of tile `t`, ready for a test to change.
fx_file stitch_tile(const stitch_set& set, int t);

/// `base`, a point and `n` in four digits.
std::string four_digit_name(const std::string& base, int n);

/// Writes every tile as `base`.0000, `base`.0001, ... in `dir`; returns the names.
std::vector<std::string> write_stitch_set(const temp_dir& dir, const stitch_set& set,
                                          const std::string& base = "in.nc");

/// temp of the joined set, every record, all columns.
std::vector<double> joined_temp(const stitch_set& set);
