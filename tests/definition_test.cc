// The output's definition, taken from the first input file: dimensions,
// variables and attributes in order, the attributes that are dropped or
// rewritten, the capture of "missing_value" under -m, the header free space,
// and definitions the output format cannot hold.

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "common/exit_status.h"
#include "support/fixture_checks.h"
#include "support/messages.h"
#include "support/nc_fixture.h"
#include "support/numbered_name.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace {

int count_lines(const std::string& text, const std::string& line) {
  int n = 0;
  for (const std::string& l : lines_of(text)) n += l == line;
  return n;
}

void expect_atts(const std::vector<fx_att>& got, const std::vector<fx_att>& want,
                 const std::string& where) {
  SCOPED_TRACE(where);
  expect_same_atts(got, want);
}

// ---------------------------------------------------------------------------
// Two tiles of a (y, x) domain of 4 x 5 with the record dimension at id 1:
// tile 0 holds y 1-2 and x 1-3, tile 1 holds y 3-4 and x 4-5, so two blocks of
// the domain are left uncovered. z and nv are not decomposed.

constexpr long full_y = 4, full_x = 5, records = 2;

bool covered(long gy, long gx) {
  return (gy < 2 && gx < 3) || (gy >= 2 && gx >= 3);
}

double t_value(long r, long gy, long gx) {
  return 100.0 * r + 10.0 * gy + gx + 1;
}

// The attributes of variable t in the input, in order; the output keeps all
// but "domain_decomposition".
std::vector<fx_att> t_atts(bool with_decomposition) {
  std::vector<fx_att> atts = {text_att("long_name", "temperature"),
                              num_att("missing_value", NC_FLOAT, {-99})};
  if (with_decomposition) atts.push_back(decomposition(1, 4, 1, 2));
  const std::vector<fx_att> rest = {
      text_att("domain_decomposition_note", "only begins with the dropped name"),
      num_att("missing_value2", NC_FLOAT, {-5}), num_att("Missing_value", NC_FLOAT, {-6}),
      text_att("units", "K")};
  atts.insert(atts.end(), rest.begin(), rest.end());
  return atts;
}

// The attributes of q in the input: none of them is the exact name.
std::vector<fx_att> q_atts(bool with_decomposition) {
  std::vector<fx_att> atts = {num_att("missing_valueX", NC_INT, {-7})};
  if (with_decomposition) atts.push_back(decomposition(9, 9, 9, 9));
  atts.push_back(num_att("Missing_value", NC_INT, {-8}));
  return atts;
}

fx_file definition_tile(int t) {
  const bool first = t == 0;
  const long ny = 2, nx = first ? 3 : 2;
  const long gy0 = first ? 0 : 2, gx0 = first ? 0 : 3;
  fx_file f;
  f.dims = {{"y", ny}, {"time", records, true}, {"z", 3}, {"x", nx}, {"nv", 2}};

  fx_var y{"y", NC_DOUBLE, {"y"}, {text_att("units", "m"), decomposition(1, 4, gy0 + 1, gy0 + 2)}};
  for (long i = 0; i < ny; ++i) y.values.push_back(double(gy0 + i));
  fx_var time{"time", NC_DOUBLE, {"time"}, {text_att("units", "days")}, {0.5, 1.5}};
  fx_var z{"z", NC_FLOAT, {"z"}, {text_att("positive", "up")}, {1, 2, 3}};
  fx_var x{
      "x", NC_DOUBLE, {"x"}, {decomposition(1, full_x, gx0 + 1, gx0 + nx), text_att("axis", "X")}};
  for (long i = 0; i < nx; ++i) x.values.push_back(double(gx0 + i));
  fx_var tv{"t", NC_FLOAT, {"time", "y", "x"}, t_atts(true)};
  for (long r = 0; r < records; ++r)
    for (long j = 0; j < ny; ++j)
      for (long i = 0; i < nx; ++i) tv.values.push_back(t_value(r, gy0 + j, gx0 + i));
  fx_var q{"q", NC_INT, {"y", "x"}, q_atts(true)};
  for (long j = 0; j < ny; ++j)
    for (long i = 0; i < nx; ++i) q.values.push_back(t_value(0, gy0 + j, gx0 + i));
  fx_var bounds{"bounds", NC_SHORT, {"nv"}, {}, {first ? 1.0 : 2.0, 3}};
  fx_var sc{"sc", NC_SHORT, {}, {}, {first ? 7.0 : 8.0}};
  f.vars = {y, time, z, x, tv, q, bounds, sc};

  f.gatts = {text_att("title", first ? "definition" : "second tile"),
             num_att("NumFilesInSet", NC_INT, {2}),
             text_att("filename", first ? "a_much_longer_tile_name.nc.0000" : "b"),
             text_att("history", "made by hand"), num_att("NumFilesInSets", NC_INT, {5})};
  return f;
}

void write_definition_set(const temp_dir& dir) {
  for (int t = 0; t < 2; ++t)
    write_fixture(dir.file(numbered_name("whole.nc", 4, t)), definition_tile(t));
}

struct definition_case {
  const char* label;
  std::vector<std::string> options;
  float t_hole;  // what the uncovered elements of t hold
  friend void PrintTo(const definition_case& c, std::ostream* os) { *os << c.label; }
};

class definition : public ::testing::TestWithParam<definition_case> {};

TEST_P(definition, follows_the_first_input_file) {
  const definition_case& c = GetParam();
  temp_dir dir;
  write_definition_set(dir);
  std::vector<std::string> args = c.options;
  args.push_back("whole.nc");
  const run_result run = stitch(dir, args);
  ASSERT_EQ(run.status, STATUS_OK) << run.err;
  // The two tiles leave half of the domain uncovered, which -m fills in t;
  // q has no missing value to fill its holes with.
  const std::string holes = (c.options.empty() ? hole_warning("t", 10, 20) + "\n" : "") +
                            hole_warning("q", 10, 20) + "\n";
  EXPECT_EQ(run.err, holes);

  const fx_file out = read_fixture(dir.file("whole.nc"));
  ASSERT_EQ(out.dims.size(), 5u);
  const std::vector<std::string> dim_names = {"y", "time", "z", "x", "nv"};
  const std::vector<long> dim_lens = {full_y, records, 3, full_x, 2};
  for (std::size_t d = 0; d < dim_names.size(); ++d) {
    EXPECT_EQ(out.dims[d].name, dim_names[d]);
    EXPECT_EQ(out.dims[d].len, dim_lens[d]) << dim_names[d];
    EXPECT_EQ(out.dims[d].unlimited, dim_names[d] == "time") << dim_names[d];
  }

  const fx_file first = definition_tile(0);
  const std::vector<std::vector<fx_att>> want_atts = {{text_att("units", "m")},
                                                      {text_att("units", "days")},
                                                      {text_att("positive", "up")},
                                                      {text_att("axis", "X")},
                                                      t_atts(false),
                                                      q_atts(false),
                                                      {},
                                                      {}};
  ASSERT_EQ(out.vars.size(), first.vars.size());
  for (std::size_t v = 0; v < first.vars.size(); ++v) {
    EXPECT_EQ(out.vars[v].name, first.vars[v].name);
    EXPECT_EQ(out.vars[v].type, first.vars[v].type) << first.vars[v].name;
    EXPECT_EQ(out.vars[v].dims, first.vars[v].dims) << first.vars[v].name;
    expect_atts(out.vars[v].atts, want_atts[v], first.vars[v].name);
  }

  // "filename" names the output, without a terminator, where the input had it.
  expect_atts(out.gatts,
              {text_att("title", "definition"), text_att("filename", "whole.nc"),
               text_att("history", "made by hand"), num_att("NumFilesInSets", NC_INT, {5})},
              "global");

  // Only the exact name "missing_value" is captured: t's holes hold it under
  // -m, q's holes hold 0 whatever names that resemble it q carries.
  std::vector<double> want_t, want_q;
  for (long r = 0; r < records; ++r)
    for (long gy = 0; gy < full_y; ++gy)
      for (long gx = 0; gx < full_x; ++gx) {
        want_t.push_back(covered(gy, gx) ? t_value(r, gy, gx) : c.t_hole);
        if (r == 0) want_q.push_back(covered(gy, gx) ? t_value(0, gy, gx) : 0);
      }
  EXPECT_EQ(out.vars[4].values, want_t);
  EXPECT_EQ(out.vars[5].values, want_q);
  EXPECT_EQ(out.vars[6].values, (std::vector<double>{1, 3}));
  EXPECT_EQ(out.vars[7].values, std::vector<double>{7});
}

INSTANTIATE_TEST_SUITE_P(runs, definition,
                         ::testing::Values(definition_case{"plain", {}, 0},
                                           definition_case{"missing_values", {"-m"}, -99},
                                           definition_case{
                                               "missing_values_k2", {"-m", "-k", "2"}, -99}),
                         ::testing::PrintToStringParamName());

// Without "filename" the output gets none; without an unlimited dimension the
// output has none either.
TEST(definition, no_filename_and_no_record_dimension) {
  temp_dir dir;
  for (int t = 0; t < 2; ++t) {
    fx_file f;
    f.dims = {{"x", 2}, {"n", 3}};
    fx_var x{"x", NC_INT, {"x"}, {decomposition(1, 4, 2 * t + 1, 2 * t + 2)}};
    x.values = {2.0 * t, 2.0 * t + 1};
    fx_var v{"v", NC_DOUBLE, {"n", "x"}, {text_att("units", "1")}};
    for (int i = 0; i < 6; ++i) v.values.push_back(10.0 * t + i);
    f.vars = {x, v};
    f.gatts = {num_att("NumFilesInSet", NC_INT, {2}), text_att("source", "hand")};
    write_fixture(dir.file(numbered_name("plain.nc", 4, t)), f);
  }
  const run_result run = stitch(dir, {"plain.nc"});
  ASSERT_EQ(run.status, STATUS_OK) << run.err;

  const fx_file out = read_fixture(dir.file("plain.nc"));
  ASSERT_EQ(out.dims.size(), 2u);
  EXPECT_EQ(out.dims[0].name, "x");
  EXPECT_EQ(out.dims[0].len, 4);
  EXPECT_FALSE(out.dims[0].unlimited);
  EXPECT_EQ(out.dims[1].name, "n");
  EXPECT_EQ(out.dims[1].len, 3);
  EXPECT_FALSE(out.dims[1].unlimited);
  expect_atts(out.gatts, {text_att("source", "hand")}, "global");
  ASSERT_EQ(out.vars.size(), 2u);
  expect_atts(out.vars[0].atts, {}, "x");
  expect_atts(out.vars[1].atts, {text_att("units", "1")}, "v");
  EXPECT_EQ(out.vars[0].values, (std::vector<double>{0, 1, 2, 3}));
  EXPECT_EQ(out.vars[1].values, (std::vector<double>{0, 1, 10, 11, 2, 3, 12, 13, 4, 5, 14, 15}));
}

// ---------------------------------------------------------------------------
// The line announcing the output comes once per run, however many blocks and
// files the run reads (here 2 blocks of 2 files).

struct announce_case {
  const char* label;
  std::vector<std::string> options;
  int lines;
  friend void PrintTo(const announce_case& c, std::ostream* os) { *os << c.label; }
};

class definition_announce : public ::testing::TestWithParam<announce_case> {};

TEST_P(definition_announce, once_per_run_when_verbose) {
  const announce_case& c = GetParam();
  temp_dir dir;
  write_definition_set(dir);
  std::vector<std::string> args = c.options;
  args.insert(args.end(), {"-k", "1", "whole.nc"});
  const run_result run = stitch(dir, args);
  ASSERT_EQ(run.status, STATUS_OK) << run.err;
  EXPECT_EQ(count_lines(run.out, without_newline(creating("whole.nc"))), c.lines);
  if (c.lines == 0) {
    EXPECT_EQ(run.out.find(head_of(msg::creating_output)), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(verbosity, definition_announce,
                         ::testing::Values(announce_case{"quiet", {}, 0},
                                           announce_case{"v", {"-v"}, 1},
                                           announce_case{"vv", {"-vv"}, 1}),
                         ::testing::PrintToStringParamName());

// ---------------------------------------------------------------------------
// The header's free space. The data of a fixed-size variable starts right
// after the header and its free space, rounded up to 4 bytes, so the file
// grows by exactly the padding (rounded) over a run with -h 0.

struct padding_case {
  const char* label;
  std::vector<std::string> options;
  long long extra_bytes;  // over the file of the same run with -h 0
  friend void PrintTo(const padding_case& c, std::ostream* os) { *os << c.label; }
};

class definition_header_padding : public ::testing::TestWithParam<padding_case> {};

TEST_P(definition_header_padding, leaves_the_requested_free_space) {
  const padding_case& c = GetParam();
  auto size_with = [](const std::vector<std::string>& options) {
    temp_dir dir;
    write_definition_set(dir);
    std::vector<std::string> args = options;
    args.push_back("whole.nc");
    const run_result run = stitch(dir, args);
    EXPECT_EQ(run.status, STATUS_OK) << run.err;
    return static_cast<long long>(std::filesystem::file_size(dir.file("whole.nc")));
  };
  std::vector<std::string> base = {"-h", "0"};
  for (const std::string& o : c.options)
    if (o == "-64") base.push_back(o);
  EXPECT_EQ(size_with(c.options) - size_with(base), c.extra_bytes);
}

INSTANTIATE_TEST_SUITE_P(
    sizes, definition_header_padding,
    ::testing::Values(padding_case{"default", {}, 16384},
                      padding_case{"three_rounds_to_four", {"-h", "3"}, 4},
                      padding_case{"hundred_thousand", {"-h", "100000"}, 100000},
                      padding_case{"hundred_thousand_64bit", {"-64", "-h", "100000"}, 100000},
                      padding_case{"default_64bit", {"-64"}, 16384}),
    ::testing::PrintToStringParamName());

// A padding that puts the data beyond the classic format's offsets: the
// header cannot be written, and the run says so and fails.
TEST(definition_header_padding, beyond_the_format_fails_the_run) {
  temp_dir dir;
  write_definition_set(dir);
  const run_result run = stitch(dir, {"-h", "2147483647", "whole.nc"});
  EXPECT_EQ(run.status, STATUS_FAILURE);
  EXPECT_TRUE(run.err.starts_with(head_of(msg::header_write_failed) + "NetCDF: ")) << run.err;
  EXPECT_TRUE(run.err.ends_with(msg::output_incomplete)) << run.err;
}

// ---------------------------------------------------------------------------
// A definition the output format cannot hold ends the file with an error,
// before anything is defined in a shifted place; the next file tries again on
// an empty output.

struct unheld_case {
  const char* label;
  std::vector<std::string> options;
  nc_type odd_type;       // type of variable "b", the second of three
  bool second_unlimited;  // a second, empty unlimited dimension "w"
  std::string message;    // the whole line, or (exact false) a part of an "Error: " line
  bool exact;
  friend void PrintTo(const unheld_case& c, std::ostream* os) { *os << c.label; }
};

fx_file unheld_tile(const unheld_case& c, int t) {
  fx_file f;
  f.format = NC_FORMAT_NETCDF4;
  f.dims = {{"time", 1, true}, {"x", 2}};
  if (c.second_unlimited) f.dims.push_back({"w", 0, true});
  fx_var x{"x", NC_FLOAT, {"x"}, {decomposition(1, 4, 2 * t + 1, 2 * t + 2)}};
  x.values = {2.0 * t, 2.0 * t + 1};
  fx_var b{"b", c.odd_type, {"time", "x"}};
  if (c.odd_type != NC_STRING) b.values = {5, 6};
  fx_var after{"c", NC_FLOAT, {"time", "x"}, {}, {7, 8}};
  f.vars = {x, b, after};
  f.gatts = {num_att("NumFilesInSet", NC_INT, {2})};
  return f;
}

class definition_unheld : public ::testing::TestWithParam<unheld_case> {};

TEST_P(definition_unheld, fails_without_shifting_ids) {
  const unheld_case& c = GetParam();
  temp_dir dir;
  for (int t = 0; t < 2; ++t)
    write_fixture(dir.file(numbered_name("odd.nc", 4, t)), unheld_tile(c, t));
  std::vector<std::string> args = c.options;
  args.push_back("odd.nc");
  const run_result run = stitch(dir, args);
  EXPECT_EQ(run.status, STATUS_FAILURE);

  bool found = false;
  for (const std::string& line : lines_of(run.err))
    found = found ||
            (c.exact ? line == c.message
                     : line.starts_with("Error: ") && line.find(c.message) != std::string::npos);
  EXPECT_TRUE(found) << run.err;
  // Every tile fails the same way, so nothing could be joined: the output,
  // never defined, is not left behind to block the next run.
  EXPECT_TRUE(run.err.ends_with(msg::nothing_joined_removed)) << run.err;
  EXPECT_FALSE(std::filesystem::exists(dir.file("odd.nc")));
}

// The error line for a variable "b" the output format cannot hold.
const std::string b_unheld = without_newline(msg::formatted(msg::variable_not_definable, "b"));

INSTANTIATE_TEST_SUITE_P(
    formats, definition_unheld,
    ::testing::Values(
        unheld_case{"ubyte_in_classic", {}, NC_UBYTE, false, b_unheld, true},
        unheld_case{"int64_in_64bit", {"-64"}, NC_INT64, false, b_unheld, true},
        unheld_case{"uint_in_netcdf4_classic", {"-n4"}, NC_UINT, false, b_unheld, true},
        // Refused as the tile is read, before anything is defined.
        unheld_case{
            "second_unlimited_in_classic",
            {},
            NC_FLOAT,
            true,
            without_newline(msg::formatted(msg::many_unlimited_dimensions, "odd.nc.0000", 2)),

            true},
        unheld_case{"string_variable", {}, NC_STRING, false, "\"odd.nc.0000\"", false}),
    ::testing::PrintToStringParamName());

}  // namespace
