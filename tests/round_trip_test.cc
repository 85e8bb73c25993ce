// Round trips: a file is cut into tiles by tilesplit and joined back by
// tilestitch; every variable must come back bit for bit, whatever the types,
// the number of dimensions, the tiling, the blocking factor, the way the
// inputs are named and the formats.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "common/exit_status.h"
#include "support/nc_fixture.h"
#include "support/numbered_name.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace {

// How tilestitch learns its inputs: listed names each tile after the output, numbered_set gives
// the output name alone, and numbered_range adds the first and last tile numbers as -n and -e.
enum class naming { listed, numbered_set, numbered_range };

// The table rows below fill these fields by position, so a new field belongs at the end with a
// default. A row that changes a late field has to spell out every one before it.
struct round_trip_case {
  const char* label;
  std::vector<long> lengths;         // dimensions d0, d1, ... besides the record dimension
  int records;                       // 0: no record dimension
  std::vector<std::string> splits;   // tilesplit --split values
  std::vector<std::string> options;  // tilestitch options
  naming mode = naming::numbered_set;
  // Digits in a tile's number. It goes to tilesplit as --width and to numbered_name when the test
  // looks for the tiles, and both must agree or no tile is found.
  int width = 4;
  int input_format = NC_FORMAT_CLASSIC;
  int output_format = NC_FORMAT_CLASSIC;
  friend void PrintTo(const round_trip_case& c, std::ostream* os) { *os << c.label; }
};

// Values that exercise every bit of a type: extremes, negative zero, NaN.
double value_for(nc_type type, std::uint32_t& seed, std::size_t n) {
  // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on every run. The low bits
  // of such a generator repeat quickly, hence the shift, which leaves r with 24 bits.
  seed = seed * 1664525u + 1013904223u;
  const std::uint32_t r = seed >> 8;
  switch (type) {
    case NC_BYTE:
      // The cast brings the upper half of the byte range out as negative numbers: 200 becomes -56.
      return static_cast<signed char>(r & 0xff);
    case NC_CHAR:
      return 'a' + r % 26;
    case NC_SHORT:
      return static_cast<short>(r & 0xffff);
    case NC_INT:
      // r has only 24 bits. The wrapping product spreads them over all 32, so large and negative
      // ints occur as well.
      return static_cast<int>(r * 2654435761u);
    default:
      // NaN falls on elements 3, 20, 37 and so on, negative zero on 5, 24, 43. Where both match,
      // first at 309, NaN wins. Even the smallest case in the table, with 22 elements, gets both.
      if (n % 17 == 3) return std::numeric_limits<double>::quiet_NaN();
      if (n % 19 == 5) return -0.0;
      // r runs from 0 to 16777215, so floats lie between -8000 and about 8777, doubles between
      // about -0.99 and 1.08.
      return (static_cast<double>(r) - 8e6) * (type == NC_FLOAT ? 1e-3 : 1.2345678901234e-7);
  }
}

// A file with a coordinate variable per dimension, one variable of each
// classic type over every dimension, a static field and a scalar.
fx_file make_original(const round_trip_case& c) {
  fx_file f;
  f.format = c.input_format;
  std::vector<std::string> all;
  std::size_t elements = 1;
  // The record dimension goes in before the others because the classic format wants the unlimited
  // dimension first in a variable's dimension list.
  if (c.records > 0) {
    f.dims.push_back({"time", c.records, true});
    fx_var time{"time", NC_DOUBLE, {"time"}, {{"units", NC_CHAR, {}, "days"}}};
    for (int r = 0; r < c.records; ++r) time.values.push_back(0.25 * r);
    f.vars.push_back(time);
    all.push_back("time");
    elements *= static_cast<std::size_t>(c.records);
  }
  for (std::size_t d = 0; d < c.lengths.size(); ++d) {
    const std::string name = "d" + std::to_string(d);
    f.dims.push_back({name, c.lengths[d]});
    fx_var coord{name, NC_DOUBLE, {name}};
    // Each dimension starts at its own multiple of ten: a d1 of length 4 holds 10, 11, 12, 13.
    for (long i = 0; i < c.lengths[d]; ++i) coord.values.push_back(10.0 * d + i);
    f.vars.push_back(coord);
    all.push_back(name);
    elements *= static_cast<std::size_t>(c.lengths[d]);
  }
  // One seed runs on through all six types, so each variable takes a different stretch of the
  // sequence and data landing in the wrong variable shows up.
  std::uint32_t seed = 12345;
  for (nc_type type : {NC_BYTE, NC_CHAR, NC_SHORT, NC_INT, NC_FLOAT, NC_DOUBLE}) {
    fx_var v{std::string("v_") + type_name(type), type, all};
    v.atts = {{"long_name", NC_CHAR, {}, v.name}};
    for (std::size_t n = 0; n < elements; ++n) {
      const double x = value_for(type, seed, n);
      // Characters are kept in text and numbers in values, so a variable fills just one of the
      // two.
      if (type == NC_CHAR)
        v.text.push_back(static_cast<char>(x));
      else
        v.values.push_back(x);
    }
    f.vars.push_back(v);
  }
  // With an empty dimension list the scalar has one value and nothing to split along.
  fx_var scalar{"scalar", NC_INT, {}};
  scalar.values = {42};
  f.vars.push_back(scalar);
  f.gatts = {{"title", NC_CHAR, {}, "round trip"}, {"version", NC_SHORT, {3}}};
  return f;
}

// Counts up from tile 0 and stops at the first name that does not exist, so a gap ends the count:
// with tiles 0, 1 and 3 the result is 2.
int tile_count(const temp_dir& dir, const std::string& base, int width) {
  int n = 0;
  while (std::filesystem::exists(dir.file(numbered_name(base, width, n)))) ++n;
  return n;
}

class round_trip : public ::testing::TestWithParam<round_trip_case> {};

TEST_P(round_trip, joins_the_tiles_back_bit_for_bit) {
  const round_trip_case& c = GetParam();
  temp_dir dir;
  const fx_file original = make_original(c);
  write_fixture(dir.file("original.nc"), original);

  std::vector<std::string> split_args;
  for (const std::string& s : c.splits) split_args.push_back("--split=" + s);
  split_args.push_back("--width=" + std::to_string(c.width));
  split_args.push_back("original.nc");
  split_args.push_back("out.nc");
  const run_result split = run_tool(tool_path("tilesplit"), split_args, dir.path);
  ASSERT_EQ(split.status, 0) << split.err;
  // Counted on disk rather than worked out from the splits. The count sets the last number of a
  // range and the length of a list, so zero tiles must stop the test here.
  const int tiles = tile_count(dir, "out.nc", c.width);
  ASSERT_GT(tiles, 0);

  // Order matters on this command line: options first, then the output, then any inputs. The
  // output name is also the base name of the tiles, which is how the numbered modes find them.
  std::vector<std::string> args = c.options;
  if (c.output_format == NC_FORMAT_64BIT_OFFSET) args.push_back("-64");
  if (c.output_format == NC_FORMAT_NETCDF4_CLASSIC) args.push_back("-n4");
  if (c.mode == naming::numbered_range) {
    // The end of the range is inclusive, so six tiles give -n 0 -e 5.
    args.insert(args.end(), {"-n", "0", "-e", std::to_string(tiles - 1)});
  }
  args.push_back("out.nc");
  if (c.mode == naming::listed)
    for (int n = 0; n < tiles; ++n) args.push_back(numbered_name("out.nc", c.width, n));
  const run_result join = run_tool(tool_path("tilestitch"), args, dir.path);
  ASSERT_EQ(join.status, STATUS_OK) << join.err;

  const fx_file joined = read_fixture(dir.file("out.nc"));
  EXPECT_EQ(joined.format, c.output_format);
  // The loop indexes the joined file by the original's count, so a difference in size has to end
  // the test before it reads past the end. The same holds for the variables and global attributes
  // below.
  ASSERT_EQ(joined.dims.size(), original.dims.size());
  for (std::size_t d = 0; d < original.dims.size(); ++d) {
    EXPECT_EQ(joined.dims[d].name, original.dims[d].name);
    EXPECT_EQ(joined.dims[d].len, original.dims[d].len);
    EXPECT_EQ(joined.dims[d].unlimited, original.dims[d].unlimited);
  }
  ASSERT_EQ(joined.vars.size(), original.vars.size());
  for (std::size_t v = 0; v < original.vars.size(); ++v) {
    const std::string& name = original.vars[v].name;
    EXPECT_EQ(joined.vars[v].name, name);
    EXPECT_EQ(joined.vars[v].type, original.vars[v].type);
    EXPECT_EQ(joined.vars[v].atts.size(), original.vars[v].atts.size()) << name;
    // Bytes are compared instead of values because NaN is unequal to itself and negative zero
    // equals zero: a value comparison would reject a good NaN and accept a lost sign.
    EXPECT_EQ(read_var_bytes(dir.file("out.nc"), name),
              read_var_bytes(dir.file("original.nc"), name))
        << name;
  }
  ASSERT_EQ(joined.gatts.size(), original.gatts.size());
  for (std::size_t a = 0; a < original.gatts.size(); ++a)
    EXPECT_EQ(joined.gatts[a].name, original.gatts[a].name);
}

// Labels become test names, so they must be unique and use only letters, digits and underscores.
// In uneven_2d, 7 by 5 is cut 3 by 2, so the tiles cannot all be the same size. With 5 records, k2
// needs three blocks, the last holding one record, while k0 takes all five in one, and
// k_above_records asks for more than there are and must still succeed.
INSTANTIATE_TEST_SUITE_P(
    shapes, round_trip,
    ::testing::Values(
        round_trip_case{"one_tile", {5, 4}, 3, {"d0=1"}},
        round_trip_case{"n_by_1", {8, 6}, 3, {"d0=4"}},
        round_trip_case{"one_by_n", {8, 6}, 3, {"d1=3"}},
        round_trip_case{"uneven_2d", {7, 5}, 4, {"d0=3", "d1=2"}},
        round_trip_case{"one_dim", {11}, 2, {"d0=4"}},
        round_trip_case{"three_dims", {4, 5, 6}, 2, {"d1=2", "d2=3"}},
        round_trip_case{"four_dims", {3, 4, 3, 5}, 2, {"d0=3", "d3=2"}},
        round_trip_case{"five_dims", {2, 3, 2, 3, 4}, 2, {"d0=2", "d2=2", "d4=2"}},
        round_trip_case{"no_record_dim", {6, 7}, 0, {"d0=2", "d1=3"}},
        round_trip_case{"no_record_five_dims", {2, 3, 2, 3, 4}, 0, {"d1=3", "d4=2"}},
        round_trip_case{"k2", {6, 4}, 5, {"d0=3"}, {"-k", "2"}},
        round_trip_case{"k0", {6, 4}, 5, {"d0=3"}, {"-k", "0"}},
        round_trip_case{"k_above_records", {6, 4}, 5, {"d0=3"}, {"-k", "50"}},
        round_trip_case{"listed", {6, 4}, 3, {"d0=2", "d1=2"}, {}, naming::listed},
        round_trip_case{"range", {6, 4}, 3, {"d0=2", "d1=2"}, {}, naming::numbered_range},
        round_trip_case{"six_digits", {6, 4}, 3, {"d0=3"}, {}, naming::numbered_set, 6},
        round_trip_case{"to_64bit",
                        {6, 4},
                        3,
                        {"d0=3"},
                        {},
                        naming::numbered_set,
                        4,
                        NC_FORMAT_CLASSIC,
                        NC_FORMAT_64BIT_OFFSET},
        round_trip_case{"to_netcdf4_classic",
                        {6, 4},
                        3,
                        {"d0=3"},
                        {},
                        naming::numbered_set,
                        4,
                        NC_FORMAT_CLASSIC,
                        NC_FORMAT_NETCDF4_CLASSIC},
        round_trip_case{"from_netcdf4_classic",
                        {6, 4},
                        3,
                        {"d0=3", "d1=2"},
                        {"-k", "3"},
                        naming::numbered_set,
                        4,
                        NC_FORMAT_NETCDF4_CLASSIC,
                        NC_FORMAT_CLASSIC},
        round_trip_case{"netcdf4_both_ways",
                        {6, 4},
                        3,
                        {"d1=4"},
                        {},
                        naming::listed,
                        6,
                        NC_FORMAT_NETCDF4_CLASSIC,
                        NC_FORMAT_NETCDF4_CLASSIC}),
    ::testing::PrintToStringParamName());

// Tiles that were never written leave holes: zeros, or each variable's
// missing value under -m, in every record of every block.
class round_trip_holes : public ::testing::TestWithParam<bool> {};

TEST_P(round_trip_holes, hold_zero_or_the_missing_value) {
  const bool use_missing = GetParam();
  temp_dir dir;
  fx_file f;
  f.dims = {{"time", 3, true}, {"y", 4}, {"x", 6}};
  fx_var time{"time", NC_DOUBLE, {"time"}};
  time.values = {0, 1, 2};
  fx_var y{"y", NC_FLOAT, {"y"}};
  y.values = {0, 1, 2, 3};
  fx_var x{"x", NC_FLOAT, {"x"}};
  x.values = {0, 1, 2, 3, 4, 5};
  fx_var sst{"sst", NC_FLOAT, {"time", "y", "x"}, {{"missing_value", NC_FLOAT, {-999}}}};
  fx_var mask{"mask", NC_CHAR, {"time", "y", "x"}, {{"missing_value", NC_CHAR, {}, "L"}}};
  // 72 is 3 records of 4 by 6. No value written here equals a fill value, so a hole cannot pass
  // for data.
  for (int n = 0; n < 72; ++n) {
    sst.values.push_back(n + 0.5);
    mask.text.push_back('o');
  }
  f.vars = {time, y, x, sst, mask};
  write_fixture(dir.file("full.nc"), f);
  ASSERT_EQ(
      run_tool(tool_path("tilesplit"), {"--split=x=3", "--split=y=2", "full.nc", "t"}, dir.path)
          .status,
      0);
  // Tile 4 covers x 2..3 (0-based) of y 2..3: leave it out.
  std::vector<std::string> args;
  if (use_missing) args.push_back("-m");
  // One record per block makes three blocks, so the hole has to be filled afresh in each.
  args.insert(args.end(), {"-k", "1", "out.nc"});
  // The inputs are listed by name because the numbers have a gap at 4. The split was given no
  // width, so this relies on tilesplit numbering with four digits by default.
  for (int n : {0, 1, 2, 3, 5}) args.push_back(numbered_name("t", 4, n));
  const run_result r = run_tool(tool_path("tilestitch"), args, dir.path);
  ASSERT_EQ(r.status, STATUS_OK) << r.err;

  const fx_file joined = read_fixture(dir.file("out.nc"));
  // Positions follow the order of f.vars above: sst is fourth, mask fifth.
  const fx_var& got_sst = joined.vars[3];
  const fx_var& got_mask = joined.vars[4];
  ASSERT_EQ(got_sst.values.size(), 72u);
  for (int t = 0; t < 3; ++t)
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 6; ++i) {
        // Row-major position, x varying fastest: t=1, j=2, i=3 gives (4 + 2) * 6 + 3 = 39. That
        // point lies in the hole; outside it, element 39 would hold 39.5.
        const int n = (t * 4 + j) * 6 + i;
        const bool hole = j >= 2 && i >= 2 && i < 4;
        EXPECT_EQ(got_sst.values[n], hole ? (use_missing ? -999 : 0) : n + 0.5) << n;
        EXPECT_EQ(got_mask.text[n], hole ? (use_missing ? 'L' : '\0') : 'o') << n;
      }
}

INSTANTIATE_TEST_SUITE_P(fill, round_trip_holes, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "missing_value" : "zero";
                         });

}  // namespace

namespace {

// A thousand tiles over several blocks, with few file descriptors allowed:
// a leaked input id per file would run out of them long before the end.
TEST(round_trip_many_tiles, join_with_bounded_open_files) {
  temp_dir dir;
  // 40 by 25 pieces make 1000 tiles, each one by two points, and three records at -k 1 make three
  // blocks. The commands below repeat the splits and -k, so a change here must be made there too.
  round_trip_case c{"many", {40, 50}, 3, {"d0=40", "d1=25"}, {"-k", "1"}};
  const fx_file original = make_original(c);
  write_fixture(dir.file("original.nc"), original);
  ASSERT_EQ(run_tool(tool_path("tilesplit"),
                     {"--split=d0=40", "--split=d1=25", "original.nc", "out.nc"}, dir.path)
                .status,
            0);
  // Makes sure the join really faces a thousand inputs, numbered 0 to 999, before its result is
  // judged.
  ASSERT_EQ(tile_count(dir, "out.nc", 4), 1000);
  run_limits limits;
  // Far below the number of tiles, and the standard streams count towards it too. The limit
  // applies to the join alone; the split above ran without it.
  limits.nofile = 32;
  const run_result r = run_tool(tool_path("tilestitch"), {"-k", "1", "out.nc"}, dir.path, limits);
  ASSERT_EQ(r.status, STATUS_OK) << r.err;
  for (const fx_var& v : original.vars)
    EXPECT_EQ(read_var_bytes(dir.file("out.nc"), v.name),
              read_var_bytes(dir.file("original.nc"), v.name))
        << v.name;
}

}  // namespace
