// The output file's life cycle end to end: how it is created or opened for
// appending, every way preparing it fails, when it is removed again, how the
// end of a run decides the status, and which inputs -r removes.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/exit_status.h"
#include "support/messages.h"
#include "support/nc_fixture.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"
#include "support/tile_set.h"

namespace {

const std::string incomplete = msg::output_incomplete;

std::string missing(const std::string& name) {
  return msg::formatted(msg::missing_input, name.c_str());
}

// The two-tile set: `records` records of temp(time, y, x) over ny x 4
// points, tile t holding x points 2t+1 and 2t+2, and step(time), a record
// variable that is not decomposed. Values start at `base`, so two sets can be
// told apart in one output.
struct set_shape {
  int records = 2;
  int ny = 1;
  double base = 0;
  std::string source = "first";  // a global attribute that only the definition carries
};

tile_set tiles_of(const set_shape& s) {
  return {.tiles = 2, .piece = 2, .records = s.records, .rows = s.ny, .offset = s.base};
}

std::vector<double> steps(const set_shape& s) {
  std::vector<double> values;
  for (int r = 0; r < s.records; ++r) values.push_back(s.base + r);
  return values;
}

void write_tile(const std::string& path, const set_shape& s, int t) {
  fx_file f = tile_file(tiles_of(s), t);
  f.gatts.push_back(text_att("source", s.source));
  f.vars.push_back({"step", NC_INT, {"time"}, {}, steps(s)});
  write_fixture(path, f);
}

// Writes the two tiles of a set under `names` (tile 0, tile 1, then tile 0
// again for any further name).
void write_tiles_named(const temp_dir& dir, const std::vector<std::string>& names,
                       const set_shape& s = {}) {
  for (std::size_t i = 0; i < names.size(); ++i) write_tile(dir.file(names[i]), s, i % 2);
}

// The output holds the whole domain of set `s`.
void expect_stitched(const std::string& path, const set_shape& s) {
  const fx_file out = read_fixture(path);
  EXPECT_EQ(var_named(out, "temp").values, joined_field(tiles_of(s)));
  EXPECT_EQ(var_named(out, "step").values, steps(s));
}

std::set<std::string> files_in(const temp_dir& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path))
    names.insert(entry.path().filename().string());
  return names;
}

// The format of a new output follows -64 and -n4.
struct format_case {
  const char* label;
  std::vector<std::string> options;
  int format;
  friend void PrintTo(const format_case& c, std::ostream* os) { *os << c.label; }
};

class create_test : public ::testing::TestWithParam<format_case> {};

TEST_P(create_test, makes_the_output_in_the_format_asked_for) {
  const format_case& c = GetParam();
  temp_dir dir;
  write_tiles_named(dir, {"out.nc.0000", "out.nc.0001"});
  std::vector<std::string> args = c.options;
  args.push_back("out.nc");
  const run_result r = run_tool(tool_path("tilestitch"), args, dir.path);
  EXPECT_EQ(r.status, STATUS_OK) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_fixture(dir.file("out.nc")).format, c.format);
  expect_stitched(dir.file("out.nc"), {});
}

INSTANTIATE_TEST_SUITE_P(
    output_file, create_test,
    ::testing::Values(format_case{"classic_by_default", {}, NC_FORMAT_CLASSIC},
                      format_case{"offset64", {"-64"}, NC_FORMAT_64BIT_OFFSET},
                      format_case{"netcdf4_classic", {"-n4"}, NC_FORMAT_NETCDF4_CLASSIC}),
    ::testing::PrintToStringParamName());

// What is on disk under the output's name before and after a run that ends
// before a clean finish.
enum class before { nothing, previous_output, not_netcdf };
enum class after { absent, unchanged, still_there };

struct end_case {
  const char* label;
  before existing;
  std::vector<std::string> args;  // the set is a.nc and b.nc
  int status;
  std::string out;
  std::string err;
  after output;
  friend void PrintTo(const end_case& c, std::ostream* os) { *os << c.label; }
};

class end_test : public ::testing::TestWithParam<end_case> {};

TEST_P(end_test, leaves_the_output_as_described) {
  const end_case& c = GetParam();
  temp_dir dir;
  write_tiles_named(dir, {"a.nc", "b.nc"});
  if (c.existing == before::previous_output) {
    const run_result first =
        run_tool(tool_path("tilestitch"), {"out.nc", "a.nc", "b.nc"}, dir.path);
    ASSERT_EQ(first.status, STATUS_OK) << first.err;
  } else if (c.existing == before::not_netcdf) {
    std::ofstream(dir.file("out.nc")) << "not a netCDF file\n";
  }
  const std::string out_before =
      c.existing == before::nothing ? "" : read_file_bytes(dir.file("out.nc"));
  const std::string a_before = read_file_bytes(dir.file("a.nc"));
  const std::string b_before = read_file_bytes(dir.file("b.nc"));

  const run_result r = run_tool(tool_path("tilestitch"), c.args, dir.path);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);

  // Inputs are never touched, and nothing else appears.
  EXPECT_EQ(read_file_bytes(dir.file("a.nc")), a_before);
  EXPECT_EQ(read_file_bytes(dir.file("b.nc")), b_before);
  std::set<std::string> expected = {"a.nc", "b.nc"};
  if (c.output != after::absent) expected.insert("out.nc");
  EXPECT_EQ(files_in(dir), expected);
  if (c.output == after::unchanged) {
    EXPECT_EQ(read_file_bytes(dir.file("out.nc")), out_before);
  }
}

const std::string exists = msg::formatted(msg::output_exists, "out.nc");
// The failures of the library or the system end with the reason they give.
std::string cannot_append(const std::string& reason) {
  return msg::formatted(msg::append_open_failed, reason.c_str());
}
std::string cannot_create(const std::string& reason) {
  return msg::formatted(msg::create_failed, reason.c_str());
}
const std::string no_set = msg::formatted(msg::no_first_input, "out.nc.0000", "out.nc.000000");

INSTANTIATE_TEST_SUITE_P(
    output_file, end_test,
    ::testing::Values(
        // Preparing the output fails: one line, status 1, nothing on disk changed.
        end_case{"exists_without_append",
                 before::previous_output,
                 {"out.nc", "a.nc", "b.nc"},
                 STATUS_FAILURE,
                 "",
                 exists,
                 after::unchanged},
        end_case{"exists_not_netcdf",
                 before::not_netcdf,
                 {"out.nc", "a.nc", "b.nc"},
                 STATUS_FAILURE,
                 "",
                 exists,
                 after::unchanged},
        end_case{"append_to_nothing",
                 before::nothing,
                 {"-a", "out.nc", "a.nc", "b.nc"},
                 STATUS_FAILURE,
                 "",
                 cannot_append("No such file or directory"),
                 after::absent},
        end_case{"append_to_not_netcdf",
                 before::not_netcdf,
                 {"-a", "out.nc", "a.nc", "b.nc"},
                 STATUS_FAILURE,
                 "",
                 cannot_append("NetCDF: Unknown file format"),
                 after::unchanged},
        end_case{"create_in_missing_directory",
                 before::nothing,
                 {"nodir/out.nc", "a.nc", "b.nc"},
                 STATUS_FAILURE,
                 "",
                 cannot_create("No such file or directory"),
                 after::absent},
        // An estimating run has no output: an existing file of its name stays.
        end_case{"estimate_beside_existing",
                 before::previous_output,
                 {"-x", "out.nc", "a.nc", "b.nc"},
                 STATUS_OK,
                 "1\n",
                 "",
                 after::unchanged},
        // Fatal input errors remove the output only when this run created it.
        end_case{"missing_input_removes_created",
                 before::nothing,
                 {"out.nc", "a.nc", "gone.nc"},
                 STATUS_MISSING_INPUT,
                 missing("gone.nc"),
                 "",
                 after::absent},
        end_case{"missing_first_input_keeps_appended",
                 before::previous_output,
                 {"-a", "out.nc", "gone.nc", "a.nc"},
                 STATUS_MISSING_INPUT,
                 missing("gone.nc"),
                 "",
                 after::unchanged},
        end_case{"missing_later_input_keeps_appended",
                 before::previous_output,
                 {"-a", "out.nc", "a.nc", "gone.nc"},
                 STATUS_MISSING_INPUT,
                 missing("gone.nc"),
                 "",
                 after::still_there},
        end_case{"missing_input_in_estimate_keeps_file",
                 before::previous_output,
                 {"-x", "out.nc", "a.nc", "gone.nc"},
                 STATUS_MISSING_INPUT,
                 missing("gone.nc"),
                 "",
                 after::unchanged},
        end_case{"empty_set_removes_created",
                 before::nothing,
                 {"out.nc"},
                 STATUS_FAILURE,
                 "",
                 no_set,
                 after::absent},
        end_case{"empty_set_keeps_appended",
                 before::previous_output,
                 {"-a", "out.nc"},
                 STATUS_FAILURE,
                 "",
                 no_set,
                 after::unchanged},
        end_case{"empty_set_in_estimate_keeps_file",
                 before::previous_output,
                 {"-x", "out.nc"},
                 STATUS_FAILURE,
                 "",
                 no_set,
                 after::unchanged}),
    ::testing::PrintToStringParamName());

TEST(output_file, append_writes_into_the_existing_output_and_keeps_its_definition) {
  temp_dir dir;
  const set_shape first{.records = 2, .ny = 2, .base = 0, .source = "first"};
  write_tiles_named(dir, {"a.nc", "b.nc"}, first);
  ASSERT_EQ(run_tool(tool_path("tilestitch"), {"out.nc", "a.nc", "b.nc"}, dir.path).status,
            STATUS_OK);
  expect_stitched(dir.file("out.nc"), first);

  // A second set of the same layout with other values and one record more.
  const set_shape second{.records = 3, .ny = 2, .base = 500000, .source = "second"};
  write_tiles_named(dir, {"a.nc", "b.nc"}, second);
  const run_result r =
      run_tool(tool_path("tilestitch"), {"-a", "out.nc", "a.nc", "b.nc"}, dir.path);
  EXPECT_EQ(r.status, STATUS_OK) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // The assembled variable holds the second set everywhere, its new record included.
  const fx_file out = read_fixture(dir.file("out.nc"));
  EXPECT_EQ(var_named(out, "temp").values, joined_field(tiles_of(second)));
  // The output was opened, not made again: its attributes are the first set's.
  bool found = false;
  for (const fx_att& att : out.gatts)
    if (att.name == "source") {
      found = true;
      EXPECT_EQ(att.text, "first");
    }
  EXPECT_TRUE(found);
}

// Which inputs -r removes, and when it removes none.
struct removal_case {
  const char* label;
  std::vector<std::string> tiles;  // tile 0, tile 1, then copies of tile 0
  std::vector<std::string> args;
  int status;
  std::vector<std::string> removed;  // in the order of the "Removing" lines, when -v shows them
  bool shown = true;                 // the run is verbose, so each removal has its line
  friend void PrintTo(const removal_case& c, std::ostream* os) { *os << c.label; }
};

class removal_test : public ::testing::TestWithParam<removal_case> {};

TEST_P(removal_test, removes_exactly_the_inputs_read_after_a_clean_run) {
  const removal_case& c = GetParam();
  temp_dir dir;
  write_tiles_named(dir, c.tiles);
  const run_result r = run_tool(tool_path("tilestitch"), c.args, dir.path);
  EXPECT_EQ(r.status, c.status) << r.err;

  // The final warning comes exactly when the run failed, as its last line.
  const bool warned = r.err.ends_with(incomplete);
  EXPECT_EQ(warned, c.status != STATUS_OK) << r.err;
  EXPECT_EQ(r.err.find(incomplete), warned ? r.err.size() - incomplete.size() : std::string::npos);

  std::string lines;
  if (c.shown)
    for (const std::string& name : c.removed)
      lines += msg::formatted(msg::removing_input, name.c_str());
  EXPECT_TRUE(r.out.ends_with(lines)) << r.out;
  EXPECT_EQ(r.out.find(head_of(msg::removing_input)),
            lines.empty() ? std::string::npos : r.out.size() - lines.size())

      << r.out;

  const std::set<std::string> removed(c.removed.begin(), c.removed.end());
  for (const std::string& tile : c.tiles)
    EXPECT_EQ(std::filesystem::exists(dir.file(tile)), !removed.contains(tile)) << tile;
}

const std::vector<std::string> numbered = {"out.nc.0000", "out.nc.0001", "out.nc.0002"};
const std::vector<std::string> listed = {"a.nc", "b.nc"};

INSTANTIATE_TEST_SUITE_P(
    output_file, removal_test,
    ::testing::Values(
        // The set is two files: a third that fits the naming pattern is not read.
        removal_case{"numbered_set",
                     numbered,
                     {"-r", "-v", "out.nc"},
                     STATUS_OK,
                     {"out.nc.0000", "out.nc.0001"}},
        removal_case{"numbered_set_quiet",
                     numbered,
                     {"-r", "out.nc"},
                     STATUS_OK,
                     {"out.nc.0000", "out.nc.0001"},
                     false},
        removal_case{"numbered_range",
                     numbered,
                     {"-r", "-v", "-e", "1", "out.nc"},
                     STATUS_OK,
                     {"out.nc.0000", "out.nc.0001"}},
        removal_case{"listed_twice",
                     listed,
                     {"-r", "-v", "out.nc", "a.nc", "b.nc", "a.nc"},
                     STATUS_OK,
                     {"a.nc", "b.nc"}},
        // The same file under a second name is gone by the time its turn comes.
        removal_case{"second_name_of_a_removed_file",
                     listed,
                     {"-r", "-v", "out.nc", "a.nc", "b.nc", "./a.nc"},
                     STATUS_OK,
                     {"a.nc", "b.nc"}},
        removal_case{"without_r", listed, {"-v", "out.nc", "a.nc", "b.nc"}, STATUS_OK, {}},
        removal_case{
            "estimate", listed, {"-x", "-r", "-v", "out.nc", "a.nc", "b.nc"}, STATUS_OK, {}},
        // -f lets the run go past a missing input, but the run has failed.
        removal_case{"failed_input",
                     listed,
                     {"-f", "-r", "-v", "out.nc", "a.nc", "b.nc", "gone.nc"},
                     STATUS_FAILURE,
                     {}}),
    ::testing::PrintToStringParamName());

// Writes into the output that the file system refuses: the run says the
// output may be incomplete, fails, and keeps its inputs despite -r.
struct write_failure_case {
  const char* label;
  long long fsize_bytes;
  set_shape shape;
  bool only_close_fails;  // the library held every record until the close
  friend void PrintTo(const write_failure_case& c, std::ostream* os) { *os << c.label; }
};

class write_failure_test : public ::testing::TestWithParam<write_failure_case> {};

TEST_P(write_failure_test, fails_the_run_and_keeps_the_inputs) {
  const write_failure_case& c = GetParam();
  temp_dir dir;
  write_tiles_named(dir, {"out.nc.0000", "out.nc.0001"}, c.shape);
  const run_result r =
      run_tool(tool_path("tilestitch"), {"-r", "out.nc"}, dir.path, {.fsize_bytes = c.fsize_bytes});
  EXPECT_EQ(r.status, STATUS_FAILURE) << r.err;
  EXPECT_EQ(r.out, "");
  const std::string close_failed = msg::formatted(msg::close_failed, "File too large");

  if (c.only_close_fails) {
    EXPECT_EQ(r.err, close_failed + incomplete);
  } else {
    EXPECT_TRUE(r.err.ends_with(incomplete)) << r.err;
    EXPECT_NE(r.err, close_failed + incomplete);  // some record write failed on its own
  }
  EXPECT_TRUE(std::filesystem::exists(dir.file("out.nc.0000")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("out.nc.0001")));
}

// The small set fits the library's buffers, so its writes fail only when the
// close flushes them; the large one (8 records of 64 KB) fails on the way.
INSTANTIATE_TEST_SUITE_P(
    output_file, write_failure_test,
    ::testing::Values(
        write_failure_case{"in_the_header", 1024, {.records = 4, .ny = 50}, true},
        write_failure_case{"in_the_first_records", 18000, {.records = 4, .ny = 50}, true},
        write_failure_case{"during_the_run", 200000, {.records = 8, .ny = 4000}, false}),
    ::testing::PrintToStringParamName());

}  // namespace
