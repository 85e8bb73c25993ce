// Reading one input file: the "NumFilesInSet" attribute, where the
// "domain_decomposition" of a coordinate variable puts the file's piece, what
// makes a variable decomposed, malformed attributes, and files of unusual
// shape (no variables, no record dimension).

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "common/exit_status.h"
#include "support/messages.h"
#include "support/nc_fixture.h"
#include "support/numbered_name.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"
#include "support/tile_set.h"

namespace {

const char* const incomplete = msg::output_incomplete;

void drop_files_in_set(fx_file& f) {
  std::erase_if(f.gatts, [](const fx_att& a) { return a.name == "NumFilesInSet"; });
}

// Replaces the attribute of the same name: "NumFilesInSet" among the global
// attributes, anything else on the coordinate x.
void replace_attribute(fx_file& f, const fx_att& att) {
  std::vector<fx_att>& atts = att.name == "NumFilesInSet" ? f.gatts : var_named(f, "x").atts;
  std::erase_if(atts, [&](const fx_att& a) { return a.name == att.name; });
  atts.push_back(att);
}

// ---------------------------------------------------------------------------
// "NumFilesInSet" absent: a warning while the set's size is unknown, an error
// while it is 1, silence otherwise.

struct absent_case {
  const char* label;
  tile_set set;
  std::vector<std::string> names;  // tile t is written to names[t]
  std::vector<int> without;        // tiles written without the attribute
  std::vector<std::string> args;
  int status;
  std::string err;
  std::vector<int> present;  // tiles in the output; empty: all
  friend void PrintTo(const absent_case& c, std::ostream* os) { *os << c.label; }
};

class reading_absent_files_in_set : public ::testing::TestWithParam<absent_case> {};

TEST_P(reading_absent_files_in_set, is_reported_by_what_the_sets_size_is_so_far) {
  const absent_case& c = GetParam();
  temp_dir dir;
  for (int t = 0; t < static_cast<int>(c.names.size()); ++t) {
    fx_file f = tile_file(c.set, t);
    if (std::find(c.without.begin(), c.without.end(), t) != c.without.end()) drop_files_in_set(f);
    write_fixture(dir.file(c.names[t]), f);
  }
  const run_result r = stitch(dir, c.args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, c.err);
  expect_joined(dir.file("out.nc"), c.set, c.present);
}

std::string absent_warning(const std::string& file) {
  return msg::formatted(msg::set_size_missing_warning, file.c_str());
}

// What the holes of tile_set's x and temp are said to be.
std::string holes_of(const tile_set& set, int holes) {
  const long long points = set.tiles * set.piece;
  return hole_warning("x", holes, points) + "\n" + hole_warning("temp", holes, points) + "\n";
}

INSTANTIATE_TEST_SUITE_P(cases, reading_absent_files_in_set,
                         ::testing::Values(
                             // Read normally; the second file then tells the size, so the first
                             // file's second block is silent.
                             absent_case{"in_the_first_file",
                                         {.tiles = 2},
                                         {"a.nc", "b.nc"},
                                         {0},
                                         {"out.nc", "a.nc", "b.nc"},
                                         STATUS_OK,
                                         absent_warning("a.nc")},
                             // The size stays unknown, so every file warns.
                             absent_case{"in_every_file",
                                         {.tiles = 2, .records = 1},
                                         {"a.nc", "b.nc"},
                                         {0, 1},
                                         {"out.nc", "a.nc", "b.nc"},
                                         STATUS_OK,
                                         absent_warning("a.nc") + absent_warning("b.nc")},
                             absent_case{"while_the_set_has_one_file",
                                         {.tiles = 2, .records = 1, .files_in_set = 1},
                                         {"a.nc", "b.nc"},
                                         {1},
                                         {"out.nc", "a.nc", "b.nc"},
                                         STATUS_FAILURE,
                                         msg::formatted(msg::set_size_missing, "b.nc") + incomplete,
                                         {0}},
                             // The set's end comes from the first file; the others leave it alone.
                             absent_case{"while_the_set_has_four_files",
                                         {.tiles = 4},
                                         numbered_names("out.nc", 4, 0, 4),
                                         {1, 2, 3},
                                         {"out.nc"},
                                         STATUS_OK,
                                         ""},
                             // A numbered set whose first file does not tell its size is that file,
                             // and the size stays unknown in the second block; the second tile's
                             // part is then a hole, which is said.
                             absent_case{"in_the_first_file_of_a_numbered_set",
                                         {.tiles = 2},
                                         numbered_names("out.nc", 4, 0, 2),
                                         {0},
                                         {"out.nc"},
                                         STATUS_OK,
                                         absent_warning("out.nc.0000") +
                                             absent_warning("out.nc.0000") +
                                             holes_of({.tiles = 2}, 3),
                                         {0}}),
                         ::testing::PrintToStringParamName());

// ---------------------------------------------------------------------------
// Malformed attributes and inconsistent files fail that file with one
// message; the run goes on and ends with status 1.

struct malformed_case {
  const char* label;
  std::function<void(fx_file&)> change;  // applied to b.nc, the second of two tiles
  std::string err;                       // the file's message; empty: read normally
  int format = NC_FORMAT_CLASSIC;        // of b.nc
  friend void PrintTo(const malformed_case& c, std::ostream* os) { *os << c.label; }
};

class reading_malformed_second_file : public ::testing::TestWithParam<malformed_case> {};

TEST_P(reading_malformed_second_file, fails_that_file_alone) {
  const malformed_case& c = GetParam();
  temp_dir dir;
  const tile_set set{.tiles = 2, .records = 1};
  write_fixture(dir.file("a.nc"), tile_file(set, 0));
  fx_file b = tile_file(set, 1);
  b.format = c.format;
  c.change(b);
  write_fixture(dir.file("b.nc"), b);
  const run_result r = stitch(dir, {"out.nc", "a.nc", "b.nc"});
  if (c.err.empty()) {
    EXPECT_EQ(r.status, STATUS_OK);
    EXPECT_EQ(r.err, "");
    expect_joined(dir.file("out.nc"), set);
  } else {
    EXPECT_EQ(r.status, STATUS_FAILURE);
    EXPECT_EQ(r.err, c.err + incomplete);
    expect_joined(dir.file("out.nc"), set, {0});
  }
}

std::function<void(fx_file&)> set_attribute(const fx_att& att) {
  return [att](fx_file& f) { replace_attribute(f, att); };
}

const std::string bad_files_in_set = msg::formatted(msg::set_size_not_int, "b.nc");
const std::string not_four = msg::formatted(msg::decomposition_not_four, "x", "b.nc");

// The four values of a "domain_decomposition".
using four = std::array<long long, 4>;

// The line for a "domain_decomposition" of variable `var` in `file` with
// values `v` that are `wrong`.
std::string decomposition_line(const char* var, const char* file, const four& v,
                               const std::string& wrong) {
  return msg::formatted(msg::decomposition_wrong, var, file, v[0], v[1], v[2], v[3], wrong.c_str());
}

std::string decomposition_error(const four& v, const std::string& wrong) {
  return decomposition_line("x", "b.nc", v, wrong);
}

std::string outside(const four& v) {
  return decomposition_error(v, msg::formatted(msg::decomposition_outside_domain, 3L));
}

std::string differs(const std::string& var, const std::string& what) {
  return msg::formatted(msg::variable_mismatch, var.c_str(), "b.nc", what.c_str());
}

const double tera = 1099511627776.0;  // 2^40, beyond the int range

INSTANTIATE_TEST_SUITE_P(
    cases, reading_malformed_second_file,
    ::testing::Values(
        malformed_case{"files_in_set_as_short", set_attribute({"NumFilesInSet", NC_SHORT, {2}}),
                       ""},
        malformed_case{"files_in_set_as_byte", set_attribute({"NumFilesInSet", NC_BYTE, {2}}), ""},
        malformed_case{"files_in_set_as_int64", set_attribute({"NumFilesInSet", NC_INT64, {2}}), "",
                       NC_FORMAT_NETCDF4},
        malformed_case{"files_in_set_of_two_values",
                       set_attribute({"NumFilesInSet", NC_INT, {2, 2}}), bad_files_in_set},
        malformed_case{"files_in_set_without_values", set_attribute({"NumFilesInSet", NC_INT, {}}),
                       bad_files_in_set},
        malformed_case{"files_in_set_as_float", set_attribute({"NumFilesInSet", NC_FLOAT, {2}}),
                       bad_files_in_set},
        malformed_case{"files_in_set_as_double", set_attribute({"NumFilesInSet", NC_DOUBLE, {2}}),
                       bad_files_in_set},
        malformed_case{"files_in_set_as_text", set_attribute({"NumFilesInSet", NC_CHAR, {}, "2"}),
                       bad_files_in_set},
        malformed_case{"files_in_set_beyond_int",
                       set_attribute({"NumFilesInSet", NC_INT64, {tera}}), bad_files_in_set,
                       NC_FORMAT_NETCDF4},
        malformed_case{"decomposition_as_short",
                       set_attribute({"domain_decomposition", NC_SHORT, {1, 6, 4, 6}}), ""},
        malformed_case{"decomposition_as_byte",
                       set_attribute({"domain_decomposition", NC_BYTE, {1, 6, 4, 6}}), ""},
        malformed_case{"decomposition_as_int64",
                       set_attribute({"domain_decomposition", NC_INT64, {1, 6, 4, 6}}), "",
                       NC_FORMAT_NETCDF4},
        malformed_case{"decomposition_of_three_values",
                       set_attribute({"domain_decomposition", NC_INT, {1, 6, 4}}), not_four},
        malformed_case{"decomposition_of_five_values",
                       set_attribute({"domain_decomposition", NC_INT, {1, 6, 4, 6, 6}}), not_four},
        malformed_case{"decomposition_as_float",
                       set_attribute({"domain_decomposition", NC_FLOAT, {1, 6, 4, 6}}), not_four},
        malformed_case{"decomposition_as_double",
                       set_attribute({"domain_decomposition", NC_DOUBLE, {1, 6, 4, 6}}), not_four},
        malformed_case{"decomposition_as_text",
                       set_attribute({"domain_decomposition", NC_CHAR, {}, "1 6 4 6"}), not_four},
        malformed_case{"piece_past_the_end",
                       set_attribute({"domain_decomposition", NC_INT, {1, 6, 5, 7}}),
                       decomposition_error({1, 6, 5, 7}, msg::decomposition_ends_past_full)},
        malformed_case{"negative_start",
                       set_attribute({"domain_decomposition", NC_INT, {1, 6, -1, 1}}),
                       decomposition_error({1, 6, -1, 1}, msg::decomposition_starts_before_full)},
        malformed_case{"start_before_the_domain",
                       set_attribute({"domain_decomposition", NC_INT, {1, 6, 0, 2}}),
                       decomposition_error({1, 6, 0, 2}, msg::decomposition_starts_before_full)},
        malformed_case{"domain_of_negative_length",
                       set_attribute({"domain_decomposition", NC_INT, {6, 1, 4, 6}}),
                       decomposition_error({6, 1, 4, 6}, msg::decomposition_full_before_first)},
        malformed_case{
            "domain_length_overflows_int",
            set_attribute({"domain_decomposition", NC_INT, {-2147483648.0, 2147483647.0, 4, 6}}),
            outside({-2147483648, 2147483647, 4, 6})},
        malformed_case{"domain_length_beyond_int",
                       set_attribute({"domain_decomposition", NC_INT64, {0, tera, 3, 5}}),
                       outside({0, 1099511627776, 3, 5}), NC_FORMAT_NETCDF4},
        // Extreme 64-bit values: refused before any arithmetic can overflow.
        malformed_case{"decomposition_at_the_ends_of_int64",
                       set_attribute({"domain_decomposition", NC_INT64, {-9.2e18, 9.2e18, 0, 2}}),
                       outside({-9200000000000000000, 9200000000000000000, 0, 2}),
                       NC_FORMAT_NETCDF4},
        malformed_case{"decomposition_beyond_int64",
                       set_attribute({"domain_decomposition", NC_UINT64, {0, 1.8e19, 0, 2}}),
                       outside({0, 9223372036854775807, 0, 2}), NC_FORMAT_NETCDF4},
        malformed_case{"full_domain_unlike_the_first_file",
                       set_attribute({"domain_decomposition", NC_INT, {1, 12, 4, 6}}),
                       differs("x", msg::formatted(msg::shape_length_differs, "x",
                                                   msg::length_of_full_domain, 12L, 6L))},
        malformed_case{
            "field_type_unlike_the_first_file",
            [](fx_file& f) { var_named(f, "temp").type = NC_DOUBLE; },
            differs("temp", msg::formatted(msg::shape_type_differs, "double", "float"))}),
    ::testing::PrintToStringParamName());

// A file refused in block 0 leaves nothing of itself behind: neither the
// description of the output that the flush points use, nor the layouts the
// later files are compared with. The third tile has another type for time,
// which the output check refuses, and a decomposed variable more: were its
// description kept, the later blocks would refuse the good tiles.
TEST(reading_refused_file, leaves_the_later_blocks_untouched) {
  temp_dir dir;
  const tile_set set{.tiles = 2, .records = 2, .files_in_set = 3};
  write_tiles(dir, set, {"a.nc", "b.nc"});
  fx_file bad = tile_file(set, 1);
  var_named(bad, "time").type = NC_FLOAT;
  fx_var extra = var_named(bad, "temp");
  extra.name = "extra";
  bad.vars.push_back(extra);
  write_fixture(dir.file("bad.nc"), bad);
  const run_result r = stitch(dir, {"out.nc", "a.nc", "bad.nc", "b.nc"});
  EXPECT_EQ(r.status, STATUS_FAILURE);
  const std::string refused =
      msg::formatted(msg::variable_mismatch, "time", "bad.nc",
                     msg::formatted(msg::shape_type_differs, "float", "double").c_str());
  EXPECT_EQ(r.err, refused + incomplete);  // told of once, in block 0
  expect_joined(dir.file("out.nc"), set);
}

// When the first file fails nothing defines the output; the run must still
// end cleanly with status 1.
TEST(reading_malformed_first_file, fails_the_run_with_its_message) {
  temp_dir dir;
  const tile_set set{.tiles = 2, .records = 1};
  fx_file a = tile_file(set, 0);
  replace_attribute(a, {"domain_decomposition", NC_FLOAT, {1, 6, 1, 3}});
  write_fixture(dir.file("a.nc"), a);
  write_fixture(dir.file("b.nc"), tile_file(set, 1));
  const run_result r = stitch(dir, {"out.nc", "a.nc", "b.nc"});
  EXPECT_EQ(r.status, STATUS_FAILURE);
  EXPECT_TRUE(r.err.starts_with(msg::formatted(msg::decomposition_not_four, "x", "a.nc"))) << r.err;
  EXPECT_TRUE(r.err.ends_with(incomplete)) << r.err;
}

// ---------------------------------------------------------------------------
// "domain_decomposition" values that cannot say where a piece lies, and a
// record dimension that carries one: the tile is refused by name, whichever
// place it has in the set, and the other tile is joined.

struct invalid_decomposition_case {
  const char* label;
  int tile;                    // of two tiles of three columns; the domain has six
  const char* var;             // the variable that carries the values
  std::vector<double> values;  // its "domain_decomposition"
  std::string err;             // the refusal, the file's name in place of %s
  friend void PrintTo(const invalid_decomposition_case& c, std::ostream* os) { *os << c.label; }
};

class reading_invalid_decomposition : public ::testing::TestWithParam<invalid_decomposition_case> {
};

TEST_P(reading_invalid_decomposition, refuses_the_tile_by_name) {
  const invalid_decomposition_case& c = GetParam();
  temp_dir dir;
  const tile_set set{.tiles = 2, .records = 2};
  const std::vector<std::string> names = {"a.nc", "b.nc"};
  for (int t = 0; t < 2; ++t) {
    fx_file f = tile_file(set, t);
    if (t == c.tile) redecompose(f, c.var, c.values);
    write_fixture(dir.file(names[t]), f);
  }
  const run_result r = stitch(dir, {"out.nc", "a.nc", "b.nc"});
  EXPECT_EQ(r.status, STATUS_FAILURE);
  std::string err = c.err;
  err.replace(err.find("%s"), 2, names[c.tile]);
  EXPECT_NE(r.err.find(err), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with(incomplete)) << r.err;
  expect_joined(dir.file("out.nc"), set, {1 - c.tile});
}

std::string piece_ends(const four& v, const char* wrong) {
  return decomposition_line("x", "%s", v, wrong);
}

std::string record_split(const four& v) {
  return msg::formatted(msg::decomposition_splits_records, "time", "%s", v[0], v[1], v[2], v[3]);
}

INSTANTIATE_TEST_SUITE_P(
    cases, reading_invalid_decomposition,
    ::testing::Values(
        // -1 is what "not decomposed" is stored as: the tile would be taken
        // as the whole domain.
        invalid_decomposition_case{"last_index_minus_one",
                                   0,
                                   "x",
                                   {1, 6, 1, -1},
                                   piece_ends({1, 6, 1, -1}, msg::decomposition_ends_before_start)},
        invalid_decomposition_case{"last_index_minus_one_later",
                                   1,
                                   "x",
                                   {1, 6, 4, -1},
                                   piece_ends({1, 6, 4, -1}, msg::decomposition_ends_before_start)},
        invalid_decomposition_case{"reversed",
                                   1,
                                   "x",
                                   {1, 6, 4, 2},
                                   piece_ends({1, 6, 4, 2}, msg::decomposition_ends_before_start)},
        invalid_decomposition_case{"reversed_first",
                                   0,
                                   "x",
                                   {1, 6, 3, 1},
                                   piece_ends({1, 6, 3, 1}, msg::decomposition_ends_before_start)},
        invalid_decomposition_case{"past_the_domain",
                                   1,
                                   "x",
                                   {1, 6, 4, 7},
                                   piece_ends({1, 6, 4, 7}, msg::decomposition_ends_past_full)},
        invalid_decomposition_case{"past_the_domain_from_0",
                                   1,
                                   "x",
                                   {0, 5, 3, 6},
                                   piece_ends({0, 5, 3, 6}, msg::decomposition_ends_past_full)},
        // Tiles split along time would both land on the first records.
        invalid_decomposition_case{
            "record_dimension", 1, "time", {1, 4, 3, 4}, record_split({1, 4, 3, 4})},
        invalid_decomposition_case{
            "record_dimension_first", 0, "time", {1, 4, 1, 2}, record_split({1, 4, 1, 2})},
        invalid_decomposition_case{
            "record_dimension_longer", 1, "time", {1, 3, 1, 3}, record_split({1, 3, 1, 3})}),
    ::testing::PrintToStringParamName());

// A last index that disagrees with the tile's own length: the piece is
// placed by its first index and its length, as before, with a warning that
// -W makes fatal.
TEST(reading_piece_length, unlike_the_tiles_is_placed_with_a_warning) {
  const tile_set set{.tiles = 2, .records = 2};
  const std::vector<std::vector<double>> decompositions = {{1, 6, 4, 5}, {0, 5, 3, 3}};
  for (const std::vector<double>& values : decompositions) {
    temp_dir dir;
    write_fixture(dir.file("a.nc"), tile_file(set, 0));
    fx_file b = tile_file(set, 1);
    replace_attribute(b, {"domain_decomposition", NC_INT, values});
    write_fixture(dir.file("b.nc"), b);
    const std::string warning = msg::formatted(msg::piece_length_differs, "b.nc", "x",
                                               values[3] - values[2] == 1 ? 2LL : 1LL, 3L, 4L, 3L);
    run_result r = stitch(dir, {"out.nc", "a.nc", "b.nc"});
    EXPECT_EQ(r.status, STATUS_OK);
    EXPECT_EQ(r.err, warning);
    expect_joined(dir.file("out.nc"), set);
    r = stitch(dir, {"-W", "out2.nc", "a.nc", "b.nc"});
    EXPECT_EQ(r.status, STATUS_FAILURE);
    EXPECT_EQ(r.err, warning + msg::formatted(msg::warnings_made_errors, 1));
  }
}

// ---------------------------------------------------------------------------
// Placement: the attribute's numbering may start anywhere; only the
// differences count.

struct numbering_case {
  const char* label;
  std::vector<double> decomposition;  // of tile 1 of 4 tiles of 90 columns
  friend void PrintTo(const numbering_case& c, std::ostream* os) { *os << c.label; }
};

class reading_numbering : public ::testing::TestWithParam<numbering_case> {};

TEST_P(reading_numbering, places_the_piece_in_the_same_columns) {
  temp_dir dir;
  // Tile 1 of 4 tiles of 90 columns: columns 90 .. 179 (from 0) of 360.
  const tile_set set{.tiles = 4, .piece = 90, .records = 1, .files_in_set = 1};
  fx_file f = tile_file(set, 1);
  replace_attribute(f, {"domain_decomposition", NC_INT, GetParam().decomposition});
  write_fixture(dir.file("a.nc"), f);
  const run_result r = stitch(dir, {"out.nc", "a.nc"});
  EXPECT_EQ(r.status, STATUS_OK) << r.err;
  expect_joined(dir.file("out.nc"), set, {1});
}

INSTANTIATE_TEST_SUITE_P(origins, reading_numbering,
                         ::testing::Values(numbering_case{"from_one", {1, 360, 91, 180}},
                                           numbering_case{"from_zero", {0, 359, 90, 179}},
                                           numbering_case{"from_minus_ninety", {-90, 269, 0, 89}}),
                         ::testing::PrintToStringParamName());

// ---------------------------------------------------------------------------
// Files read normally: what makes a dimension decomposed is the attribute on
// the variable named like it, wherever that variable stands, and a file may
// have no record dimension.

struct shape_case {
  const char* label;
  tile_set set;
  std::function<void(fx_file&)> change;  // applied to every tile
  friend void PrintTo(const shape_case& c, std::ostream* os) { *os << c.label; }
};

class reading_normally : public ::testing::TestWithParam<shape_case> {};

TEST_P(reading_normally, and_joined_whole) {
  const shape_case& c = GetParam();
  temp_dir dir;
  for (int t = 0; t < c.set.tiles; ++t) {
    fx_file f = tile_file(c.set, t);
    c.change(f);
    write_fixture(dir.file(numbered_name("out.nc", 4, t)), f);
  }
  const run_result r = stitch(dir, {"out.nc"});
  EXPECT_EQ(r.status, STATUS_OK) << r.err;
  EXPECT_EQ(r.err, "");
  expect_joined(dir.file("out.nc"), c.set);
}

void coordinate_last(fx_file& f) {
  std::swap(f.vars[1], f.vars[2]);  // time, temp, x
}

// Neither temp nor scale is named like a dimension, so neither attribute is
// read, however malformed.
void decomposition_on_other_variables(fx_file& f) {
  var_named(f, "temp").atts.push_back({"domain_decomposition", NC_INT, {1, 100, 50, 99}});
  fx_var scale{"scale", NC_INT, {}, {{"domain_decomposition", NC_CHAR, {}, "not numbers"}}};
  scale.values = {7};
  f.vars.push_back(scale);
}

void unchanged(fx_file&) {}

INSTANTIATE_TEST_SUITE_P(
    cases, reading_normally,
    ::testing::Values(
        shape_case{"a_coordinate_after_the_variables_using_it", {.tiles = 3}, coordinate_last},
        shape_case{"an_attribute_on_a_variable_without_its_dimension_is_ignored",
                   {.tiles = 3},
                   decomposition_on_other_variables},
        shape_case{"a_file_without_a_record_dimension", {.tiles = 3, .records = 0}, unchanged}),
    ::testing::PrintToStringParamName());

TEST(reading_undecomposed, when_the_coordinate_has_no_attribute) {
  temp_dir dir;
  const tile_set set{.tiles = 2};
  for (int t = 0; t < 2; ++t) {
    fx_file f = tile_file(set, t);
    var_named(f, "x").atts.clear();
    write_fixture(dir.file(numbered_name("out.nc", 4, t)), f);
  }
  const run_result r = stitch(dir, {"out.nc"});
  ASSERT_EQ(r.status, STATUS_OK) << r.err;
  // Nothing is assembled: x keeps its length and every value comes from the
  // first file.
  const fx_file out = read_fixture(dir.file("out.nc"));
  EXPECT_EQ(dim_named(out, "x").len, set.piece);
  EXPECT_EQ(var_named(out, "x").values, var_named(tile_file(set, 0), "x").values);
  EXPECT_EQ(var_named(out, "temp").values, var_named(tile_file(set, 0), "temp").values);
}

// ---------------------------------------------------------------------------
// Every file gets at least one record call, even one without variables: its
// record count (1, having no record dimension) is settled or checked.

fx_file without_variables(int files_in_set) {
  fx_file f;
  f.gatts = {{"NumFilesInSet", NC_INT, {static_cast<double>(files_in_set)}}};
  return f;
}

TEST(reading_without_variables, a_file_alone_settles_the_record_count) {
  temp_dir dir;
  write_fixture(dir.file("empty.nc"), without_variables(1));
  const run_result r = stitch(dir, {"-v", "out.nc", "empty.nc"});
  EXPECT_EQ(r.status, STATUS_OK) << r.err;
  EXPECT_NE(r.err.find(settled(1, 1, 1)), std::string::npos) << r.err;
  const fx_file out = read_fixture(dir.file("out.nc"));
  EXPECT_TRUE(out.vars.empty());
}

// A file that lacks the variables the others decompose is refused, wherever
// it stands: as the last file of a block it would otherwise describe the
// output for the flush points, and nothing decomposed would be written. It
// is told of once, however many blocks there are.
TEST(reading_without_variables, a_later_file_is_refused_in_every_block) {
  for (const int records : {1, 2}) {
    for (const bool last : {false, true}) {
      SCOPED_TRACE(std::to_string(records) + (last ? " last" : " middle"));
      temp_dir dir;
      const tile_set set{.tiles = 2, .records = records, .files_in_set = 3};
      write_tiles(dir, set, {"a.nc", "b.nc"});
      write_fixture(dir.file("empty.nc"), without_variables(3));
      const std::vector<std::string> args =
          last ? std::vector<std::string>{"out.nc", "a.nc", "b.nc", "empty.nc"}
               : std::vector<std::string>{"out.nc", "a.nc", "empty.nc", "b.nc"};
      const run_result r = stitch(dir, args);
      expect_joined(dir.file("out.nc"), set);
      const std::string refused = msg::formatted(msg::decomposed_variable_missing, "empty.nc", "x");

      EXPECT_EQ(r.status, STATUS_FAILURE);
      EXPECT_EQ(r.err, refused + incomplete);
    }
  }
}

}  // namespace
