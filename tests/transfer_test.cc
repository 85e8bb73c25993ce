// Moving records from the tiles into the output: the record count and the
// blocking factor, which file supplies which variable at which record, the
// placement of decomposed pieces (holes, overlaps, any number of dimensions,
// every classic type bit for bit), the writing of assembled records, and the
// detail lines of -vv.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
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
#include "support/tile_grid.h"
#include "support/tile_set.h"

namespace {

const std::string incomplete = msg::output_incomplete;

// ---------------------------------------------------------------------------
// Generated tile sets, laid out by support/tile_grid.h. A layout names the
// full domain and how the tiles cut it; every combination of the parts of
// the cut dimensions is one tile, the last dimension's part changing
// fastest. Each tile holds a coordinate variable per dimension (with
// "domain_decomposition" where the dimension is cut), the record coordinate
// "time", and the layout's variables. Values depend on the tile, so overlaps
// show which piece won, except those of "time": a set's tiles hold the same
// records.

struct layout_dim {
  std::string name;
  long full;
  std::vector<std::pair<long, long>> parts;  // first and last index, from 1; empty: not cut
};

struct layout_var {
  std::string name;
  nc_type type;
  std::vector<std::string> dims;       // "time" is the record dimension
  std::optional<double> missing = {};  // its "missing_value", if any
  nc_type missing_type = NC_NAT;       // the attribute's type; NC_NAT: the variable's
};

struct tile_layout {
  int records = 0;               // 0: no record dimension
  bool time_cut = false;         // "time" carries a decomposition covering all records
  std::vector<layout_dim> dims;  // besides the record dimension, in id order
  std::vector<layout_var> vars;  // besides the coordinate variables
};

std::vector<layout_var> every_type(const std::vector<std::string>& dims) {
  std::vector<layout_var> vars;
  for (auto [name, type] : std::vector<std::pair<const char*, nc_type>>{{"v_byte", NC_BYTE},
                                                                        {"v_char", NC_CHAR},
                                                                        {"v_short", NC_SHORT},
                                                                        {"v_int", NC_INT},
                                                                        {"v_float", NC_FLOAT},
                                                                        {"v_double", NC_DOUBLE}})
    vars.push_back({name, type, dims});
  return vars;
}

// The layout as a grid: the record coordinate, the coordinate variables,
// then the layout's variables; parts counted from 0.
tile_grid grid_of(const tile_layout& l) {
  tile_grid g;
  g.records = l.records;
  g.records_decomposed = l.time_cut;
  if (l.records > 0) g.vars.push_back({"time", NC_DOUBLE, {"time"}});
  for (const layout_dim& d : l.dims) {
    grid_dim dim{d.name, d.full, !d.parts.empty()};
    for (auto [first, last] : d.parts) dim.pieces.push_back({first - 1, last - first + 1});
    g.dims.push_back(dim);
    g.vars.push_back({d.name, NC_DOUBLE, {d.name}});
  }
  for (const layout_var& v : l.vars) {
    grid_var var{v.name, v.type, v.dims};
    if (v.missing) {
      const nc_type type = v.missing_type == NC_NAT ? v.type : v.missing_type;
      if (type == NC_CHAR)
        var.atts.push_back(
            text_att("missing_value",
                     std::string(1, static_cast<char>(static_cast<unsigned char>(*v.missing)))));
      else
        var.atts.push_back(num_att("missing_value", type, {*v.missing}));
    }
    g.vars.push_back(var);
  }
  return g;
}

// Values that use every bit of a type: both signs, extremes, NaN payloads
// and negative zero for the floating types.
double element_value(nc_type type, int seed, int tile, long long g) {
  const long long n = g + 131LL * seed + 977LL * tile;
  switch (type) {
    case NC_BYTE:
      return static_cast<signed char>(static_cast<unsigned char>(n * 37));
    case NC_CHAR:
      return static_cast<unsigned char>(n * 29 + 7);
    case NC_SHORT:
      return static_cast<short>(static_cast<unsigned short>(n * 4099 + 12345));
    case NC_INT:
      return static_cast<int>(static_cast<std::uint32_t>(n) * 2654435761u);
    default:
      if (g % 7 == 3)
        return type == NC_FLOAT
                   ? std::bit_cast<double>(0x7ff4000000000000ull |
                                           (static_cast<std::uint64_t>(n & 0xffff) << 29))
                   : std::bit_cast<double>(0xfff8000000000000ull |
                                           static_cast<std::uint64_t>(n & 0xffffffff));
      if (g % 7 == 5) return -0.0;
      return (static_cast<double>(n) - 50.25) * (type == NC_FLOAT ? 1.5e-3 : 1.2345678901234e-7);
  }
}

// A layout's tiles, in the order they are named and listed.
struct layout_set {
  tile_grid grid;
  std::vector<grid_tile> tiles;
  std::vector<std::string> names;  // base.0000, base.0001, ...
};

layout_set tiles_of(const tile_layout& l, const std::string& base) {
  layout_set s{grid_of(l)};
  s.tiles = grid_tiles(s.grid, grid_order::last_fastest);
  s.names = numbered_names(base, 4, 0, static_cast<int>(s.tiles.size()));
  return s;
}

// Tile number `t` of a set of `tile_count`, values included.
fx_file tile_file(const tile_grid& g, const grid_tile& tile, int t, int tile_count) {
  fx_file f = grid_file(g, tile);
  for (std::size_t v = 0; v < g.vars.size(); ++v) {
    fx_var& var = f.vars[v];
    const piece_geometry p = geometry_of(g, tile, g.vars[v]);
    const int source = var.name == "time" ? 0 : t;
    for (long long n = 0; n < p.local_count(); ++n) {
      const double x = element_value(var.type, static_cast<int>(v), source, p.global(n));
      if (var.type == NC_CHAR)
        var.text.push_back(static_cast<char>(static_cast<unsigned char>(x)));
      else
        var.values.push_back(x);
    }
  }
  f.gatts = {num_att("NumFilesInSet", NC_INT, {double(tile_count)})};
  return f;
}

layout_set write_tiles(const temp_dir& dir, const tile_layout& l,
                       const std::string& base = "set.nc") {
  const layout_set s = tiles_of(l, base);
  const int count = static_cast<int>(s.tiles.size());
  for (int t = 0; t < count; ++t)
    write_fixture(dir.file(s.names[t]), tile_file(s.grid, s.tiles[t], t, count));
  return s;
}

// What the output must hold for variable `v` after one group of the first
// `present` tiles of `s`, their pieces as the files hold them.
std::vector<unsigned char> expected_bytes(const temp_dir& dir, const layout_set& s,
                                          std::size_t present, std::size_t v, bool use_missing) {
  std::vector<std::vector<unsigned char>> pieces;
  for (std::size_t t = 0; t < present; ++t)
    pieces.push_back(read_var_bytes(dir.file(s.names[t]), s.grid.vars[v].name));
  const std::vector<grid_tile> tiles(s.tiles.begin(), s.tiles.begin() + static_cast<long>(present));
  return join_var(s.grid, tiles, v, pieces, use_missing).bytes;
}

void expect_joined(const temp_dir& dir, const std::string& out, const layout_set& s,
                   bool use_missing) {
  for (std::size_t v = 0; v < s.grid.vars.size(); ++v)
    EXPECT_EQ(read_var_bytes(dir.file(out), s.grid.vars[v].name),
              expected_bytes(dir, s, s.tiles.size(), v, use_missing))
        << s.grid.vars[v].name;
}

std::vector<std::string> listed_args(std::vector<std::string> options, const std::string& out,
                                     const std::vector<std::string>& names) {
  options.push_back(out);
  options.insert(options.end(), names.begin(), names.end());
  return options;
}

// ---------------------------------------------------------------------------
// Placement: every shape, every classic type, holes and overlaps.

struct assembly_case {
  const char* label;
  tile_layout layout;
  std::vector<std::string> options;
  friend void PrintTo(const assembly_case& c, std::ostream* os) { *os << c.label; }
};

class transfer_assembly : public ::testing::TestWithParam<assembly_case> {};

TEST_P(transfer_assembly, places_every_piece_bit_for_bit) {
  const assembly_case& c = GetParam();
  temp_dir dir;
  const layout_set s = write_tiles(dir, c.layout);
  ASSERT_GE(s.tiles.size(), 2u);
  const run_result run = stitch(dir, listed_args(c.options, "out.nc", s.names));
  ASSERT_EQ(run.status, STATUS_OK) << run.err;
  bool use_missing = false;
  for (const std::string& o : c.options) use_missing = use_missing || o == "-m";
  expect_joined(dir, "out.nc", s, use_missing);
}

const std::vector<std::pair<long, long>> halves_of_4 = {{1, 2}, {3, 4}};

// Holes at x = 3 and 4 of every record, in char, double, byte, short and a
// static variable, with missing values of the variable's type or another.
tile_layout holes_layout() {
  return {3,
          false,
          {{"y", 2, {}}, {"x", 6, {{1, 2}, {5, 6}}}},
          {{"c", NC_CHAR, {"time", "x"}, 'm'},
           {"d", NC_DOUBLE, {"time", "y", "x"}, -1e30},
           {"f", NC_FLOAT, {"time", "x"}},
           {"b", NC_BYTE, {"time", "x"}, -7},
           {"s", NC_SHORT, {"y", "x"}, -300, NC_INT},
           {"i", NC_INT, {"time", "y", "x"}, -1e9, NC_DOUBLE}}};
}

INSTANTIATE_TEST_SUITE_P(
    shapes, transfer_assembly,
    ::testing::Values(
        assembly_case{"record_only", {3, true, {{"x", 4, halves_of_4}}, {{"p", NC_INT, {"time"}}}}},
        assembly_case{"two_dims_no_record",
                      {0,
                       false,
                       {{"y", 4, halves_of_4}, {"x", 6, {{1, 3}, {4, 6}}}},
                       every_type({"y", "x"})}},
        assembly_case{
            "three_dims_record",
            {2, false, {{"y", 3, {}}, {"x", 5, {{1, 2}, {3, 5}}}}, every_type({"time", "y", "x"})}},
        assembly_case{"four_dims_record",
                      {2,
                       false,
                       {{"z", 2, {{1, 1}, {2, 2}}}, {"y", 3, {}}, {"x", 4, {{1, 3}, {4, 4}}}},
                       every_type({"time", "z", "y", "x"})}},
        assembly_case{
            "five_dims_record",
            {2,
             false,
             {{"a", 2, {{1, 1}, {2, 2}}}, {"b", 2, {}}, {"c", 3, {{1, 1}, {2, 3}}}, {"d", 2, {}}},
             every_type({"time", "a", "b", "c", "d"})}},
        assembly_case{"six_dims_record",
                      {2,
                       false,
                       {{"a", 3, {{1, 2}, {3, 3}}},
                        {"b", 2, {}},
                        {"c", 2, {}},
                        {"d", 2, {}},
                        {"e", 3, {{1, 1}, {2, 3}}}},
                       every_type({"time", "a", "b", "c", "d", "e"})}},
        assembly_case{"five_dims_no_record",
                      {0,
                       false,
                       {{"a", 2, {{1, 1}, {2, 2}}},
                        {"b", 2, {}},
                        {"c", 2, {}},
                        {"d", 2, {}},
                        {"e", 3, {{1, 2}, {3, 3}}}},
                       every_type({"a", "b", "c", "d", "e"})}},
        assembly_case{"blocks_of_two",
                      {5, false, {{"x", 4, halves_of_4}}, every_type({"time", "x"})},
                      {"-k", "2"}},
        assembly_case{
            "overlap_later_wins",
            {2, false, {{"y", 2, {}}, {"x", 6, {{1, 4}, {3, 6}}}}, every_type({"time", "y", "x"})}},
        assembly_case{"overlap_two_dims",
                      {0,
                       false,
                       {{"y", 4, {{1, 3}, {2, 4}}}, {"x", 3, {{1, 2}, {2, 3}}}},
                       every_type({"y", "x"})}},
        assembly_case{"holes_zero", holes_layout(), {"-k", "1"}},
        assembly_case{"holes_zero_ignores_missing", holes_layout(), {"-k", "3"}},
        assembly_case{"holes_missing_k1", holes_layout(), {"-m", "-k", "1"}},
        assembly_case{"holes_missing_k2", holes_layout(), {"-m", "-k", "2"}},
        assembly_case{"holes_missing_k0", holes_layout(), {"-m", "-k", "0"}}),
    ::testing::PrintToStringParamName());

// The generated values do reach the bit patterns the cases above promise to
// carry through: global element 3 is a NaN with a payload, element 5 is -0.
TEST(transfer_assembly, fixtures_hold_nan_payloads_and_negative_zero) {
  temp_dir dir;
  const tile_layout l{0, false, {{"x", 8, {{1, 4}, {5, 8}}}}, every_type({"x"})};
  const layout_set s = write_tiles(dir, l);
  const auto first_float = read_var_bytes(dir.file(s.names[0]), "v_float");
  const auto second_float = read_var_bytes(dir.file(s.names[1]), "v_float");
  std::uint32_t nan_f = 0, zero_f = 0;
  std::memcpy(&nan_f, &first_float[3 * 4], 4);
  std::memcpy(&zero_f, &second_float[1 * 4], 4);
  EXPECT_EQ(nan_f & 0x7f800000u, 0x7f800000u);
  EXPECT_NE(nan_f & 0x003fffffu, 0u);
  EXPECT_EQ(zero_f, 0x80000000u);

  const auto first_double = read_var_bytes(dir.file(s.names[0]), "v_double");
  const auto second_double = read_var_bytes(dir.file(s.names[1]), "v_double");
  std::uint64_t nan_d = 0, zero_d = 0;
  std::memcpy(&nan_d, &first_double[3 * 8], 8);
  std::memcpy(&zero_d, &second_double[1 * 8], 8);
  EXPECT_EQ(nan_d >> 52, 0xfffu);
  EXPECT_NE(nan_d & 0xffffffffu, 0u);
  EXPECT_EQ(zero_d, 0x8000000000000000ull);
}

// ---------------------------------------------------------------------------
// The record count, the blocking factor and the number of blocks, settled by
// the first file, and the slot table's one line.

struct blocking_case {
  const char* label;
  int records;  // 0: no record dimension
  std::vector<std::string> options;
  std::string err;  // all of standard error
  friend void PrintTo(const blocking_case& c, std::ostream* os) { *os << c.label; }
};

std::string table_line(int bytes) {
  return msg::formatted(msg::pointer_array_note, bytes);
}

class transfer_blocking : public ::testing::TestWithParam<blocking_case> {};

TEST_P(transfer_blocking, settles_from_the_first_file) {
  const blocking_case& c = GetParam();
  temp_dir dir;
  const tile_layout l{
      c.records,
      false,
      {{"y", 2, {}}, {"x", 4, halves_of_4}},
      {{"u", NC_FLOAT,
        c.records > 0 ? std::vector<std::string>{"time", "y", "x"}
                      : std::vector<std::string>{"y", "x"}},
       {"w", NC_SHORT,
        c.records > 0 ? std::vector<std::string>{"time", "y"} : std::vector<std::string>{"y"}}}};
  const layout_set s = write_tiles(dir, l);
  const run_result run = stitch(dir, listed_args(c.options, "out.nc", s.names));
  ASSERT_EQ(run.status, STATUS_OK) << run.err;
  EXPECT_EQ(run.err, c.err);
  expect_joined(dir, "out.nc", s, false);
}

const std::string settled_5_in_1 = settled(5, 1, 5);
const std::string above_5 = lowered(5);

INSTANTIATE_TEST_SUITE_P(
    records, transfer_blocking,
    ::testing::Values(
        blocking_case{
            "k1_one_block_per_record", 5, {"-v", "-k", "1"}, settled(1, 5, 5) + table_line(65544)},
        blocking_case{"default_is_k1", 5, {"-v"}, settled(1, 5, 5) + table_line(65544)},
        blocking_case{
            "k0_takes_all_records", 5, {"-v", "-k", "0"}, settled_5_in_1 + table_line(5 * 65544)},
        blocking_case{"negative_k_takes_all_records",
                      5,
                      {"-v", "-k", "-3"},
                      settled_5_in_1 + table_line(5 * 65544)},
        blocking_case{"k0_caps_at_100",
                      250,
                      {"-v", "-k", "0"},
                      settled(100, 3, 250) + table_line(100 * 65544)},
        blocking_case{
            "k100", 250, {"-v", "-k", "100"}, settled(100, 3, 250) + table_line(100 * 65544)},
        blocking_case{"k3_rounds_blocks_up",
                      10,
                      {"-v", "-k", "3"},
                      settled(3, 4, 10) + table_line(3 * 65544)},
        blocking_case{"k_above_records", 5, {"-k", "7"}, above_5},
        blocking_case{"k_above_records_verbose",
                      5,
                      {"-v", "-k", "7"},
                      above_5 + settled_5_in_1 + table_line(5 * 65544)},
        // The count stays open after a file of one record, so the second file
        // settles it again (k is 1 by then).
        blocking_case{"no_record_dimension_is_one_record",
                      0,
                      {"-v", "-k", "5"},
                      lowered(1) + settled(1, 1, 1) + table_line(65544)},
        blocking_case{
            "table_line_with_memory_statistics", 5, {"-M", "-k", "2"}, table_line(2 * 65544)},
        blocking_case{"quiet", 5, {"-k", "2"}, ""}),
    ::testing::PrintToStringParamName());

// Whatever the blocking factor, the output is the same file.
TEST(transfer_blocking, every_factor_gives_the_same_output) {
  temp_dir dir;
  tile_layout l{
      5, false, {{"y", 3, {}}, {"x", 5, {{1, 2}, {3, 5}}}}, every_type({"time", "y", "x"})};
  l.vars.push_back({"w", NC_FLOAT, {"time", "y"}});
  l.vars.push_back({"s", NC_INT, {"y"}});
  l.vars.push_back({"sc", NC_DOUBLE, {}});
  l.vars.push_back({"static_field", NC_SHORT, {"y", "x"}});
  const layout_set s = write_tiles(dir, l);

  const run_result base = stitch(dir, listed_args({"-k", "1"}, "k1.nc", s.names));
  ASSERT_EQ(base.status, STATUS_OK) << base.err;
  expect_joined(dir, "k1.nc", s, false);
  const std::string want = read_file_bytes(dir.file("k1.nc"));
  for (const char* k : {"2", "0", "7", "5", "100"}) {
    const std::string out = std::string("k") + k + ".nc";
    const run_result run = stitch(dir, listed_args({"-k", k}, out, s.names));
    ASSERT_EQ(run.status, STATUS_OK) << run.err;
    EXPECT_TRUE(read_file_bytes(dir.file(out)) == want) << "-k " << k;
  }
}

// ---------------------------------------------------------------------------
// A later file whose record count differs is refused in every block, named
// once; its pieces stay holes.

struct mismatch_case {
  const char* label;
  int later_records;
  std::vector<std::string> options;
  friend void PrintTo(const mismatch_case& c, std::ostream* os) { *os << c.label; }
};

class transfer_record_mismatch : public ::testing::TestWithParam<mismatch_case> {};

// Refused in every block, told of once.
TEST_P(transfer_record_mismatch, fails_and_is_told_once) {
  const mismatch_case& c = GetParam();
  temp_dir dir;
  const tile_layout l{3, false, {{"x", 4, halves_of_4}}, {{"u", NC_INT, {"time", "x"}}}};
  const layout_set s = tiles_of(l, "set.nc");
  write_fixture(dir.file(s.names[0]), tile_file(s.grid, s.tiles[0], 0, 2));
  tile_grid later = s.grid;
  later.records = c.later_records;
  write_fixture(dir.file(s.names[1]), tile_file(later, s.tiles[1], 1, 2));

  const run_result run = stitch(dir, listed_args(c.options, "out.nc", s.names));
  EXPECT_EQ(run.status, STATUS_FAILURE);
  const std::string named =
      msg::formatted(msg::records_differ_named, "set.nc.0001", c.later_records, 3);
  EXPECT_EQ(run.err, named + incomplete);
  // Only the first file's pieces arrived.
  for (std::size_t v = 0; v < s.grid.vars.size(); ++v)
    EXPECT_EQ(read_var_bytes(dir.file("out.nc"), s.grid.vars[v].name),
              expected_bytes(dir, s, 1, v, false))
        << s.grid.vars[v].name;
}

INSTANTIATE_TEST_SUITE_P(records, transfer_record_mismatch,
                         ::testing::Values(mismatch_case{"fewer_one_block", 2, {"-k", "3"}},
                                           mismatch_case{"more_one_block", 5, {"-k", "0"}},
                                           mismatch_case{"fewer_block_per_record", 2, {"-k", "1"}}),
                         ::testing::PrintToStringParamName());

// A first file with one record, or none, settles the count as well: a later
// file with more records is refused, not taken to settle it again (which
// would leave the first file's later records holes).

struct open_count_case {
  const char* label;
  int first_records;  // 0: no record dimension
  friend void PrintTo(const open_count_case& c, std::ostream* os) { *os << c.label; }
};

// Dimensions x, then time; variables x(x) (cut in halves), s(x), then, where
// the file has records, time(time) and, with u, u(time, x).
fx_file open_count_tile(int t, int records, bool with_u) {
  fx_file f;
  f.dims = {{"x", 2}};
  fx_var x{"x", NC_DOUBLE, {"x"}, {decomposition(1, 4, 2 * t + 1, 2 * t + 2)}};
  x.values = {10.0 * t, 10.0 * t + 1};
  fx_var s{"s", NC_INT, {"x"}, {}, {100.0 + t, 200.0 + t}};
  f.vars = {x, s};
  if (records > 0) {
    f.dims.push_back({"time", records, true});
    fx_var time{"time", NC_DOUBLE, {"time"}};
    for (int r = 0; r < records; ++r) time.values.push_back(r + 0.5);
    f.vars.push_back(time);
    if (with_u) {
      fx_var u{"u", NC_FLOAT, {"time", "x"}};
      for (int r = 0; r < records; ++r)
        for (int i = 0; i < 2; ++i) u.values.push_back(1000.0 * (t + 1) + 10 * r + i);
      f.vars.push_back(u);
    }
  }
  f.gatts = {num_att("NumFilesInSet", NC_INT, {2})};
  return f;
}

class transfer_open_record_count : public ::testing::TestWithParam<open_count_case> {};

TEST_P(transfer_open_record_count, later_file_with_more_is_refused) {
  const open_count_case& c = GetParam();
  temp_dir dir;
  const bool with_u = c.first_records == 1;
  write_fixture(dir.file("set.nc.0000"), open_count_tile(0, c.first_records, with_u));
  write_fixture(dir.file("set.nc.0001"), open_count_tile(1, 3, with_u));
  const run_result run = stitch(dir, {"-v", "out.nc", "set.nc.0000", "set.nc.0001"});
  EXPECT_EQ(run.status, STATUS_FAILURE);
  const std::string refused =
      with_u ? msg::formatted(msg::records_differ_named, "set.nc.0001", 3, 1)
             : msg::formatted(msg::variable_not_in_output, "time", "set.nc.0001");

  EXPECT_EQ(run.err, settled(1, 1, 1) + table_line(65544) + refused + incomplete);

  // Only the first file joined.
  const fx_file out = read_fixture(dir.file("out.nc"));
  EXPECT_EQ(out.vars[0].values, (std::vector<double>{0, 1, 0, 0}));
  EXPECT_EQ(out.vars[1].values, (std::vector<double>{100, 200, 0, 0}));
  if (with_u) {
    ASSERT_EQ(out.vars.size(), 4u);
    EXPECT_EQ(out.vars[3].values, (std::vector<double>{1000, 1001, 0, 0}));
  }
}

INSTANTIATE_TEST_SUITE_P(first_file, transfer_open_record_count,
                         ::testing::Values(open_count_case{"one_record", 1},
                                           open_count_case{"no_record_dimension", 0}),
                         ::testing::PrintToStringParamName());

// ---------------------------------------------------------------------------
// Which file supplies which variable at which record. Four tiles, each pair
// covering x (4 long) in halves and y (2 long) in single elements; with
// "NumFilesInSet" 2, files 0-1 and 2-3 are two groups. Every value tells its
// tile and record: 1000 t + 10 r + position + 1.

double sel_value(int tile, int record, int position) {
  return 1000.0 * tile + 10.0 * record + position + 1;
}

struct sel_var {
  const char* name;
  nc_type type;
  std::vector<std::string> dims;
  int length;  // elements per record
  bool cut;    // decomposed: position is the global one, tiles t and t+1 hold halves
};

const std::vector<sel_var> sel_vars = {
    {"time", NC_DOUBLE, {"time"}, 1, false},
    {"x", NC_FLOAT, {"x"}, 4, true},
    {"y", NC_FLOAT, {"time", "y"}, 2, true},        // named after another dimension, with records
    {"lev", NC_DOUBLE, {"time", "lev"}, 2, false},  // likewise, not decomposed
    {"sc", NC_INT, {}, 1, false},
    {"s", NC_INT, {"lev"}, 2, false},
    {"w", NC_FLOAT, {"time", "lev"}, 2, false},
    {"u", NC_DOUBLE, {"time", "x"}, 4, true},
};

constexpr int sel_records = 3;

bool has_record(const sel_var& v) {
  return !v.dims.empty() && v.dims[0] == "time";
}

// Every tile's record coordinate is tile 0's: a set's tiles hold the same
// records, and -a adds tiles to the records the output has.
fx_file selection_tile(int t) {
  const int h = t % 2;
  fx_file f;
  f.dims = {{"time", sel_records, true}, {"x", 2}, {"y", 1}, {"lev", 2}};
  for (const sel_var& sv : sel_vars) {
    fx_var v{sv.name, sv.type, sv.dims};
    const std::string name = sv.name;
    if (name == "x") v.atts.push_back(decomposition(1, 4, 2 * h + 1, 2 * h + 2));
    if (name == "y") v.atts.push_back(decomposition(1, 2, h + 1, h + 1));
    const int local = sv.cut ? sv.length / 2 : sv.length;
    const int records = has_record(sv) ? sel_records : 1;
    const int source = name == "time" ? 0 : t;
    for (int r = 0; r < records; ++r)
      for (int i = 0; i < local; ++i)
        v.values.push_back(sel_value(source, r, sv.cut ? h * local + i : i));
    f.vars.push_back(v);
  }
  f.gatts = {num_att("NumFilesInSet", NC_INT, {2})};
  return f;
}

// Per variable and record, who supplied it: a tile for a variable that is
// not decomposed, the first tile of a pair for a decomposed one, or nobody.
constexpr int nobody = -1;

struct sel_source {
  const char* var;
  std::vector<int> by_record;
};

struct selection_case {
  const char* label;
  std::vector<std::vector<int>> runs;  // the tiles each run reads; runs after the first: -a
  std::vector<std::string> options;
  std::vector<sel_source> sources;
  friend void PrintTo(const selection_case& c, std::ostream* os) { *os << c.label; }
};

// Files 0 and 1 only: everything that is not decomposed comes from file 0.
const std::vector<sel_source> one_group = {{"time", {0, 0, 0}}, {"x", {0}},      {"y", {0, 0, 0}},
                                           {"lev", {0, 0, 0}},  {"sc", {0}},     {"s", {0}},
                                           {"w", {0, 0, 0}},    {"u", {0, 0, 0}}};

// Files 2 and 3 after 0 and 1, as a second group or appended: at record 0
// only decomposed variables come from them; later, records of variables that
// are not decomposed come from file 2, the first of its group (its record
// coordinate is file 0's, so time reads as file 0's).
const std::vector<sel_source> second_pair = {{"time", {0, 0, 0}}, {"x", {2}},      {"y", {2, 2, 2}},
                                             {"lev", {0, 2, 2}},  {"sc", {0}},     {"s", {0}},
                                             {"w", {0, 2, 2}},    {"u", {2, 2, 2}}};

class transfer_selection : public ::testing::TestWithParam<selection_case> {};

TEST_P(transfer_selection, each_variable_from_its_file) {
  const selection_case& c = GetParam();
  temp_dir dir;
  for (int t = 0; t < 4; ++t)
    write_fixture(dir.file(numbered_name("sel.nc", 4, t)), selection_tile(t));
  for (std::size_t run_no = 0; run_no < c.runs.size(); ++run_no) {
    std::vector<std::string> args = c.options;
    if (run_no > 0) args.push_back("-a");
    args.push_back("out.nc");
    for (int t : c.runs[run_no]) args.push_back(numbered_name("sel.nc", 4, t));
    const run_result run = stitch(dir, args);
    ASSERT_EQ(run.status, STATUS_OK) << run.err;
  }

  const fx_file out = read_fixture(dir.file("out.nc"));
  ASSERT_EQ(out.vars.size(), sel_vars.size());
  ASSERT_EQ(c.sources.size(), sel_vars.size());
  for (std::size_t v = 0; v < sel_vars.size(); ++v) {
    const sel_var& sv = sel_vars[v];
    ASSERT_EQ(c.sources[v].var, std::string(sv.name));
    const std::vector<int>& by_record = c.sources[v].by_record;
    ASSERT_EQ(out.vars[v].values.size(), by_record.size() * sv.length) << sv.name;
    for (std::size_t r = 0; r < by_record.size(); ++r)
      for (int i = 0; i < sv.length; ++i) {
        const double got = out.vars[v].values[r * sv.length + i];
        const int rec = static_cast<int>(r);
        if (by_record[r] == nobody) {
          // Never written: no tile's value for this record may be there.
          for (int t = 0; t < 4; ++t)
            EXPECT_NE(got, sel_value(t, rec, i)) << sv.name << " r=" << r << " i=" << i;
        } else {
          const int tile = by_record[r] + (sv.cut ? i / (sv.length / 2) : 0);
          EXPECT_EQ(got, sel_value(tile, rec, i)) << sv.name << " r=" << r << " i=" << i;
        }
      }
  }
}

INSTANTIATE_TEST_SUITE_P(
    rule, transfer_selection,
    ::testing::Values(selection_case{"one_group_k1", {{0, 1}}, {"-k", "1"}, one_group},
                      selection_case{"one_group_k3", {{0, 1}}, {"-k", "3"}, one_group},
                      selection_case{"two_groups_k1", {{0, 1, 2, 3}}, {"-k", "1"}, second_pair},
                      selection_case{"two_groups_k3", {{0, 1, 2, 3}}, {"-k", "3"}, second_pair},
                      selection_case{"append_k1", {{0, 1}, {2, 3}}, {"-k", "1"}, second_pair},
                      selection_case{"append_k2", {{0, 1}, {2, 3}}, {"-k", "2"}, second_pair}),
    ::testing::PrintToStringParamName());

// A variable named like the record dimension is the record coordinate only
// along that dimension alone: time(time, x), cut along x, is a field whose
// pieces come from every file at every record, not from the first alone
// after record 0.
class transfer_record_named_field : public ::testing::TestWithParam<const char*> {};

TEST_P(transfer_record_named_field, takes_every_files_pieces) {
  temp_dir dir;
  for (int t = 0; t < 2; ++t) {
    fx_file f;
    f.dims = {{"time", sel_records, true}, {"x", 2}};
    fx_var x{"x", NC_FLOAT, {"x"}, {decomposition(1, 4, 2 * t + 1, 2 * t + 2)}};
    fx_var time{"time", NC_DOUBLE, {"time", "x"}};
    for (int i = 0; i < 2; ++i) x.values.push_back(sel_value(t, 0, 2 * t + i));
    for (int r = 0; r < sel_records; ++r)
      for (int i = 0; i < 2; ++i) time.values.push_back(sel_value(t, r, 2 * t + i));
    f.vars = {x, time};
    f.gatts = {num_att("NumFilesInSet", NC_INT, {2})};
    write_fixture(dir.file(numbered_name("sel.nc", 4, t)), f);
  }
  const run_result run = stitch(dir, {"-k", GetParam(), "out.nc", "sel.nc.0000", "sel.nc.0001"});
  ASSERT_EQ(run.status, STATUS_OK) << run.err;
  EXPECT_EQ(run.err, "");
  std::vector<double> want;
  for (int r = 0; r < sel_records; ++r)
    for (int i = 0; i < 4; ++i) want.push_back(sel_value(i / 2, r, i));
  EXPECT_EQ(var_named(read_fixture(dir.file("out.nc")), "time").values, want);
}

INSTANTIATE_TEST_SUITE_P(blocking, transfer_record_named_field, ::testing::Values("1", "3"),
                         [](const auto& info) { return std::string("k") + info.param; });

// -a into an output that holds no records yet: record 0 is new there, and
// every record variable, decomposed or not, gets it from the tiles, as a join
// of the same tiles into a new output does.
struct empty_output_case {
  const char* label;
  std::vector<std::string> format;   // of the output, made from tiles without records
  std::vector<std::string> options;  // of the run that appends
  friend void PrintTo(const empty_output_case& c, std::ostream* os) { *os << c.label; }
};

class transfer_append_to_no_records : public ::testing::TestWithParam<empty_output_case> {};

TEST_P(transfer_append_to_no_records, writes_every_record_variable) {
  const empty_output_case& c = GetParam();
  const tile_set with_records{.tiles = 2, .piece = 3, .records = 3, .stat = true};
  // A second record variable besides the coordinate, not decomposed either.
  const auto tile = [&](int t, bool records) {
    fx_file f = ::tile_file(with_records, t);
    fx_var level{"level", NC_INT, {"time"}};
    for (int r = 0; r < with_records.records; ++r) level.values.push_back(10 + r);
    f.vars.push_back(level);
    if (!records) {
      f.dims[0].len = 0;
      for (const char* name : {"time", "temp", "level"}) var_named(f, name).values.clear();
    }
    return f;
  };
  temp_dir dir;
  temp_dir fresh;
  const std::vector<std::string> names = numbered_names("in.nc", 4, 0, 2);
  for (int t = 0; t < 2; ++t) {
    write_fixture(dir.file(names[t]), tile(t, false));
    write_fixture(fresh.file(names[t]), tile(t, true));
  }
  std::vector<std::string> first = c.format;
  first.insert(first.end(), {"out.nc", names[0], names[1]});
  ASSERT_EQ(stitch(dir, first).status, STATUS_OK);
  ASSERT_EQ(dim_named(read_fixture(dir.file("out.nc")), "time").len, 0);
  for (int t = 0; t < 2; ++t) write_fixture(dir.file(names[t]), tile(t, true));

  std::vector<std::string> args = c.options;
  args.insert(args.end(), {"-a", "out.nc", names[0], names[1]});
  const run_result run = stitch(dir, args);
  ASSERT_EQ(run.status, STATUS_OK) << run.err;
  EXPECT_EQ(run.err, "");
  std::vector<std::string> again = c.format;
  again.insert(again.end(), {"out.nc", names[0], names[1]});
  ASSERT_EQ(stitch(fresh, again).status, STATUS_OK);
  for (const char* name : {"time", "x", "temp", "stat", "level"})
    EXPECT_EQ(read_var_bytes(dir.file("out.nc"), name), read_var_bytes(fresh.file("out.nc"), name))
        << name;
}

INSTANTIATE_TEST_SUITE_P(outputs, transfer_append_to_no_records,
                         ::testing::Values(empty_output_case{"classic_k1", {}, {"-k", "1"}},
                                           empty_output_case{"classic_k2", {}, {"-k", "2"}},
                                           empty_output_case{"offset64_missing", {"-64"}, {"-m"}},
                                           empty_output_case{"netcdf4_classic", {"-n4"}, {}}),
                         ::testing::PrintToStringParamName());

// ---------------------------------------------------------------------------
// The per-variable detail of -vv for two tiles of 2 records: x(x) and
// u(time, x) cut in halves of a 4 long x, time(time) not decomposed. The
// traversal's own lines (indented less) are left out.

TEST(transfer_detail, very_verbose_lines) {
  temp_dir dir;
  for (int t = 0; t < 2; ++t) {
    fx_file f;
    f.dims = {{"time", 2, true}, {"x", 2}};
    f.vars = {
        {"time", NC_DOUBLE, {"time"}, {}, {0.5, 1.5}},
        {"x", NC_FLOAT, {"x"}, {decomposition(1, 4, 2 * t + 1, 2 * t + 2)}, {2.0 * t, 2.0 * t + 1}},
        {"u", NC_FLOAT, {"time", "x"}, {}, {10.0 * t, 1, 2, 3}}};
    f.gatts = {num_att("NumFilesInSet", NC_INT, {2})};
    write_fixture(dir.file(numbered_name("tiny.nc", 4, t)), f);
  }
  const run_result run = stitch(dir, {"-vv", "tiny.nc"});
  ASSERT_EQ(run.status, STATUS_OK) << run.err;
  std::string detail;
  for (const std::string& line : lines_of(run.out))
    if (line.starts_with("    ")) detail += line + "\n";

  // What a variable is read as: its name, then each dimension's start in the
  // input and in the output, and count.
  const auto read_dim = [](int d, long outstart, long count) {
    return msg::formatted(msg::read_dimension_note, d, 0L, outstart, count);
  };
  const std::string time_var = msg::formatted(msg::variable_note, "time") + read_dim(0, 0, 1);
  const std::string x_var = msg::formatted(msg::variable_note, "x") + read_dim(0, 0, 2);
  const std::string x_var_2 = msg::formatted(msg::variable_note, "x") + read_dim(0, 2, 2);
  const std::string u_var =
      msg::formatted(msg::variable_note, "u") + read_dim(0, 0, 1) + read_dim(1, 0, 2);
  const std::string u_var_2 =
      msg::formatted(msg::variable_note, "u") + read_dim(0, 0, 1) + read_dim(1, 2, 2);
  auto placed = [](int imaxfull, int jmaxfull, int ioffset) {
    return msg::formatted(msg::writing_to_memory, 8LL) +
           msg::formatted(msg::lengths_note, 2, 1, 1, 1) +
           msg::formatted(msg::full_lengths_note, imaxfull, jmaxfull, 1, 1) +
           msg::formatted(msg::offsets_note, ioffset, 0, 0, 0) +
           msg::formatted(msg::start_copying, "float") + msg::formatted(msg::end_copying, "float");
  };
  const std::string to_file = msg::formatted(msg::writing_to_file, 8LL);
  // What a flush point writes: each variable's number and name, then each
  // dimension's start in the output and count.
  const auto write_dim = [](int d, long outstart, long count) {
    return msg::formatted(msg::write_dimension_note, d, outstart, count);
  };
  const std::string flush_x_head = msg::formatted(msg::variable_count_note, 3) +
                                   msg::formatted(msg::variable_number_note, 1, "x") +
                                   write_dim(0, 0, 4);
  const std::string flush_u = msg::formatted(msg::variable_number_note, 2, "u") +
                              write_dim(0, 0, 1) + write_dim(1, 0, 4) + msg::writing_to_disk;
  const std::string to_disk = msg::writing_to_disk;

  const std::string want =
      // block 0, record 0: the first file creates the output and writes time
      creating("tiny.nc") + time_var + to_file + x_var + placed(4, 1, 0) + u_var + placed(4, 2, 0) +
      // the second file supplies only its pieces
      time_var + x_var_2 + placed(4, 1, 2) + u_var_2 + placed(4, 2, 2) +
      // record 0 written: x has no record dimension and is written here only
      flush_x_head + to_disk + flush_u +
      // block 1, record 1: time from the first file, x not at all
      time_var + to_file + x_var + u_var + placed(4, 2, 0) + time_var + x_var_2 + u_var_2 +
      placed(4, 2, 2) + flush_x_head + flush_u;
  EXPECT_EQ(detail, want);

  const fx_file out = read_fixture(dir.file("tiny.nc"));
  EXPECT_EQ(out.vars[0].values, (std::vector<double>{0.5, 1.5}));
  EXPECT_EQ(out.vars[1].values, (std::vector<double>{0, 1, 2, 3}));
  EXPECT_EQ(out.vars[2].values, (std::vector<double>{0, 1, 10, 1, 2, 3, 2, 3}));
}

// Each classic type names itself in the lines around its placement.
TEST(transfer_detail, copy_lines_name_the_type) {
  temp_dir dir;
  const tile_layout l{1, false, {{"x", 4, halves_of_4}}, every_type({"time", "x"})};
  const layout_set s = write_tiles(dir, l);
  const run_result run = stitch(dir, listed_args({"-vv"}, "out.nc", s.names));
  ASSERT_EQ(run.status, STATUS_OK) << run.err;

  const std::vector<std::pair<std::string, std::string>> words = {
      {"v_byte", "byte/char"}, {"v_char", "byte/char"}, {"v_short", "short"},
      {"v_int", "int"},        {"v_float", "float"},    {"v_double", "double"}};
  for (const auto& [var, word] : words) {
    // The copy lines of each file's piece of `var`, in order.
    std::vector<std::string> copies;
    bool inside = false;
    for (const std::string& line : lines_of(run.out)) {
      if (line.starts_with(head_of(msg::variable_note)))
        inside = line == without_newline(msg::formatted(msg::variable_note, var.c_str()));
      if (inside && (line.starts_with(head_of(msg::start_copying)) ||
                     line.starts_with(head_of(msg::end_copying))))
        copies.push_back(line);
    }
    const std::vector<std::string> pair = {
        without_newline(msg::formatted(msg::start_copying, word.c_str())),
        without_newline(msg::formatted(msg::end_copying, word.c_str()))};

    std::vector<std::string> want;
    for (std::size_t t = 0; t < s.tiles.size(); ++t)
      want.insert(want.end(), pair.begin(), pair.end());
    EXPECT_EQ(copies, want) << var;
  }
}

}  // namespace
