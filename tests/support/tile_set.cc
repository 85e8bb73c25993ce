#include "support/tile_set.h"

#include <algorithm>
#include <stdexcept>

#include <gtest/gtest.h>

namespace {

bool placed(const std::vector<int>& present, int t) {
  return present.empty() || std::find(present.begin(), present.end(), t) != present.end();
}

// Shared by the const and the mutable lookup.
template <typename File>
auto& find_var(File& file, std::string_view name) {
  const auto it = std::find_if(file.vars.begin(), file.vars.end(),
                               [&](const fx_var& v) { return v.name == name; });
  if (it == file.vars.end()) throw std::runtime_error("no variable " + std::string(name));
  return *it;
}

}  // namespace

fx_file tile_file(const tile_set& set, int t) {
  const long full = set.tiles * set.piece;
  const long first = t * set.piece;
  fx_file f;
  if (set.records > 0) f.dims.push_back({"time", set.records, true});
  f.dims.push_back({"x", set.piece});
  if (!set.omit_files_in_set)
    f.gatts.push_back(
        {"NumFilesInSet", NC_INT, {static_cast<double>(set.files_in_set.value_or(set.tiles))}});

  if (set.records > 0) {
    fx_var time{"time", NC_DOUBLE, {"time"}};
    for (int r = 0; r < set.records; ++r) time.values.push_back(0.5 * r);
    f.vars.push_back(time);
  }
  fx_var x{"x",
           NC_FLOAT,
           {"x"},
           {{"domain_decomposition",
             NC_INT,
             {1, static_cast<double>(full), static_cast<double>(first + 1),
              static_cast<double>(first + set.piece)}}}};
  for (long i = 0; i < set.piece; ++i) x.values.push_back(static_cast<double>(first + i + 1));
  f.vars.push_back(x);

  fx_var temp{"temp", NC_FLOAT, {"x"}};
  if (set.records > 0) temp.dims.insert(temp.dims.begin(), "time");
  for (int r = 0; r < std::max(set.records, 1); ++r)
    for (long i = 0; i < set.piece; ++i) temp.values.push_back(field_value(set, r, first + i));
  f.vars.push_back(temp);
  return f;
}

void write_tiles(const temp_dir& dir, const tile_set& set, const std::vector<std::string>& names,
                 int first_tile) {
  for (std::size_t i = 0; i < names.size(); ++i)
    write_fixture(dir.file(names[i]), tile_file(set, first_tile + static_cast<int>(i)));
}

std::string numbered_name(const std::string& base, int width, int n) {
  std::string digits = std::to_string(n);
  if (digits.size() < static_cast<std::size_t>(width))
    digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
  return base + "." + digits;
}

std::vector<std::string> numbered_names(const std::string& base, int width, int first, int count) {
  std::vector<std::string> names;
  for (int n = first; n < first + count; ++n) names.push_back(numbered_name(base, width, n));
  return names;
}

double field_value(const tile_set& set, int record, long x) {
  return set.offset + 100.0 * record + static_cast<double>(x) + 0.25;
}

std::vector<double> joined_field(const tile_set& set, const std::vector<int>& present) {
  std::vector<double> values;
  const long full = set.tiles * set.piece;
  for (int r = 0; r < std::max(set.records, 1); ++r)
    for (long x = 0; x < full; ++x)
      values.push_back(placed(present, static_cast<int>(x / set.piece)) ? field_value(set, r, x)
                                                                        : 0.0);
  return values;
}

std::vector<double> joined_x(const tile_set& set, const std::vector<int>& present) {
  std::vector<double> values;
  for (long x = 0; x < set.tiles * set.piece; ++x)
    values.push_back(placed(present, static_cast<int>(x / set.piece)) ? static_cast<double>(x + 1)
                                                                      : 0.0);
  return values;
}

const fx_var& var_named(const fx_file& file, std::string_view name) {
  return find_var(file, name);
}

fx_var& var_named(fx_file& file, std::string_view name) {
  return find_var(file, name);
}

const fx_dim& dim_named(const fx_file& file, std::string_view name) {
  for (const fx_dim& d : file.dims)
    if (d.name == name) return d;
  throw std::runtime_error("no dimension " + std::string(name));
}

void expect_joined(const std::string& path, const tile_set& set, const std::vector<int>& present) {
  const fx_file out = read_fixture(path);
  EXPECT_EQ(dim_named(out, "x").len, set.tiles * set.piece) << path;
  EXPECT_EQ(var_named(out, "x").values, joined_x(set, present)) << path;
  EXPECT_EQ(var_named(out, "temp").values, joined_field(set, present)) << path;
  if (set.records > 0) {
    EXPECT_TRUE(dim_named(out, "time").unlimited) << path;
    EXPECT_EQ(dim_named(out, "time").len, set.records) << path;
  }
}
