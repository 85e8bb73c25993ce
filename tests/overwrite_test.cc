// -O: an existing output is replaced by the new join, which is written
// beside it under a temporary name and renamed over it only once the run
// has succeeded. Whatever else happens the old output stays byte for byte,
// and no temporary file is left behind.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "common/exit_status.h"
#include "common/settings.h"
#include "sink/output_file.h"
#include "support/dir_snapshot.h"
#include "support/messages.h"
#include "support/nc_fixture.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"
#include "support/tile_set.h"
#include "support/tmpfs_mount.h"

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> no_names;
const tile_set new_set{.tiles = 3, .records = 2, .stat = true};
// The join that out.nc holds before the run: other values, fewer records.
const tile_set old_set{.tiles = 3, .records = 1, .offset = 100, .stat = true};
const std::vector<std::string> inputs = {"in.nc.0000", "in.nc.0001", "in.nc.0002"};

// The old output, joined from tiles that are removed again.
void write_old_output(const temp_dir& dir, const std::string& name = "out.nc") {
  const std::vector<std::string> old_tiles = write_set(dir, old_set, "old.nc");
  std::vector<std::string> args = {name};
  args.insert(args.end(), old_tiles.begin(), old_tiles.end());
  ASSERT_EQ(stitch(dir, args).status, STATUS_OK);
  for (const std::string& tile : old_tiles) fs::remove(dir.file(tile));
}

// tilestitch with `options`, then `out` and the new set's tiles, in `dir`.
run_result join_new_set(const temp_dir& dir, std::vector<std::string> options,
                        const std::string& out = "out.nc") {
  options.push_back(out);
  options.insert(options.end(), inputs.begin(), inputs.end());
  return stitch(dir, options);
}

// The permission bits of `path`.
fs::perms permissions_of(const std::string& path) {
  return fs::status(path).permissions();
}

// How a case leaves the new set: whole, or such that the run fails.
enum class tiles { whole, one_warned, one_broken, one_missing };

void spoil(const temp_dir& dir, tiles how) {
  if (how == tiles::one_warned) {
    // A last index unlike the tile's length: placed, with a warning.
    fx_file b = tile_file(new_set, 1);
    redecompose(b, "x", {1, 9, 4, 5});
    write_fixture(dir.file(inputs[1]), b);
  } else if (how == tiles::one_broken) {
    fs::resize_file(dir.file(inputs[1]), 6);
  } else if (how == tiles::one_missing) {
    fs::remove(dir.file(inputs[2]));  // still named on the command line
  }
}

struct overwrite_case {
  const char* label;
  std::vector<std::string> options;  // besides -O and -r
  tiles set;
  int status;
  const char* last = "";  // the line a failed run ends with, if the case names it
  friend void PrintTo(const overwrite_case& c, std::ostream* os) { *os << c.label; }
};

class overwrite_run : public ::testing::TestWithParam<overwrite_case> {};

// With -r too: the inputs go only once the new output has taken the old
// one's place, and stay when it does not.
TEST_P(overwrite_run, replaces_the_old_output_only_after_a_clean_run) {
  const overwrite_case& c = GetParam();
  temp_dir dir;
  write_old_output(dir);
  write_set(dir, new_set);
  spoil(dir, c.set);
  const std::string old_bytes = read_file_bytes(dir.file("out.nc"));
  const dir_snapshot before = snapshot_dir(dir.path);

  std::vector<std::string> options = c.options;
  options.insert(options.end(), {"-O", "-r"});
  const run_result r = join_new_set(dir, options);
  EXPECT_EQ(r.status, c.status) << r.err;

  const dir_snapshot after = snapshot_dir(dir.path);
  if (c.status == STATUS_OK) {
    EXPECT_EQ(r.err, "");
    expect_joined(dir.file("out.nc"), new_set);
    // Only the inputs went; out.nc is a file like any new output.
    EXPECT_EQ(changed_entries(before, after, {"out.nc"}),
              std::vector<std::string>(inputs.begin(), inputs.end()));
    write_set(dir, new_set);
    ASSERT_EQ(join_new_set(dir, c.options, "fresh.nc").status, STATUS_OK);
    EXPECT_EQ(permissions_of(dir.file("out.nc")), permissions_of(dir.file("fresh.nc")));
    EXPECT_EQ(read_file_bytes(dir.file("out.nc")), read_file_bytes(dir.file("fresh.nc")))
        << "not the join a new output gets";
  } else {
    // It tells that the new output went, not that the old one may be incomplete.
    const std::string last = c.last;
    EXPECT_TRUE(r.err.size() >= last.size() && r.err.ends_with(last)) << r.err;
    EXPECT_EQ(r.err.find(msg::output_incomplete), std::string::npos) << r.err;
    EXPECT_TRUE(read_file_bytes(dir.file("out.nc")) == old_bytes) << "the old output changed";
    // Nothing added (no temporary file), nothing removed.
    EXPECT_EQ(changed_entries(before, after), no_names) << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    runs, overwrite_run,
    ::testing::Values(
        overwrite_case{"classic", {}, tiles::whole, STATUS_OK},
        overwrite_case{"offset64_blocked", {"-64", "-k", "0"}, tiles::whole, STATUS_OK},
        overwrite_case{"netcdf4", {"-n4"}, tiles::whole, STATUS_OK},
        // The sink that writes the chunks itself opens the file by its name.
        overwrite_case{"deflated", {"-d", "1", "-j", "2"}, tiles::whole, STATUS_OK},
        overwrite_case{"warning_made_error", {"-W"}, tiles::one_warned, STATUS_FAILURE},
        overwrite_case{
            "warning_made_error_netcdf4", {"-W", "-n4"}, tiles::one_warned, STATUS_FAILURE},
        overwrite_case{
            "broken_tile", {}, tiles::one_broken, STATUS_FAILURE, msg::new_output_incomplete},
        overwrite_case{"broken_tile_deflated",
                       {"-d", "1"},
                       tiles::one_broken,
                       STATUS_FAILURE,
                       msg::new_output_incomplete},
        overwrite_case{"missing_tile_forced",
                       {"-f"},
                       tiles::one_missing,
                       STATUS_FAILURE,
                       msg::new_output_incomplete}),
    ::testing::PrintToStringParamName());

// A warning without -W does not fail the run: the output is replaced.
TEST(overwrite_run_with_warnings, replaces_the_old_output) {
  temp_dir dir;
  write_old_output(dir);
  write_set(dir, new_set);
  spoil(dir, tiles::one_warned);
  const run_result r = join_new_set(dir, {"-O"});
  EXPECT_EQ(r.status, STATUS_OK) << r.err;
  EXPECT_NE(r.err, "");
  expect_joined(dir.file("out.nc"), new_set);
}

TEST(overwrite_new_output, is_written_as_without_the_option) {
  temp_dir dir;
  write_set(dir, new_set);
  const dir_snapshot before = snapshot_dir(dir.path);
  const run_result r = join_new_set(dir, {"-O"});
  EXPECT_EQ(r.status, STATUS_OK) << r.err;
  EXPECT_EQ(r.err, "");
  expect_joined(dir.file("out.nc"), new_set);
  EXPECT_EQ(changed_entries(before, snapshot_dir(dir.path)), std::vector<std::string>{"out.nc"});
}

// -x writes nothing, -O or not.
TEST(overwrite_estimate, leaves_the_old_output) {
  temp_dir dir;
  write_old_output(dir);
  write_set(dir, new_set);
  const dir_snapshot before = snapshot_dir(dir.path);
  const run_result r = join_new_set(dir, {"-O", "-x"});
  EXPECT_EQ(r.status, STATUS_OK) << r.err;
  EXPECT_EQ(changed_entries(before, snapshot_dir(dir.path)), no_names);
}

// (The command line's cases hold the refusal's lines, in either order.)
TEST(overwrite_with_append, is_refused_and_leaves_the_old_output) {
  temp_dir dir;
  write_old_output(dir);
  write_set(dir, new_set);
  const dir_snapshot before = snapshot_dir(dir.path);
  const run_result r = join_new_set(dir, {"-O", "-a"});
  EXPECT_EQ(r.status, STATUS_FAILURE);
  EXPECT_EQ(r.err, msg::overwrite_with_append);
  EXPECT_EQ(changed_entries(before, snapshot_dir(dir.path)), no_names);
}

// Without -O the existing output is refused, by its name.
TEST(overwrite_absent, refuses_the_existing_output_by_name) {
  temp_dir dir;
  fs::create_directory(dir.path / "sub");
  write_old_output(dir, "sub/out.nc");
  write_set(dir, new_set);
  const dir_snapshot before = snapshot_dir(dir.path / "sub");
  const run_result r = join_new_set(dir, {}, "sub/out.nc");
  EXPECT_EQ(r.status, STATUS_FAILURE);
  EXPECT_EQ(r.err, msg::formatted(msg::output_exists, "sub/out.nc"));
  EXPECT_EQ(changed_entries(before, snapshot_dir(dir.path / "sub")), no_names);
}

// The temporary file cannot be made beside the old output: the run says
// which file it could not create and why, and changes nothing. A read-only
// tmpfs stops root too; without one, a directory without write permission
// stops anyone else.
TEST(overwrite_read_only_directory, says_so_and_leaves_the_old_output) {
  temp_dir dir;
  write_set(dir, new_set);
  tmpfs_mount mounted(dir.path / "ro", "size=1m");
  if (!mounted.mounted) {
    if (::geteuid() == 0)
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(mounted.error)
                   << ", and permissions do not stop root from writing";
    fs::create_directory(dir.path / "ro");
  }
  write_old_output(dir, "ro/out.nc");
  std::string reason = "Read-only file system";
  if (mounted.mounted) {
    if (!mounted.make_read_only())
      GTEST_SKIP() << "cannot make the tmpfs read-only: " << std::strerror(mounted.error);
  } else {
    fs::permissions(dir.path / "ro", fs::perms::owner_write, fs::perm_options::remove);
    reason = "Permission denied";
  }
  const std::string old_bytes = read_file_bytes(dir.file("ro/out.nc"));
  const dir_snapshot before = snapshot_dir(dir.path / "ro");
  for (const char* format : {"-64", "-n4"}) {
    const run_result r = join_new_set(dir, {format, "-O"}, "ro/out.nc");
    EXPECT_EQ(r.status, STATUS_FAILURE) << format;
    EXPECT_TRUE(std::regex_match(without_newline(r.err),
                                 std::regex(pattern_of(msg::temporary_create_failed,
                                                       {literal("ro/.out.nc.") + "[A-Za-z0-9]{6}",
                                                        literal("ro/out.nc"), literal(reason)}))))
        << format << ": " << r.err;
    EXPECT_TRUE(read_file_bytes(dir.file("ro/out.nc")) == old_bytes) << format;
    EXPECT_EQ(changed_entries(before, snapshot_dir(dir.path / "ro")), no_names) << format;
  }
  if (!mounted.mounted)
    fs::permissions(dir.path / "ro", fs::perms::owner_write, fs::perm_options::add);
}

// The rename over what cannot be replaced by a file fails: said, with the
// temporary file removed and the inputs kept.
TEST(overwrite_directory, fails_and_removes_the_temporary_file) {
  temp_dir dir;
  write_set(dir, new_set);
  fs::create_directory(dir.path / "out.nc");
  std::ofstream(dir.file("out.nc/kept")) << "kept";
  const dir_snapshot before = snapshot_dir(dir.path);
  const run_result r = join_new_set(dir, {"-O", "-r"});
  EXPECT_EQ(r.status, STATUS_FAILURE);
  EXPECT_TRUE(std::regex_match(
      without_newline(r.err),
      std::regex(pattern_of(msg::replace_failed,
                            {literal(".out.nc.") + "[A-Za-z0-9]{6}", literal("out.nc"), ".*"}))))
      << r.err;
  EXPECT_EQ(changed_entries(before, snapshot_dir(dir.path)), no_names);
  EXPECT_EQ(read_file_bytes(dir.file("out.nc/kept")), "kept");
}

// The end of a clean run in a process that does not settle the files (one
// of several, or tilestitch-mpi's process 0 once mpirun is ending the job)
// leaves the old output and removes a new one this process created; the
// one that settles renames it.
TEST(overwrite_finish, renames_only_where_the_files_are_settled) {
  temp_dir dir;
  output_file out;
  out.created = true;
  out.name = dir.file(".out.nc.Ab12Cd");
  out.replaces = dir.file("out.nc");
  std::ofstream(out.replaces) << "old";
  const walk_tally tally;
  const run_settings settings;
  std::ofstream(out.name) << "new";
  EXPECT_EQ(finish_output(out, tally, settings, false), STATUS_OK);
  EXPECT_EQ(read_file_bytes(out.replaces), "old");
  EXPECT_FALSE(fs::exists(out.name));
  std::ofstream(out.name) << "new";
  EXPECT_EQ(finish_output(out, tally, settings, true), STATUS_OK);
  EXPECT_EQ(read_file_bytes(out.replaces), "new");
  EXPECT_FALSE(fs::exists(out.name));
}

}  // namespace
