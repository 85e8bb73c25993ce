/*
 * Builds small tiles whose every value follows from its column in the full domain, writes them out
 * as files, and gives the temperatures their join must hold. The formula for temp stands both in
 * the tile description and in the expected result, so the two must be changed together.
 */
#include "support/stitch_set.h"

#include <algorithm>

fx_file stitch_tile(const stitch_set& set, int t) {
  fx_file f;
  f.format = set.format;
  // For tile 1 of 3 with 4 columns each, first is 4 and full is 12, so the attribute becomes {1,
  // 12, 5, 8}: it counts from 1, `first` from 0.
  const long first = t * set.piece;
  const long full = set.tiles * set.piece;
  std::vector<std::string> field_dims = {"x"};
  if (set.records > 0) {
    f.dims.push_back({"time", set.records, true});
    fx_var time{"time", NC_DOUBLE, {"time"}};
    for (int r = 0; r < set.records; ++r) time.values.push_back(r);
    f.vars.push_back(time);
    // The record dimension goes in front because the classic netCDF format requires it to be a
    // variable's first.
    field_dims.insert(field_dims.begin(), "time");
  }
  f.dims.push_back({"x", set.piece});
  fx_var x{"x",
           NC_DOUBLE,
           {"x"},
           {{"domain_decomposition",
             NC_INT,
             {1, static_cast<double>(full), static_cast<double>(first + 1),
              static_cast<double>(first + set.piece)}}}};
  fx_var temp{"temp", NC_FLOAT, field_dims, {{"units", NC_CHAR, {}, "K"}}};
  fx_var stat{"stat", NC_INT, {"x"}};
  for (long i = 0; i < set.piece; ++i) {
    x.values.push_back(static_cast<double>(first + i + 1));
    stat.values.push_back(static_cast<double>(7 * (first + i)));
  }
  // Without records one pass with r = 0 still fills the single row.
  for (int r = 0; r < std::max(set.records, 1); ++r)
    for (long i = 0; i < set.piece; ++i)
      temp.values.push_back(1000.0 * r + static_cast<double>(first + i) + 0.5);
  f.vars.push_back(x);
  f.vars.push_back(temp);
  f.vars.push_back(stat);
  f.gatts = {{"NumFilesInSet", NC_INT, {static_cast<double>(set.tiles)}},
             {"title", NC_CHAR, {}, "stitch set"}};
  return f;
}

std::string four_digit_name(const std::string& base, int n) {
  std::string digits = std::to_string(n);
  // Capping the length at 4 keeps the subtraction from wrapping around: 7 becomes 0007, and 12345
  // stays as it is.
  return base + "." + std::string(4 - std::min<std::size_t>(4, digits.size()), '0') + digits;
}

std::vector<std::string> write_stitch_set(const temp_dir& dir, const stitch_set& set,
                                          const std::string& base) {
  std::vector<std::string> names;
  for (int t = 0; t < set.tiles; ++t) {
    names.push_back(four_digit_name(base, t));
    write_fixture(dir.file(names.back()), stitch_tile(set, t));
  }
  return names;
}

std::vector<double> joined_temp(const stitch_set& set) {
  std::vector<double> values;
  const long full = set.tiles * set.piece;
  // Halves are exact in a float below 2^23, so small sets can be compared without a tolerance.
  for (int r = 0; r < std::max(set.records, 1); ++r)
    for (long i = 0; i < full; ++i) values.push_back(1000.0 * r + static_cast<double>(i) + 0.5);
  return values;
}
