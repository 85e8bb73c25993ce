// Whether a set's tiles agree with each other and with the output, end to
// end: tiles whose shapes do not fit the output are refused by name and give
// nothing (the others are joined), points no tile covers and tiles that
// overlap with different values are reported, -a keeps what the output holds,
// a damaged first tile does not leave an empty output, a set without records
// still joins, and messages name the file, the variable and the reason.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "common/exit_status.h"
#include "support/messages.h"
#include "support/nc_fixture.h"
#include "support/numbered_name.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"
#include "support/tile_set.h"

namespace {

const std::string incomplete = without_newline(msg::output_incomplete);

// Whether a line of `err` starts with `prefix` and holds every one of `parts`.
bool has_line(const std::string& err, std::string_view prefix,
              std::initializer_list<std::string> parts) {
  for (const std::string& line : lines_of(err)) {
    if (!line.starts_with(prefix)) continue;
    if (std::all_of(parts.begin(), parts.end(),
                    [&](const std::string& p) { return line.find(p) != std::string::npos; }))
      return true;
  }
  return false;
}

// How many lines of `text` are exactly `line`.
long count_lines(const std::string& text, const std::string& line) {
  const std::vector<std::string> lines = lines_of(text);
  return std::count(lines.begin(), lines.end(), line);
}

std::string quoted(const std::string& name) {
  return "\"" + name + "\"";
}

std::vector<std::string> listed(std::vector<std::string> options, const std::string& out,
                                const std::vector<std::string>& inputs) {
  options.push_back(out);
  options.insert(options.end(), inputs.begin(), inputs.end());
  return options;
}

// ---------------------------------------------------------------------------
// Pieces of a tile_set's field cut anywhere: columns first .. first + count - 1
// of its tiles * piece columns, with the values tile_file gives them.

struct piece {
  std::string name;
  tile_set set;
  long first;
  long count;
};

tile_set whole_of(const tile_set& set) {
  tile_set whole = set;
  whole.tiles = 1;
  whole.piece = set.tiles * set.piece;
  whole.files_in_set = set.files_in_set.value_or(set.tiles);
  return whole;
}

std::vector<double> columns(const std::vector<double>& values, long full, long first, long count) {
  std::vector<double> kept;
  for (std::size_t row = 0; row < values.size() / static_cast<std::size_t>(full); ++row)
    for (long i = first; i < first + count; ++i)
      kept.push_back(values[row * static_cast<std::size_t>(full) + static_cast<std::size_t>(i)]);
  return kept;
}

fx_file piece_file(const piece& p) {
  const tile_set whole = whole_of(p.set);
  fx_file f = tile_file(whole, 0);
  for (fx_dim& d : f.dims)
    if (d.name == "x") d.len = p.count;
  fx_var& x = var_named(f, "x");
  x.values = columns(x.values, whole.piece, p.first, p.count);
  x.atts = {decomposition(1, whole.piece, p.first + 1, p.first + p.count)};
  fx_var& temp = var_named(f, "temp");
  temp.values = columns(temp.values, whole.piece, p.first, p.count);
  return f;
}

// What joining `pieces` in this order gives: later pieces win where they
// overlap, columns no piece covers hold 0; the rest as in the first piece's set.
fx_file joined_pieces(const std::vector<piece>& pieces) {
  const tile_set whole = whole_of(pieces.front().set);
  const long full = whole.piece;
  fx_file want = tile_file(whole, 0);
  fx_var& x = var_named(want, "x");
  fx_var& temp = var_named(want, "temp");
  std::fill(x.values.begin(), x.values.end(), 0.0);
  std::fill(temp.values.begin(), temp.values.end(), 0.0);
  for (const piece& p : pieces) {
    const fx_file source = tile_file(whole_of(p.set), 0);
    const std::vector<double>& from = var_named(source, "temp").values;
    for (long i = p.first; i < p.first + p.count; ++i) {
      x.values[static_cast<std::size_t>(i)] = static_cast<double>(i + 1);
      for (std::size_t row = 0; row < temp.values.size() / static_cast<std::size_t>(full); ++row) {
        const std::size_t at = row * static_cast<std::size_t>(full) + static_cast<std::size_t>(i);
        temp.values[at] = from[at];
      }
    }
  }
  return want;
}

// What joining exactly `tiles` of `set` gives.
fx_file joined_tiles(const tile_set& set, const std::vector<int>& tiles) {
  std::vector<piece> pieces;
  for (const int t : tiles) pieces.push_back({"", set, t * set.piece, set.piece});
  return joined_pieces(pieces);
}

std::vector<int> all_tiles(const tile_set& set) {
  std::vector<int> tiles;
  for (int t = 0; t < set.tiles; ++t) tiles.push_back(t);
  return tiles;
}

std::string values_text(const std::vector<double>& values) {
  std::string text;
  for (const double v : values) text += (text.empty() ? "" : ", ") + std::to_string(v);
  return "{" + text + "}";
}

// Every variable of `want` has, in the output at `out`, the bytes it has
// when `want` is written as a file: the values bit for bit, the record count
// and the lengths included. A difference is shown as values.
void expect_values(const temp_dir& dir, const std::string& out, const fx_file& want) {
  const std::string expected = dir.file("expected.nc");
  write_fixture(expected, want);
  const fx_file got = read_fixture(dir.file(out));
  for (const fx_var& v : want.vars) {
    if (std::none_of(got.vars.begin(), got.vars.end(),
                     [&](const fx_var& g) { return g.name == v.name; })) {
      ADD_FAILURE() << "the output has no variable " << v.name;
      continue;
    }
    if (read_var_bytes(dir.file(out), v.name) == read_var_bytes(expected, v.name)) continue;
    ADD_FAILURE() << "variable " << v.name << " holds "
                  << values_text(var_named(got, v.name).values) << "\n  instead of "
                  << values_text(var_named(read_fixture(expected), v.name).values);
  }
  std::filesystem::remove(expected);
}

// ---------------------------------------------------------------------------
// A later tile whose variables do not have the output's shape is refused by
// name; the other tiles are joined and the refused one's columns are holes.
// Every tile also holds w(time, z), a variable that is not decomposed.

constexpr long level_count = 3;

// Adds z and w(time, z) (w(z) without records), its values from `offset` on.
void add_levels(fx_file& f, long levels, double offset) {
  const bool records = !f.dims.empty() && f.dims.front().unlimited;
  f.dims.push_back({"z", levels});
  fx_var w{"w", NC_FLOAT, {"z"}};
  if (records) w.dims.insert(w.dims.begin(), "time");
  const long rows = records ? f.dims.front().len : 1;
  for (long r = 0; r < rows; ++r)
    for (long k = 0; k < levels; ++k)
      w.values.push_back(offset + 10.0 * r + static_cast<double>(k));
  f.vars.push_back(w);
}

struct refused_case {
  const char* label;
  tile_set set;
  void (*every)(fx_file& f);  // applied to every tile and the expected output
  void (*later)(fx_file& f);  // applied to the last tile only
  const char* variable;       // the one that does not match
  friend void PrintTo(const refused_case& c, std::ostream* os) { *os << c.label; }
};

void with_levels(fx_file& f) {
  add_levels(f, level_count, 0.5);
}

void temp_without_records(fx_file& f) {
  fx_var& temp = var_named(f, "temp");
  temp.dims = {"x"};
  temp.values.resize(static_cast<std::size_t>(dim_named(f, "x").len));
}

// temp(time, z, x), each level a multiple of temp(time, x); holes stay 0.
void temp_on_levels(fx_file& f) {
  with_levels(f);
  fx_var& temp = var_named(f, "temp");
  const std::size_t columns = static_cast<std::size_t>(dim_named(f, "x").len);
  std::vector<double> values;
  for (std::size_t row = 0; row < temp.values.size() / columns; ++row)
    for (long k = 0; k < level_count; ++k)
      for (std::size_t i = 0; i < columns; ++i)
        values.push_back(temp.values[row * columns + i] * static_cast<double>(k + 1));
  temp.dims = {"time", "z", "x"};
  temp.values = values;
}

void levels_without_records(fx_file& f) {
  fx_var& temp = var_named(f, "temp");
  temp.dims = {"z", "x"};
  temp.values.resize(static_cast<std::size_t>(level_count * dim_named(f, "x").len));
}

// z of another length, and w with other values.
void relevel(fx_file& f, long levels) {
  std::erase_if(f.vars, [](const fx_var& v) { return v.name == "w"; });
  std::erase_if(f.dims, [](const fx_dim& d) { return d.name == "z"; });
  add_levels(f, levels, 500.5);
}

void fewer_levels(fx_file& f) {
  relevel(f, level_count - 1);
}

void more_levels(fx_file& f) {
  relevel(f, level_count + 1);
}

class join_refuses : public ::testing::TestWithParam<refused_case> {};

TEST_P(join_refuses, a_later_tile_of_another_shape_and_joins_the_others) {
  const refused_case& c = GetParam();
  temp_dir dir;
  const std::vector<std::string> names = numbered_names("in.nc", 4, 0, c.set.tiles);
  for (int t = 0; t < c.set.tiles; ++t) {
    fx_file f = tile_file(c.set, t);
    c.every(f);
    if (t == c.set.tiles - 1) c.later(f);
    write_fixture(dir.file(names[static_cast<std::size_t>(t)]), f);
  }
  const run_result r = stitch(dir, listed({}, "out.nc", names));
  EXPECT_EQ(r.status, STATUS_FAILURE) << r.err;
  EXPECT_TRUE(has_line(r.err, "Error: ", {quoted(names.back()), quoted(c.variable)})) << r.err;
  EXPECT_TRUE(r.err.ends_with(incomplete + "\n")) << r.err;
  std::vector<int> others = all_tiles(c.set);
  others.pop_back();
  fx_file want = joined_tiles(c.set, others);
  c.every(want);
  expect_values(dir, "out.nc", want);
}

INSTANTIATE_TEST_SUITE_P(
    shapes, join_refuses,
    ::testing::Values(
        // The output's temp has one dimension more than the tile's.
        refused_case{"fewer_dimensions", {.tiles = 3}, with_levels, temp_without_records, "temp"},
        // temp(z, x) has the lengths of temp(time, z, x) without its record
        // dimension, which was all that was compared.
        refused_case{"record_variable_only_in_the_first_tile",
                     {.tiles = 3},
                     temp_on_levels,
                     levels_without_records,
                     "temp"},
        refused_case{"shorter_dimension_of_a_variable_not_decomposed",
                     {.tiles = 3},
                     with_levels,
                     fewer_levels,
                     "w"},
        refused_case{"longer_dimension_of_a_variable_not_decomposed",
                     {.tiles = 3},
                     with_levels,
                     more_levels,
                     "w"},
        // Groups of one file: every group's first file writes w's later
        // records, and the short one wrote part of one.
        refused_case{"shorter_dimension_in_a_group_of_its_own",
                     {.tiles = 3, .files_in_set = 1},
                     with_levels,
                     fewer_levels,
                     "w"}),
    ::testing::PrintToStringParamName());

// ---------------------------------------------------------------------------
// A tile of another time segment: the same shape, but its record coordinate
// says other times (and its fields hold other data). Every tile must hold
// the first accepted tile's record coordinate at every record; one that does
// not is refused by name, once in each block where it differs, with the
// record and both values, and the other tiles are joined.

// The tile's records a year later, with other values.
void a_year_later(fx_file& f) {
  for (double& t : var_named(f, "time").values) t += 365;
  for (double& v : var_named(f, "temp").values) v += 1000;
}

// Only its last record a day later.
void last_record_later(fx_file& f) {
  var_named(f, "time").values.back() += 1;
}

// Record 0 at -0 instead of 0: equal as numbers, but not bit for bit.
void negative_zero(fx_file& f) {
  var_named(f, "time").values[0] = -0.0;
}

// One error line: at `record`, tile `tile` holds `value`, the first tile
// `first_value`.
struct segment_refusal {
  long record;
  int tile;
  const char* value;
  const char* first_value;
};

struct segment_case {
  const char* label;
  std::vector<std::string> options;
  void (*change)(fx_file& f);
  int odd;  // the tile changed
  std::vector<segment_refusal> lines;
  std::vector<int> joined;  // the tiles the output holds
  bool numbered = false;    // found by number from the output's name, else listed
  tile_set set = {.tiles = 3, .records = 3};
  friend void PrintTo(const segment_case& c, std::ostream* os) { *os << c.label; }
};

class join_record_coordinate : public ::testing::TestWithParam<segment_case> {};

TEST_P(join_record_coordinate, of_another_time_segment_is_refused_by_name) {
  const segment_case& c = GetParam();
  temp_dir dir;
  const std::vector<std::string> names =
      numbered_names(c.numbered ? "out.nc" : "in.nc", 4, 0, c.set.tiles);
  for (int t = 0; t < c.set.tiles; ++t) {
    fx_file f = tile_file(c.set, t);
    if (t == c.odd) c.change(f);
    write_fixture(dir.file(names[static_cast<std::size_t>(t)]), f);
  }
  const run_result r = stitch(
      dir, c.numbered ? listed(c.options, "out.nc", {}) : listed(c.options, "out.nc", names));
  EXPECT_EQ(r.status, STATUS_FAILURE) << r.err;
  std::string want_err;
  for (const segment_refusal& l : c.lines)
    want_err +=
        record_coordinate_error(l.record, "time", l.value, names[static_cast<std::size_t>(l.tile)],
                                l.first_value, names[0]) +
        "\n";
  EXPECT_EQ(r.err, want_err + incomplete + "\n");

  fx_file want = joined_tiles(c.set, c.joined);
  if (c.odd == 0) {
    // The first tile defines the output: its own times and values.
    fx_file first = tile_file(c.set, 0);
    c.change(first);
    var_named(want, "time").values = var_named(first, "time").values;
    std::vector<double>& temp = var_named(want, "temp").values;
    const std::vector<double>& from = var_named(first, "temp").values;
    const std::size_t full = static_cast<std::size_t>(c.set.tiles * c.set.piece);
    const std::size_t piece = static_cast<std::size_t>(c.set.piece);
    for (std::size_t row = 0; row < temp.size() / full; ++row)
      std::copy_n(from.begin() + static_cast<long>(row * piece), piece,
                  temp.begin() + static_cast<long>(row * full));
  }
  expect_values(dir, "out.nc", want);
}

INSTANTIATE_TEST_SUITE_P(
    segments, join_record_coordinate,
    ::testing::Values(
        // Blocks of one record: refused in each, told once.
        segment_case{"a_later_tile", {}, a_year_later, 2, {{0, 2, "365", "0"}}, {0, 1}},
        segment_case{"a_later_tile_with_warnings_fatal",
                     {"-W"},
                     a_year_later,
                     2,
                     {{0, 2, "365", "0"}},
                     {0, 1}},
        segment_case{"a_later_tile_in_blocks_of_two",
                     {"-k", "2"},
                     a_year_later,
                     1,
                     {{0, 1, "365", "0"}},
                     {0, 2}},
        segment_case{"a_later_tile_in_one_block",
                     {"-k", "0"},
                     a_year_later,
                     1,
                     {{0, 1, "365", "0"}},
                     {0, 2},
                     true},
        // Groups of one file: the first file of each group wrote its own
        // times into the output's records after the first.
        segment_case{"a_later_group",
                     {"-k", "3"},
                     a_year_later,
                     2,
                     {{0, 2, "365", "0"}},
                     {0, 1},
                     false,
                     {.tiles = 3, .records = 3, .files_in_set = 1}},
        // The first tile defines the output, and the others disagree with it.
        segment_case{"a_later_first_tile",
                     {"-k", "2"},
                     a_year_later,
                     0,
                     {{0, 1, "0", "365"}, {0, 2, "0", "365"}},
                     {0}},
        // Every record is compared, not only the first of a block; block 0
        // compares them all, so none of the tile's records is joined.
        segment_case{"only_the_last_record_later",
                     {"-k", "3"},
                     last_record_later,
                     1,
                     {{2, 1, "2", "1"}},
                     {0, 2}},
        segment_case{"only_the_last_record_later_in_blocks_of_one",
                     {"-k", "1"},
                     last_record_later,
                     1,
                     {{2, 1, "2", "1"}},
                     {0, 2}},
        segment_case{
            "negative_zero", {"-k", "3"}, negative_zero, 2, {{0, 2, "-0", "0"}}, {0, 1}, true}),
    ::testing::PrintToStringParamName());

// A NaN agrees with any NaN, whatever its bits: the join is what it was.
TEST(join_record_coordinate, a_nan_agrees_with_every_nan) {
  temp_dir dir;
  const tile_set set{.tiles = 3, .records = 3};
  const std::vector<std::string> names = numbered_names("in.nc", 4, 0, set.tiles);
  const double nans[] = {std::bit_cast<double>(0x7ff8000000000000ull),
                         std::bit_cast<double>(0xfff8000000000001ull),
                         std::bit_cast<double>(0x7ff0000000000002ull)};
  for (int t = 0; t < set.tiles; ++t) {
    fx_file f = tile_file(set, t);
    var_named(f, "time").values[1] = nans[t];
    write_fixture(dir.file(names[static_cast<std::size_t>(t)]), f);
  }
  const run_result r = stitch(dir, listed({}, "out.nc", names));
  EXPECT_EQ(r.status, STATUS_OK) << r.err;
  EXPECT_EQ(r.err, "");
  fx_file want = joined_tiles(set, all_tiles(set));
  var_named(want, "time").values[1] = nans[0];
  expect_values(dir, "out.nc", want);
}

// ---------------------------------------------------------------------------
// Points of a decomposed variable that no tile covers: one warning per
// variable with their number (none where -m fills them), status 0 unless -W.

struct hole_case {
  const char* label;
  tile_set set;
  std::vector<int> listed_tiles;
  std::vector<std::string> options;
  int status;
  long holes;                   // points of one record (0: the set is complete)
  bool missing_values = false;  // x and temp say what fills their holes (0, as without -m)
  friend void PrintTo(const hole_case& c, std::ostream* os) { *os << c.label; }
};

class join_holes : public ::testing::TestWithParam<hole_case> {};

TEST_P(join_holes, are_counted_per_variable) {
  const hole_case& c = GetParam();
  temp_dir dir;
  std::vector<std::string> names;
  for (const int t : c.listed_tiles) {
    names.push_back(numbered_name("in.nc", 4, t));
    fx_file f = tile_file(c.set, t);
    if (c.missing_values)
      for (const char* v : {"x", "temp"})
        var_named(f, v).atts.push_back(num_att("missing_value", NC_FLOAT, {0}));
    write_fixture(dir.file(names.back()), f);
  }
  const run_result r = stitch(dir, listed(c.options, "out.nc", names));
  EXPECT_EQ(r.status, c.status) << r.err;
  const bool filled =
      c.missing_values && std::find(c.options.begin(), c.options.end(), "-m") != c.options.end();
  if (c.holes == 0 || filled) {
    EXPECT_EQ(r.err, "");
  } else {
    const long points = c.set.tiles * c.set.piece;
    EXPECT_EQ(count_lines(r.err, hole_warning("x", c.holes, points)), 1) << r.err;
    EXPECT_EQ(count_lines(r.err, hole_warning("temp", c.holes, points)), 1) << r.err;
    // A run failed by -W says so last.
    if (c.status == STATUS_FAILURE) {
      EXPECT_TRUE(r.err.ends_with(msg::formatted(msg::warnings_made_errors, 2))) << r.err;
    }
  }
  expect_values(dir, "out.nc", joined_tiles(c.set, c.listed_tiles));
}

const tile_set three_of_two{.tiles = 3, .files_in_set = 2};
const tile_set three{.tiles = 3};

// Under -W any warning fails the run: the rows that must stay silent use it.
INSTANTIATE_TEST_SUITE_P(
    sets, join_holes,
    ::testing::Values(
        hole_case{"a_listed_tile_missing", three_of_two, {0, 2}, {}, STATUS_OK, 3},
        hole_case{"a_listed_tile_missing_strict", three_of_two, {0, 2}, {"-W"}, STATUS_FAILURE, 3},
        hole_case{
            "a_listed_tile_missing_filled", three_of_two, {0, 2}, {"-m", "-W"}, STATUS_OK, 3, true},
        // -m has nothing to fill the holes of variables without a missing value with.
        hole_case{"a_listed_tile_missing_no_fill_value",
                  three_of_two,
                  {0, 2},
                  {"-m", "-W"},
                  STATUS_FAILURE,
                  3},
        hole_case{"fewer_listed_than_the_set_says", three, {0, 1}, {}, STATUS_OK, 3},
        hole_case{
            "fewer_listed_than_the_set_says_strict", three, {0, 1}, {"-W"}, STATUS_FAILURE, 3},
        hole_case{"fewer_listed_than_the_set_says_filled",
                  three,
                  {0, 1},
                  {"-m", "-W"},
                  STATUS_OK,
                  3,
                  true},
        hole_case{"complete_set", three, {0, 1, 2}, {"-W"}, STATUS_OK, 0}),
    ::testing::PrintToStringParamName());

// ---------------------------------------------------------------------------
// Overlapping pieces: a warning naming the variable and both files when
// their values differ on a shared point, none when they agree.

struct overlap_case {
  const char* label;
  std::vector<piece> pieces;
  std::vector<std::string> options;
  int status;
  std::vector<std::string> conflict;  // the files the temp warning names; empty: no warning
  friend void PrintTo(const overlap_case& c, std::ostream* os) { *os << c.label; }
};

std::string overlap_warning(const std::string& var, const std::string& a, const std::string& b) {
  return without_newline(msg::formatted(msg::overlap_warning, var.c_str(), a.c_str(), b.c_str()));
}

class join_overlaps : public ::testing::TestWithParam<overlap_case> {};

TEST_P(join_overlaps, warn_only_where_values_differ) {
  const overlap_case& c = GetParam();
  temp_dir dir;
  std::vector<std::string> names;
  for (const piece& p : c.pieces) {
    write_fixture(dir.file(p.name), piece_file(p));
    names.push_back(p.name);
  }
  const run_result r = stitch(dir, listed(c.options, "out.nc", names));
  EXPECT_EQ(r.status, c.status) << r.err;
  if (c.conflict.empty()) {
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_EQ(count_lines(r.err, overlap_warning("temp", c.conflict[0], c.conflict[1])), 1)
        << r.err;
    // x holds the same values in both tilings.
    EXPECT_FALSE(has_line(r.err, "Warning: ", {"\"x\""})) << r.err;
  }
  expect_values(dir, "out.nc", joined_pieces(c.pieces));
}

// The halves of one run and the thirds of another over the same six
// columns: the first half and the second third share column 2.
const tile_set halves{.tiles = 2, .piece = 3, .files_in_set = 3};
const tile_set thirds{.tiles = 3, .piece = 2, .files_in_set = 3, .offset = 5000};
const std::vector<piece> two_tilings = {{"half.nc.0000", halves, 0, 3},
                                        {"third.nc.0001", thirds, 2, 2},
                                        {"third.nc.0002", thirds, 4, 2}};
// Neighbours that share their edge column, as on a staggered grid.
const tile_set five{.tiles = 1, .piece = 5, .files_in_set = 2};
const std::vector<piece> shared_edge = {{"west.nc", five, 0, 3}, {"east.nc", five, 2, 3}};

// Under -W any warning fails the run: the row that must stay silent uses it.
INSTANTIATE_TEST_SUITE_P(
    pieces, join_overlaps,
    ::testing::Values(
        overlap_case{
            "two_tilings_mixed", two_tilings, {}, STATUS_OK, {"half.nc.0000", "third.nc.0001"}},
        overlap_case{"two_tilings_mixed_strict",
                     two_tilings,
                     {"-W"},
                     STATUS_FAILURE,
                     {"half.nc.0000", "third.nc.0001"}},
        overlap_case{"shared_edge_with_equal_values", shared_edge, {"-W"}, STATUS_OK, {}}),
    ::testing::PrintToStringParamName());

// Tiles cut along y whose y has lost its "domain_decomposition": y is then
// not decomposed, and both tiles' temp(y, x) land on the same rows.
fx_file row_tile(int t) {
  fx_file f;
  f.dims = {{"y", 2}, {"x", 4}};
  fx_var y{"y", NC_DOUBLE, {"y"}, {}, {2.0 * t + 1, 2.0 * t + 2}};
  fx_var x{"x", NC_DOUBLE, {"x"}, {decomposition(1, 4, 1, 4)}, {1, 2, 3, 4}};
  fx_var temp{"temp", NC_FLOAT, {"y", "x"}};
  for (int j = 0; j < 2; ++j)
    for (int i = 0; i < 4; ++i) temp.values.push_back(10.0 * (2 * t + j) + i + 0.5);
  f.vars = {y, x, temp};
  f.gatts = {num_att("NumFilesInSet", NC_INT, {2})};
  return f;
}

TEST(join_overlaps, of_tiles_placed_at_the_same_offset_are_reported) {
  temp_dir dir;
  write_fixture(dir.file("south.nc"), row_tile(0));
  write_fixture(dir.file("north.nc"), row_tile(1));
  const run_result r = stitch(dir, {"out.nc", "south.nc", "north.nc"});
  EXPECT_EQ(r.status, STATUS_OK) << r.err;
  EXPECT_EQ(count_lines(r.err, overlap_warning("temp", "south.nc", "north.nc")), 1) << r.err;
  EXPECT_FALSE(has_line(r.err, "Warning: ", {"\"x\""})) << r.err;
  fx_file want = row_tile(1);
  var_named(want, "y").values = var_named(row_tile(0), "y").values;
  expect_values(dir, "out.nc", want);
}

// ---------------------------------------------------------------------------
// Tiles that disagree on the size of the set.

struct count_case {
  const char* label;
  int says;  // tile 2's "NumFilesInSet"; the others say 3
  std::vector<std::string> options;
  int status;
  friend void PrintTo(const count_case& c, std::ostream* os) { *os << c.label; }
};

class join_set_size : public ::testing::TestWithParam<count_case> {};

TEST_P(join_set_size, disagreement_is_reported_by_file) {
  const count_case& c = GetParam();
  temp_dir dir;
  const std::vector<std::string> names = numbered_names("in.nc", 4, 0, three.tiles);
  write_tiles(dir, three, {names[0], names[1]});
  tile_set other = three;
  other.files_in_set = c.says;
  write_fixture(dir.file(names[2]), tile_file(other, 2));
  const run_result r = stitch(dir, listed(c.options, "out.nc", names));
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(count_lines(r.err, without_newline(msg::formatted(msg::set_size_disagrees, "in.nc.0002",
                                                              c.says, 3))),
            1)
      << r.err;
  expect_values(dir, "out.nc", joined_tiles(three, all_tiles(three)));
}

INSTANTIATE_TEST_SUITE_P(counts, join_set_size,
                         ::testing::Values(count_case{"more", 4, {}, STATUS_OK},
                                           count_case{"fewer", 2, {}, STATUS_OK},
                                           count_case{"more_strict", 4, {"-W"}, STATUS_FAILURE}),
                         ::testing::PrintToStringParamName());

// ---------------------------------------------------------------------------
// Variables are matched by name: a tile that lists them in another order (as
// one re-saved by a program that sorts them does) joins as if it listed them
// in the first tile's, bit for bit, and the output keeps the first tile's
// order. Every tile also holds w(time, z), a variable that is not decomposed.

// The variables of `f` in the reverse of their order.
void reverse_variables(fx_file& f) {
  std::reverse(f.vars.begin(), f.vars.end());
}

// The same, but temp first: the order stays otherwise.
void temp_first(fx_file& f) {
  const auto temp =
      std::find_if(f.vars.begin(), f.vars.end(), [](const fx_var& v) { return v.name == "temp"; });
  std::rotate(f.vars.begin(), temp, temp + 1);
}

struct reordered_case {
  const char* label;
  tile_set set;
  std::vector<std::string> options;
  std::vector<int> reordered;  // tiles written in another order
  void (*reorder)(fx_file& f);
  int unlisted = -1;  // a tile left off the command line: its columns are holes
  friend void PrintTo(const reordered_case& c, std::ostream* os) { *os << c.label; }
};

class join_reordered : public ::testing::TestWithParam<reordered_case> {};

struct joined_run {
  run_result run;
  std::string bytes;  // of the output
};

// Writes `set` (with w) as a numbered set in `dir`, the tiles in c.reordered
// reordered when `reorder` is set, and joins the tiles listed.
joined_run join_listed(const reordered_case& c, bool reorder) {
  temp_dir dir;
  const std::vector<std::string> names = numbered_names("in.nc", 4, 0, c.set.tiles);
  std::vector<std::string> listed_names;
  for (int t = 0; t < c.set.tiles; ++t) {
    fx_file f = tile_file(c.set, t);
    with_levels(f);
    if (reorder && std::find(c.reordered.begin(), c.reordered.end(), t) != c.reordered.end())
      c.reorder(f);
    write_fixture(dir.file(names[static_cast<std::size_t>(t)]), f);
    if (t != c.unlisted) listed_names.push_back(names[static_cast<std::size_t>(t)]);
  }
  joined_run j;
  j.run = stitch(dir, listed(c.options, "out.nc", listed_names));
  j.bytes = read_file_bytes(dir.file("out.nc"));
  return j;
}

TEST_P(join_reordered, tiles_join_as_in_the_first_tiles_order) {
  const reordered_case& c = GetParam();
  const joined_run in_order = join_listed(c, false);
  ASSERT_EQ(in_order.run.status, STATUS_OK) << in_order.run.err;
  ASSERT_FALSE(in_order.bytes.empty());
  const joined_run reordered = join_listed(c, true);
  EXPECT_EQ(reordered.run.status, STATUS_OK);
  EXPECT_EQ(reordered.run.err, in_order.run.err);
  EXPECT_TRUE(reordered.bytes == in_order.bytes) << "the outputs differ";
}

INSTANTIATE_TEST_SUITE_P(
    orders, join_reordered,
    ::testing::Values(
        reordered_case{"second_tile_reversed", {.tiles = 3}, {}, {1}, reverse_variables},
        reordered_case{"later_tiles_reversed_with_rows_and_stat",
                       {.tiles = 3, .records = 3, .rows = 2, .stat = true},
                       {"-k", "3"},
                       {1, 2},
                       reverse_variables},
        // Each tile a group of its own: the later groups' first files write
        // the variables that are not decomposed.
        reordered_case{"groups_of_one_file",
                       {.tiles = 3, .records = 3, .files_in_set = 1},
                       {"-k", "2"},
                       {1, 2},
                       temp_first},
        reordered_case{"netcdf4_output",
                       {.tiles = 3, .records = 2, .stat = true},
                       {"-n4", "-m"},
                       {2},
                       temp_first},
        reordered_case{"netcdf4_tiles",
                       {.tiles = 2, .records = 2, .format = NC_FORMAT_NETCDF4, .stat = true},
                       {},
                       {1},
                       reverse_variables},
        // The holes are counted for the output's variables, whatever the
        // order the tile that has the others gives them.
        reordered_case{"hole_beside_a_reordered_tile",
                       {.tiles = 3, .records = 2, .stat = true},
                       {},
                       {1},
                       reverse_variables,
                       2}),
    ::testing::PrintToStringParamName());

// The output keeps the first tile's order; the later ones are matched to it
// by name, also when they are added with -a (to an output whose own order
// the tiles do not have).
TEST(join_reordered, tile_added_with_a_joins_as_in_order) {
  const tile_set set{.tiles = 3, .stat = true};
  auto late_join = [&](bool reorder) {
    temp_dir dir;
    const std::vector<std::string> names = numbered_names("out.nc", 4, 0, set.tiles);
    for (int t = 0; t < 2; ++t) write_fixture(dir.file(names[t]), tile_file(set, t));
    EXPECT_EQ(stitch(dir, {"-f", "out.nc"}).status, STATUS_FAILURE);  // out.nc.0002 is missing
    fx_file late = tile_file(set, 2);
    if (reorder) reverse_variables(late);
    write_fixture(dir.file(names[2]), late);
    const run_result r = stitch(dir, {"-a", "out.nc", names[2]});
    EXPECT_EQ(r.status, STATUS_OK) << r.err;
    expect_values(dir, "out.nc", joined_tiles(set, all_tiles(set)));
    return read_file_bytes(dir.file("out.nc"));
  };
  const std::string in_order = late_join(false);
  EXPECT_TRUE(late_join(true) == in_order) << "the outputs differ";
}

// ---------------------------------------------------------------------------
// -a adds tiles to the records the output has, and keeps everything else.

class join_append : public ::testing::TestWithParam<const char*> {};

TEST_P(join_append, a_late_tile_keeps_the_rest_of_the_output) {
  const std::string option = GetParam();
  std::vector<std::string> options;
  if (!option.empty()) options.push_back(option);
  temp_dir dir;
  const tile_set set{.tiles = 4};
  const std::vector<std::string> names = numbered_names("out.nc", 4, 0, set.tiles);
  auto tile = [&](int t) {
    fx_file f = tile_file(set, t);
    var_named(f, "temp").atts.push_back(num_att("missing_value", NC_FLOAT, {-999}));
    return f;
  };
  for (int t = 0; t < 3; ++t) write_fixture(dir.file(names[static_cast<std::size_t>(t)]), tile(t));
  std::vector<std::string> first = options;
  first.insert(first.end(), {"-f", "out.nc"});
  ASSERT_EQ(stitch(dir, first).status, STATUS_FAILURE);  // out.nc.0003 cannot be opened

  write_fixture(dir.file(names[3]), tile(3));
  std::vector<std::string> late = options;
  late.insert(late.end(), {"-a", "out.nc", names[3]});
  const run_result r = stitch(dir, late);
  EXPECT_EQ(r.status, STATUS_OK) << r.err;
  EXPECT_FALSE(has_line(r.err, head_of(msg::holes_warning), {tail_of(msg::holes_warning)}))
      << r.err;
  fx_file want = joined_tiles(set, all_tiles(set));
  expect_values(dir, "out.nc", want);
}

INSTANTIATE_TEST_SUITE_P(fills, join_append, ::testing::Values("", "-m"), [](const auto& info) {
  return *info.param ? std::string("missing_values") : "zeros";
});

TEST(join_append, refuses_other_records_and_leaves_the_output_as_it_was) {
  temp_dir dir;
  const tile_set set{.tiles = 2};
  const std::vector<std::string> early = numbered_names("early.nc", 4, 0, set.tiles);
  const std::vector<std::string> later = numbered_names("later.nc", 4, 0, set.tiles);
  write_tiles(dir, set, early);
  // The same record numbers, later in time.
  for (int t = 0; t < set.tiles; ++t) {
    fx_file f = tile_file(set, t);
    for (double& v : var_named(f, "time").values) v += 10;
    for (double& v : var_named(f, "temp").values) v += 1000;
    write_fixture(dir.file(later[static_cast<std::size_t>(t)]), f);
  }
  ASSERT_EQ(stitch(dir, listed({}, "out.nc", early)).status, STATUS_OK);
  const std::string before = read_file_bytes(dir.file("out.nc"));

  const run_result r = stitch(dir, listed({"-a"}, "out.nc", later));
  EXPECT_EQ(r.status, STATUS_FAILURE) << r.err;
  const std::regex of_later(pattern_of(
      msg::record_differs_from_output,
      {"[0-9]+", "time", ".*", "(" + literal(later[0]) + "|" + literal(later[1]) + ")", ".*"}));
  bool named = false;
  for (const std::string& line : lines_of(r.err)) named = named || std::regex_match(line, of_later);
  EXPECT_TRUE(named) << r.err;
  EXPECT_TRUE(read_file_bytes(dir.file("out.nc")) == before) << "the output changed";
}

// Tiles of two segments in one -a run: the one of other records is found
// before anything is written, also when an earlier tile of the run agrees
// and blocks of two records would have written its records already.
TEST(join_append, refuses_a_mixed_run_before_writing_anything) {
  temp_dir dir;
  const tile_set set{.tiles = 2, .records = 3};
  write_tiles(dir, set, numbered_names("early.nc", 4, 0, set.tiles));
  ASSERT_EQ(stitch(dir, listed({}, "out.nc", numbered_names("early.nc", 4, 0, 2))).status,
            STATUS_OK);
  fx_file other = tile_file(set, 1);
  for (double& v : var_named(other, "time").values) v += 10;
  write_fixture(dir.file("other.nc"), other);
  const std::string before = read_file_bytes(dir.file("out.nc"));

  const run_result r = stitch(dir, {"-a", "-k", "2", "out.nc", "early.nc.0000", "other.nc"});
  EXPECT_EQ(r.status, STATUS_FAILURE) << r.err;
  EXPECT_TRUE(has_line(
      r.err, up_to(msg::formatted(msg::record_differs, 0LL, "time", "", "", "", ""), " is "),
      {quoted("other.nc")}))
      << r.err;
  EXPECT_TRUE(read_file_bytes(dir.file("out.nc")) == before) << "the output changed";
}

// -a with a numbered set whose first tile cannot be read: the join walks on
// past it, to the tiles that tell the set's size, so the check of the
// records must follow it there. Here those tiles hold other records: the
// run is refused before anything is written.
struct damaged_append_case {
  const char* label;
  void (*damage)(const temp_dir& dir, const std::string& name);
  int format = NC_FORMAT_CLASSIC;  // of the later tiles
  friend void PrintTo(const damaged_append_case& c, std::ostream* os) { *os << c.label; }
};

void cut_in_header(const temp_dir& dir, const std::string& name) {
  std::filesystem::resize_file(dir.file(name), 40);
}

void cut_in_data(const temp_dir& dir, const std::string& name) {
  const std::string path = dir.file(name);
  std::filesystem::resize_file(path, std::filesystem::file_size(path) - 4);
}

// A tile of the output's own records, but whose set size the join refuses.
void set_size_as_text(const temp_dir& dir, const std::string& name) {
  fx_file f = tile_file({.tiles = 3}, 0);
  f.gatts = {text_att("NumFilesInSet", "3")};
  write_fixture(dir.file(name), f);
}

class join_append_damaged_first : public ::testing::TestWithParam<damaged_append_case> {};

TEST_P(join_append_damaged_first, tile_does_not_hide_the_others_records) {
  const damaged_append_case& c = GetParam();
  temp_dir dir;
  const tile_set set{.tiles = 3};
  const std::vector<std::string> early = numbered_names("early.nc", 4, 0, set.tiles);
  write_tiles(dir, set, early);
  ASSERT_EQ(stitch(dir, listed({}, "out.nc", early)).status, STATUS_OK);
  const std::string before = read_file_bytes(dir.file("out.nc"));
  const std::vector<std::string> later = numbered_names("out.nc", 4, 0, set.tiles);
  for (int t = 0; t < set.tiles; ++t) {
    fx_file f = tile_file(set, t);
    f.format = c.format;
    a_year_later(f);
    write_fixture(dir.file(later[static_cast<std::size_t>(t)]), f);
  }
  c.damage(dir, later[0]);

  const run_result r = stitch(dir, {"-a", "out.nc"});
  EXPECT_EQ(r.status, STATUS_FAILURE) << r.err;
  EXPECT_EQ(r.err,
            msg::formatted(msg::record_differs_from_output, 0L, "time", "365", "out.nc.0001", "0"));
  EXPECT_TRUE(read_file_bytes(dir.file("out.nc")) == before) << "the output changed";
}

INSTANTIATE_TEST_SUITE_P(
    damages, join_append_damaged_first,
    ::testing::Values(damaged_append_case{"cut_in_header", cut_in_header},
                      damaged_append_case{"cut_in_data", cut_in_data},
                      damaged_append_case{"set_size_as_text", set_size_as_text},
                      damaged_append_case{"netcdf4_cut_in_data", cut_in_data, NC_FORMAT_NETCDF4}),
    ::testing::PrintToStringParamName());

// Tiles with more records than the output: the records it gains hold what a
// new output would, 0 or with -m the output's own missing value, and their
// holes are told; the records it had keep their values.
class join_append_records : public ::testing::TestWithParam<const char*> {};

TEST_P(join_append_records, beyond_the_output_fill_their_holes) {
  const std::string option = GetParam();
  temp_dir dir;
  const tile_set two{.tiles = 2, .records = 2};
  const tile_set three{.tiles = 2, .records = 3};
  auto with_missing = [](fx_file f) {
    var_named(f, "temp").atts.push_back(num_att("missing_value", NC_FLOAT, {-999}));
    return f;
  };
  for (int t = 0; t < 2; ++t) {
    write_fixture(dir.file(numbered_name("old.nc", 4, t)), with_missing(tile_file(two, t)));
    write_fixture(dir.file(numbered_name("new.nc", 4, t)), with_missing(tile_file(three, t)));
  }
  ASSERT_EQ(stitch(dir, {"out.nc", "old.nc.0000", "old.nc.0001"}).status, STATUS_OK);
  std::vector<std::string> args;
  if (!option.empty()) args.push_back(option);
  args.insert(args.end(), {"-a", "out.nc", "new.nc.0000"});
  const run_result r = stitch(dir, args);
  EXPECT_EQ(r.status, STATUS_OK) << r.err;
  if (option.empty())
    EXPECT_EQ(r.err, hole_warning("temp", 3, 6) + "\n");
  else
    EXPECT_EQ(r.err, "");

  fx_file want = joined_tiles(three, {0, 1});
  std::vector<double>& temp = var_named(want, "temp").values;
  for (long x = 3; x < 6; ++x)
    temp[2 * 6 + static_cast<std::size_t>(x)] = option.empty() ? 0 : -999;
  expect_values(dir, "out.nc", want);
}

INSTANTIATE_TEST_SUITE_P(fills, join_append_records, ::testing::Values("", "-m"),
                         [](const auto& info) {
                           return *info.param ? std::string("missing_values") : "zeros";
                         });

// Appending, a tile must describe every variable of the output until one has
// told which are decomposed: the first one accepted describes the output for
// the writes.
TEST(join_append, refuses_a_tile_without_a_variable_of_the_output) {
  temp_dir dir;
  const tile_set set{.tiles = 2};
  const std::vector<std::string> names = numbered_names("in.nc", 4, 0, set.tiles);
  write_tiles(dir, set, names);
  ASSERT_EQ(stitch(dir, listed({}, "out.nc", names)).status, STATUS_OK);
  fx_file lacking = tile_file(set, 0);
  lacking.vars.pop_back();  // temp
  write_fixture(dir.file("lacking.nc"), lacking);

  const run_result r = stitch(dir, {"-a", "out.nc", "lacking.nc", names[1]});
  EXPECT_EQ(r.status, STATUS_FAILURE) << r.err;
  EXPECT_TRUE(has_line(r.err, "Error: ", {"\"lacking.nc\"", "\"temp\""})) << r.err;
  expect_values(dir, "out.nc", joined_tiles(set, all_tiles(set)));
}

// ---------------------------------------------------------------------------
// A damaged first tile: the next readable tile defines the output, the
// damaged one is named and its columns are holes.

struct damaged_first_case {
  const char* label;
  bool numbered;   // named by the set's base name, or every tile listed
  bool in_header;  // cut inside its header, or in its data
  friend void PrintTo(const damaged_first_case& c, std::ostream* os) { *os << c.label; }
};

class join_damaged_first : public ::testing::TestWithParam<damaged_first_case> {};

TEST_P(join_damaged_first, tile_leaves_the_others_joined) {
  const damaged_first_case& c = GetParam();
  temp_dir dir;
  const tile_set set{.tiles = 6};
  const std::vector<std::string> names = numbered_names("out.nc", 4, 0, set.tiles);
  write_tiles(dir, set, names);
  const std::string first = dir.file(names[0]);
  const std::string valid = read_file_bytes(first);
  {
    std::ofstream cut(first, std::ios::binary | std::ios::trunc);
    cut << valid.substr(0, c.in_header ? 40 : valid.size() - 4);
  }
  const run_result r =
      stitch(dir, c.numbered ? std::vector<std::string>{"out.nc"} : listed({}, "out.nc", names));
  EXPECT_EQ(r.status, STATUS_FAILURE) << r.err;
  EXPECT_TRUE(has_line(r.err, "Error: ", {quoted(names[0])})) << r.err;
  EXPECT_TRUE(r.err.ends_with(incomplete + "\n")) << r.err;
  expect_values(dir, "out.nc", joined_tiles(set, {1, 2, 3, 4, 5}));
}

INSTANTIATE_TEST_SUITE_P(namings, join_damaged_first,
                         ::testing::Values(damaged_first_case{"numbered_cut_in_header", true, true},
                                           damaged_first_case{"numbered_cut_in_data", true, false},
                                           damaged_first_case{"listed_cut_in_header", false, true},
                                           damaged_first_case{"listed_cut_in_data", false, false}),
                         ::testing::PrintToStringParamName());

// ---------------------------------------------------------------------------
// Messages: which file, which variable, and why.

struct record_count_case {
  const char* label;
  int later_records;  // tile 1's; the others hold 3
  const char* k;
  friend void PrintTo(const record_count_case& c, std::ostream* os) { *os << c.label; }
};

class join_record_count : public ::testing::TestWithParam<record_count_case> {};

// However many blocks read the tile, it is refused in each and told of once.
TEST_P(join_record_count, message_names_the_file_once) {
  const record_count_case& c = GetParam();
  temp_dir dir;
  const tile_set set{.tiles = 3, .records = 3};
  const std::vector<std::string> names = numbered_names("in.nc", 4, 0, set.tiles);
  write_tiles(dir, set, names);
  tile_set other = set;
  other.records = c.later_records;
  write_fixture(dir.file(names[1]), tile_file(other, 1));
  const run_result r = stitch(dir, listed({"-k", c.k}, "out.nc", names));
  EXPECT_EQ(r.status, STATUS_FAILURE) << r.err;
  EXPECT_EQ(count_lines(r.err, without_newline(msg::formatted(msg::records_differ_named,
                                                              "in.nc.0001", c.later_records, 3))),
            1)
      << r.err;
  EXPECT_EQ(count_lines(r.err, incomplete), 1) << r.err;
  expect_values(dir, "out.nc", joined_tiles(set, {0, 2}));
}

INSTANTIATE_TEST_SUITE_P(blocks, join_record_count,
                         ::testing::Values(record_count_case{"fewer_blocks_of_one", 2, "1"},
                                           record_count_case{"more_blocks_of_one", 4, "1"},
                                           record_count_case{"fewer_blocks_of_two", 2, "2"},
                                           record_count_case{"fewer_one_block", 2, "3"}),
                         ::testing::PrintToStringParamName());

// A limit on the output's size early in its data: the library writes what
// it buffered of one variable when the next one is written, so the write of
// an assembled variable fails, and the line says which and why.
class join_write_fails : public ::testing::TestWithParam<int> {};

TEST_P(join_write_fails, names_the_variable_and_the_reason) {
  const tile_set set{.tiles = 3, .piece = 4096, .records = GetParam(), .stat = true};
  long long complete = 0;
  {
    temp_dir roomy;
    write_set(roomy, set);
    ASSERT_EQ(stitch(roomy, {"in.nc"}).status, STATUS_OK);
    complete = static_cast<long long>(std::filesystem::file_size(roomy.file("in.nc")));
  }
  temp_dir dir;
  write_set(dir, set);
  run_limits limits;
  limits.fsize_bytes = complete / 10;
  const run_result r = run_tool(tool_path("tilestitch"), {"in.nc"}, dir.path, limits);
  EXPECT_EQ(r.status, STATUS_FAILURE) << r.err;
  long named = 0;
  for (const std::string& line : lines_of(r.err)) {
    if (!line.starts_with(head_of(msg::write_failed))) continue;
    EXPECT_NE(line.find("File too large"), std::string::npos) << line;
    for (const char* assembled : {"x", "temp", "stat"})
      if (line.starts_with(less_last(msg::formatted(msg::write_failed, assembled, ""), 4))) ++named;
  }
  EXPECT_GE(named, 1) << r.err;
}

INSTANTIATE_TEST_SUITE_P(layouts, join_write_fails, ::testing::Values(0, 2), [](const auto& info) {
  return info.param == 0 ? std::string("fixed") : "records";
});

TEST(join_create_fails, says_why) {
  temp_dir dir;
  const std::vector<std::string> names = write_set(dir, three);
  const run_result r = stitch(dir, listed({}, "nowhere/out.nc", names));
  EXPECT_EQ(r.status, STATUS_FAILURE) << r.err;
  EXPECT_EQ(count_lines(r.err, without_newline(msg::formatted(msg::create_failed,
                                                              "No such file or directory"))),
            1)
      << r.err;
}

TEST(join_create_fails, says_permission_denied) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root from writing";
  temp_dir dir;
  const std::vector<std::string> names = write_set(dir, three);
  std::filesystem::create_directory(dir.path / "locked");
  std::filesystem::permissions(
      dir.path / "locked", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  const run_result r = stitch(dir, listed({}, "locked/out.nc", names));
  std::filesystem::permissions(dir.path / "locked", std::filesystem::perms::owner_all);
  EXPECT_EQ(r.status, STATUS_FAILURE) << r.err;
  EXPECT_EQ(
      count_lines(r.err, without_newline(msg::formatted(msg::create_failed, "Permission denied"))),
      1)

      << r.err;
}

// ---------------------------------------------------------------------------
// A record dimension without records: the variables that do not use it are
// joined, decomposed or not.

fx_file zero_record_tile(int t) {
  fx_file f = tile_file({.tiles = 3, .piece = 4, .stat = true}, t);
  for (fx_dim& d : f.dims)
    if (d.unlimited) d.len = 0;
  var_named(f, "time").values.clear();
  var_named(f, "temp").values.clear();
  f.dims.push_back({"z", 2});
  f.vars.push_back({"depth", NC_DOUBLE, {"z"}, {}, {5, 10}});
  return f;
}

struct zero_case {
  const char* label;
  std::vector<std::string> options;
  bool numbered;  // named by the set's base name, or every tile listed
  friend void PrintTo(const zero_case& c, std::ostream* os) { *os << c.label; }
};

class join_zero_records : public ::testing::TestWithParam<zero_case> {};

TEST_P(join_zero_records, joins_the_variables_without_records) {
  const zero_case& c = GetParam();
  temp_dir dir;
  std::vector<std::string> names;
  for (int t = 0; t < 3; ++t) {
    names.push_back(numbered_name("out.nc", 4, t));
    write_fixture(dir.file(names.back()), zero_record_tile(t));
  }
  const std::vector<std::string> args =
      listed(c.options, "out.nc", c.numbered ? std::vector<std::string>{} : names);
  const run_result r = stitch(dir, args);
  EXPECT_EQ(r.status, STATUS_OK) << r.err;
  const fx_file out = read_fixture(dir.file("out.nc"));
  EXPECT_TRUE(dim_named(out, "time").unlimited);
  EXPECT_EQ(dim_named(out, "time").len, 0);
  // The whole set as one tile, without records.
  fx_file want = zero_record_tile(0);
  const fx_file whole = tile_file({.tiles = 1, .piece = 12, .stat = true}, 0);
  for (const char* name : {"x", "stat"})
    var_named(want, name).values = var_named(whole, name).values;
  for (fx_dim& d : want.dims)
    if (d.name == "x") d.len = 12;
  expect_values(dir, "out.nc", want);
}

INSTANTIATE_TEST_SUITE_P(namings, join_zero_records,
                         ::testing::Values(zero_case{"numbered", {}, true},
                                           zero_case{"listed", {}, false},
                                           zero_case{"listed_blocks_of_one", {"-k", "1"}, false}),
                         ::testing::PrintToStringParamName());

}  // namespace
