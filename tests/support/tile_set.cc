/*
 * Builds the tiles of a small field from formulas of record, row and column, and works out the
 * joined result from the same formulas, so an expectation is never taken from a joined file.
 * tile_file describes one tile, and write_tiles and write_set put such descriptions on disk.
 * expect_joined reads a joined file back and compares it with what joined gives, which runs over
 * the full domain and puts 0 in the columns of tiles that were not placed. Both sides must keep
 * going through field_value and stat_value, or they stop agreeing.
 */
#include "support/tile_set.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "support/numbered_name.h"

namespace {

// Column x, counted from 0, belongs to tile x / piece: with piece 3, column 4 lies in tile 1. An
// empty `present` means every tile, so a join of no tiles cannot be asked for.
bool placed(const tile_set& set, const std::vector<int>& present, long x) {
  const int t = static_cast<int>(x / set.piece);
  return present.empty() || std::find(present.begin(), present.end(), t) != present.end();
}

// Without a y dimension there is still one row of values, so the loops over rows run once.
long row_count(const tile_set& set) {
  return std::max(set.rows, 1L);
}

// With no rows and offset 0, record 1 and column 4 give 104.25. Rows stay apart while the domain
// has fewer than 100 columns, and the 0.25, exact in a float, keeps a value from being the 0 of a
// hole.
double field_value(const tile_set& set, int record, long y, long x) {
  return set.offset + 100.0 * (record * row_count(set) + y) + static_cast<double>(x) + 0.25;
}

double stat_value(long y, long x) {
  return 1000.0 * y + 7.0 * x;
}

// The joined values of a variable of `records` records (1 without records)
// of `rows` rows each, value(r, y, x) in the columns of the tiles in
// `present` and 0 in the others.
template <typename Value>
std::vector<double> joined(const tile_set& set, const std::vector<int>& present, int records,
                           long rows, Value value) {
  std::vector<double> values;
  for (int r = 0; r < records; ++r)
    for (long y = 0; y < rows; ++y)
      for (long x = 0; x < set.tiles * set.piece; ++x)
        values.push_back(placed(set, present, x) ? value(r, y, x) : 0.0);
  return values;
}

}  // namespace

fx_file tile_file(const tile_set& set, int t) {
  const long full = set.tiles * set.piece;
  const long first = t * set.piece;
  fx_file f;
  f.format = set.format;
  std::vector<std::string> dims;
  if (set.records > 0) {
    f.dims.push_back({"time", set.records, true});
    dims.push_back("time");
  }
  if (set.rows > 0) {
    f.dims.push_back({"y", set.rows});
    dims.push_back("y");
  }
  f.dims.push_back({"x", set.piece});
  dims.push_back("x");
  f.gatts.push_back(
      num_att("NumFilesInSet", NC_INT, {double(set.files_in_set.value_or(set.tiles))}));

  if (set.records > 0) {
    fx_var time{"time", NC_DOUBLE, {"time"}};
    for (int r = 0; r < set.records; ++r) time.values.push_back(0.5 * r);
    f.vars.push_back(time);
  }
  // Indexes here count from 1 and include both ends: tile 1 of two with piece 3 has {1, 6, 4, 6}.
  fx_var x{"x", NC_DOUBLE, {"x"}, {decomposition(1, full, first + 1, first + set.piece)}};
  for (long i = 0; i < set.piece; ++i) x.values.push_back(static_cast<double>(first + i + 1));
  f.vars.push_back(x);

  fx_var temp{"temp", NC_FLOAT, dims};
  for (int r = 0; r < std::max(set.records, 1); ++r)
    for (long y = 0; y < row_count(set); ++y)
      for (long i = 0; i < set.piece; ++i) temp.values.push_back(field_value(set, r, y, first + i));
  f.vars.push_back(temp);

  if (set.stat) {
    fx_var stat{"stat", NC_INT, {"x"}};
    if (set.rows > 0) stat.dims.insert(stat.dims.begin(), "y");
    for (long y = 0; y < row_count(set); ++y)
      for (long i = 0; i < set.piece; ++i) stat.values.push_back(stat_value(y, first + i));
    f.vars.push_back(stat);
  }
  return f;
}

void write_tiles(const temp_dir& dir, const tile_set& set, const std::vector<std::string>& names,
                 int first_tile) {
  for (std::size_t i = 0; i < names.size(); ++i)
    write_fixture(dir.file(names[i]), tile_file(set, first_tile + static_cast<int>(i)));
}

std::vector<std::string> write_set(const temp_dir& dir, const tile_set& set,
                                   const std::string& base) {
  const std::vector<std::string> names = numbered_names(base, 4, 0, set.tiles);
  write_tiles(dir, set, names);
  return names;
}

std::vector<double> joined_field(const tile_set& set, const std::vector<int>& present) {
  return joined(set, present, std::max(set.records, 1), row_count(set),
                [&](int r, long y, long x) { return field_value(set, r, y, x); });
}

void expect_joined(const std::string& path, const tile_set& set, const std::vector<int>& present) {
  const fx_file out = read_fixture(path);
  EXPECT_EQ(dim_named(out, "x").len, set.tiles * set.piece) << path;
  EXPECT_EQ(var_named(out, "x").values,
            joined(set, present, 1, 1, [](int, long, long x) { return double(x + 1); }))
      << path;
  EXPECT_EQ(var_named(out, "temp").values, joined_field(set, present)) << path;
  if (set.stat) {
    EXPECT_EQ(var_named(out, "stat").values,
              joined(set, present, 1, row_count(set),
                     [](int, long y, long x) { return stat_value(y, x); }))
        << path;
  }
  if (set.records > 0) {
    EXPECT_TRUE(dim_named(out, "time").unlimited) << path;
    EXPECT_EQ(dim_named(out, "time").len, set.records) << path;
  }
}

void redecompose(fx_file& tile, std::string_view var, const std::vector<double>& values) {
  std::vector<fx_att>& atts = var_named(tile, var).atts;
  // Old entries go first, so the variable ends up with one such attribute, now the last in its
  // list.
  std::erase_if(atts, [](const fx_att& a) { return a.name == "domain_decomposition"; });
  atts.push_back(num_att("domain_decomposition", NC_INT, values));
}
