// No data lost: whatever a run does, and however it ends, its inputs are
// byte for byte what they were (unless -r removed them after a clean run),
// an existing file under the output's name is never overwritten without -a,
// not even through a symbolic link, and -r removes the names it read and
// nothing they point to.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/exit_status.h"
#include "support/dir_snapshot.h"
#include "support/messages.h"
#include "support/nc_fixture.h"
#include "support/numbered_name.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"
#include "support/tile_set.h"

namespace {

const std::vector<std::string> no_names;

// Three tiles of four columns with two records, and a variable without records.
const tile_set three_tiles{.tiles = 3, .piece = 4, .stat = true};

// Every kind of run, clean or failed, over the tiles in.nc.0000 .. in.nc.0002.
struct run_case {
  const char* label;
  std::vector<std::string> args;
  int status;
  void (*prepare)(const temp_dir& dir) = nullptr;  // before the snapshot
  friend void PrintTo(const run_case& c, std::ostream* os) { *os << c.label; }
};

class safety_inputs_never_modified : public ::testing::TestWithParam<run_case> {};

TEST_P(safety_inputs_never_modified, by_any_run) {
  const run_case& c = GetParam();
  temp_dir dir;
  write_set(dir, {.tiles = 3, .piece = 5, .records = 3, .stat = true});
  if (c.prepare) c.prepare(dir);
  const dir_snapshot before = snapshot_dir(dir.path);
  const run_result r = run_tool(tool_path("tilestitch"), c.args, dir.path);
  EXPECT_EQ(r.status, c.status) << r.err;
  // Only the output may have changed or appeared.
  EXPECT_EQ(changed_entries(before, snapshot_dir(dir.path), {"out.nc"}), no_names);
}

void previous_output(const temp_dir& dir) {
  ASSERT_EQ(run_tool(tool_path("tilestitch"), {"out.nc", "in.nc.0000", "in.nc.0001", "in.nc.0002"},
                     dir.path)
                .status,
            STATUS_OK);
}

void broken_middle_tile(const temp_dir& dir) {
  std::filesystem::resize_file(dir.file("in.nc.0001"), 6);
}

void mismatched_output(const temp_dir& dir) {
  fx_file other = tile_file({.tiles = 1, .piece = 5, .records = 3, .stat = true}, 0);
  other.vars[2].type = NC_DOUBLE;
  write_fixture(dir.file("out.nc"), other);
}

const std::vector<std::string> tiles = {"in.nc.0000", "in.nc.0001", "in.nc.0002"};

std::vector<std::string> args(std::vector<std::string> options, bool listed = true) {
  options.push_back("out.nc");
  if (listed) options.insert(options.end(), tiles.begin(), tiles.end());
  return options;
}

INSTANTIATE_TEST_SUITE_P(
    runs, safety_inputs_never_modified,
    ::testing::Values(
        run_case{"plain", args({}), STATUS_OK}, run_case{"blocked", args({"-k", "0"}), STATUS_OK},
        run_case{"missing_values", args({"-m", "-k", "2"}), STATUS_OK},
        run_case{"offset64", args({"-64"}), STATUS_OK},
        run_case{"netcdf4_classic", args({"-n4"}), STATUS_OK},
        run_case{"verbose_with_memory", args({"-vv", "-M"}), STATUS_OK},
        run_case{"estimate", args({"-x"}), STATUS_OK},
        run_case{"appended", args({"-a"}), STATUS_OK, previous_output},
        run_case{"output_exists", args({}), STATUS_FAILURE, previous_output},
        run_case{"missing_input_forced",
                 {"-f", "out.nc", "in.nc.0000", "gone.nc", "in.nc.0002"},
                 STATUS_FAILURE},
        run_case{"missing_input", {"out.nc", "in.nc.0000", "gone.nc"}, STATUS_MISSING_INPUT},
        run_case{"broken_tile", args({}), STATUS_FAILURE, broken_middle_tile},
        run_case{"append_mismatch", args({"-a"}), STATUS_FAILURE, mismatched_output}),
    ::testing::PrintToStringParamName());

// The output's name already taken, in the ways a link can take it: the run
// refuses, and neither the link nor what it points to changes.
struct taken_name_case {
  const char* label;
  void (*take)(const temp_dir& dir);  // makes out.nc, and maybe elsewhere/
  std::string message;
  friend void PrintTo(const taken_name_case& c, std::ostream* os) { *os << c.label; }
};

class safety_output_name_taken : public ::testing::TestWithParam<taken_name_case> {};

TEST_P(safety_output_name_taken, nothing_is_overwritten) {
  const taken_name_case& c = GetParam();
  temp_dir dir;
  write_set(dir, three_tiles);
  std::filesystem::create_directory(dir.path / "elsewhere");
  c.take(dir);
  const dir_snapshot before = snapshot_dir(dir.path);
  const dir_snapshot elsewhere = snapshot_dir(dir.path / "elsewhere");
  for (const char* format : {"-v", "-64", "-n4"}) {
    const run_result r = run_tool(tool_path("tilestitch"), {format, "-r", "in.nc"}, dir.path);
    EXPECT_EQ(r.status, STATUS_FAILURE) << format;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << format << ": " << r.err;
    EXPECT_EQ(changed_entries(before, snapshot_dir(dir.path)), no_names) << format;
    EXPECT_EQ(changed_entries(elsewhere, snapshot_dir(dir.path / "elsewhere")), no_names) << format;
  }
}

INSTANTIATE_TEST_SUITE_P(
    names, safety_output_name_taken,
    ::testing::Values(
        taken_name_case{"link_to_a_file",
                        [](const temp_dir& dir) {
                          write_fixture(dir.file("elsewhere/keep.nc"), tile_file(three_tiles, 0));
                          std::filesystem::create_symlink("elsewhere/keep.nc", dir.file("in.nc"));
                        },
                        msg::formatted(msg::output_exists, "in.nc")},
        taken_name_case{"link_to_a_tile",
                        [](const temp_dir& dir) {
                          std::filesystem::create_symlink("in.nc.0001", dir.file("in.nc"));
                        },
                        msg::formatted(msg::output_exists, "in.nc")},
        // The existence test follows the link and finds nothing, but the
        // create must not follow it either: it would make the file it names.
        taken_name_case{"dangling_link",
                        [](const temp_dir& dir) {
                          std::filesystem::create_symlink("elsewhere/new.nc", dir.file("in.nc"));
                        },
                        head_of(msg::create_failed)},
        taken_name_case{
            "directory",
            [](const temp_dir& dir) { std::filesystem::create_directory(dir.file("in.nc")); },
            msg::formatted(msg::output_exists, "in.nc")}),
    ::testing::PrintToStringParamName());

// -r removes the names it read: a link goes, the file behind it stays.
TEST(safety_remove_inputs, removes_links_not_what_they_point_to) {
  temp_dir dir;
  std::filesystem::create_directory(dir.path / "store");
  const tile_set set{.tiles = 2, .piece = 3, .stat = true};
  for (int t = 0; t < set.tiles; ++t) {
    write_fixture(dir.file("store/tile" + std::to_string(t) + ".nc"), tile_file(set, t));
    std::filesystem::create_symlink("store/tile" + std::to_string(t) + ".nc",
                                    dir.file(numbered_name("in.nc", 4, t)));
  }
  const dir_snapshot store = snapshot_dir(dir.path / "store");
  const run_result r = run_tool(tool_path("tilestitch"), {"-r", "in.nc"}, dir.path);
  ASSERT_EQ(r.status, STATUS_OK) << r.err;
  EXPECT_EQ(read_fixture(dir.file("in.nc")).vars[2].values, joined_field(set));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir.file("in.nc.0000"))));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir.file("in.nc.0001"))));
  EXPECT_EQ(changed_entries(store, snapshot_dir(dir.path / "store")), no_names);
}

}  // namespace
