// Fault injection, end to end: an output file system that refuses to grow,
// inputs that are broken in every way a crashed run leaves them, sizes so
// large that allocations fail, adversarial decompositions, appending to an
// output that does not fit, and sets large enough that a leaked file id or
// buffer per file or record would show. Whatever goes wrong, the tool must
// not crash, must say so, must end with status 1 after the final warning,
// and must leave the inputs as they were.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/exit_status.h"
#include "common/nc_handle.h"
#include "support/cdf_bytes.h"
#include "support/damaged_tiles.h"
#include "support/dir_snapshot.h"
#include "support/messages.h"
#include "support/nc_fixture.h"
#include "support/numbered_name.h"
#include "support/run_tool.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"
#include "support/tile_set.h"
#include "support/tmpfs_mount.h"

namespace {

constexpr const char* incomplete = msg::output_incomplete;
const std::vector<std::string> no_names;

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

constexpr const char* removed = msg::nothing_joined_removed;

// Every failed run ends the same way: status 1, no signal, and last the
// warning, or the removal of an output that no input could define.
void expect_failed_run(const run_result& r) {
  EXPECT_EQ(r.status, STATUS_FAILURE) << r.err;
  EXPECT_TRUE(r.err.ends_with(incomplete) || r.err.ends_with(removed)) << r.err;
}

std::vector<std::string> with_output(std::vector<std::string> options, const std::string& out) {
  options.push_back(out);
  return options;
}

// --- the output's file system refuses to grow -----------------------------

struct growth_case {
  const char* label;
  const char* format_option;  // "" for classic
  double fraction;            // of the complete output's size; 1 means one byte short
  // The library holds a netCDF-4 file's data until the close, which fails;
  // the library's clean-up at exit must then not crash the run.
  bool close_fails = false;
  friend void PrintTo(const growth_case& c, std::ostream* os) { *os << c.label; }
};

class fault_output_cannot_grow : public ::testing::TestWithParam<growth_case> {};

TEST_P(fault_output_cannot_grow, warns_fails_and_removes_nothing) {
  const growth_case& c = GetParam();
  const tile_set set{.tiles = 3, .piece = 2048, .records = 4, .stat = true};
  std::vector<std::string> options = {"-r"};
  if (*c.format_option) options.push_back(c.format_option);

  // The size of the complete output, from a run with room enough.
  long long complete = 0;
  {
    temp_dir free_dir;
    write_set(free_dir, set);
    std::vector<std::string> free_args;
    if (*c.format_option) free_args.push_back(c.format_option);
    free_args.push_back("in.nc");
    ASSERT_EQ(run_tool(tool_path("tilestitch"), free_args, free_dir.path).status, STATUS_OK);
    complete = static_cast<long long>(std::filesystem::file_size(free_dir.file("in.nc")));
  }
  temp_dir dir;
  write_set(dir, set);
  const dir_snapshot before = snapshot_dir(dir.path);
  run_limits limits;
  limits.fsize_bytes = c.fraction >= 1
                           ? complete - 1
                           : static_cast<long long>(c.fraction * static_cast<double>(complete));
  const run_result r =
      run_tool(tool_path("tilestitch"), with_output(options, "in.nc"), dir.path, limits);
  expect_failed_run(r);
  if (c.close_fails) {
    const std::string::size_type close_line = r.err.rfind(head_of(msg::close_failed));
    EXPECT_NE(close_line, std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with(std::string(")\n") + incomplete)) << r.err;
  }
  // The system's reason, in every format: the HDF5 library under a netCDF-4
  // file calls it its own error.
  EXPECT_NE(r.err.find("(File too large)\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("HDF error"), std::string::npos) << r.err;
  EXPECT_EQ(changed_entries(before, snapshot_dir(dir.path), {"in.nc"}), no_names)
      << "-r removed or changed an input";
}

INSTANTIATE_TEST_SUITE_P(limits, fault_output_cannot_grow,
                         ::testing::Values(growth_case{"classic_in_header", "", 0.002},
                                           growth_case{"classic_in_data", "", 0.4},
                                           growth_case{"classic_last_byte", "", 1},
                                           growth_case{"offset64_in_header", "-64", 0.002},
                                           growth_case{"offset64_in_data", "-64", 0.7},
                                           growth_case{"offset64_last_byte", "-64", 1},
                                           growth_case{"netcdf4_in_header", "-n4", 0.002, true},
                                           growth_case{"netcdf4_in_data", "-n4", 0.4, true},
                                           growth_case{"netcdf4_last_byte", "-n4", 1, true}),
                         ::testing::PrintToStringParamName());

class fault_full_file_system : public ::testing::TestWithParam<const char*> {};

TEST_P(fault_full_file_system, warns_fails_and_removes_nothing) {
  temp_dir dir;
  const tmpfs_mount small(dir.path / "small", "size=32k");
  if (!small.mounted) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(small.error);
  const tile_set set{.tiles = 3, .piece = 2048, .records = 4, .stat = true};
  const std::vector<std::string> names = write_set(dir, set);
  const dir_snapshot before = without(snapshot_dir(dir.path), {"small"});

  std::vector<std::string> args = {"-r"};
  if (*GetParam()) args.push_back(GetParam());
  args.push_back("small/out.nc");
  args.insert(args.end(), names.begin(), names.end());
  const run_result r = run_tool(tool_path("tilestitch"), args, dir.path);
  expect_failed_run(r);
  // The system's reason, in every format: the HDF5 library under a netCDF-4
  // file calls it its own error.
  EXPECT_NE(r.err.find("(No space left on device)\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("HDF error"), std::string::npos) << r.err;
  EXPECT_EQ(changed_entries(before, snapshot_dir(dir.path), {"small"}), no_names);
}

INSTANTIATE_TEST_SUITE_P(formats, fault_full_file_system, ::testing::Values("", "-64", "-n4"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           const std::string option = info.param;
                           return option == "-64"   ? "offset64"
                                  : option == "-n4" ? "netcdf4"
                                                    : "classic";
                         });

// An output on a read-only file system: created there, or one made there
// before it became read-only appended to. The system's words say so for
// every format (the netCDF library's own would be "Permission denied" or an
// HDF error for a netCDF-4 file).
struct read_only_case {
  const char* label;
  const char* format_option;  // "" classic
  bool append;
  friend void PrintTo(const read_only_case& c, std::ostream* os) { *os << c.label; }
};

class fault_read_only_file_system : public ::testing::TestWithParam<read_only_case> {};

TEST_P(fault_read_only_file_system, says_so_and_changes_nothing) {
  const read_only_case& c = GetParam();
  temp_dir dir;
  tmpfs_mount mounted(dir.path / "ro", "size=1m");
  if (!mounted.mounted)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(mounted.error);
  const std::vector<std::string> names = write_set(dir, three_tiles);
  std::vector<std::string> args;
  if (*c.format_option) args.push_back(c.format_option);
  if (c.append) {
    std::vector<std::string> first = args;
    first.push_back("ro/out.nc");
    first.push_back(names[0]);
    ASSERT_EQ(run_tool(tool_path("tilestitch"), first, dir.path).status, STATUS_OK);
    args = {"-a"};
  }
  if (!mounted.make_read_only())
    GTEST_SKIP() << "cannot make the tmpfs read-only: " << std::strerror(mounted.error);
  const dir_snapshot before = snapshot_dir(dir.path);
  const dir_snapshot before_ro = snapshot_dir(dir.path / "ro");
  args.push_back("ro/out.nc");
  args.insert(args.end(), names.begin() + 1, names.end());
  const run_result r = run_tool(tool_path("tilestitch"), args, dir.path);
  EXPECT_EQ(r.status, STATUS_FAILURE) << r.err;
  EXPECT_EQ(r.err, msg::formatted(c.append ? msg::append_open_failed : msg::create_failed,
                                  "Read-only file system"));
  EXPECT_EQ(changed_entries(before, snapshot_dir(dir.path)), no_names);
  EXPECT_EQ(changed_entries(before_ro, snapshot_dir(dir.path / "ro")), no_names);
}

INSTANTIATE_TEST_SUITE_P(outputs, fault_read_only_file_system,
                         ::testing::Values(read_only_case{"create_classic", "", false},
                                           read_only_case{"create_netcdf4", "-n4", false},
                                           read_only_case{"append_classic", "", true},
                                           read_only_case{"append_netcdf4", "-n4", true}),
                         ::testing::PrintToStringParamName());

// --- broken inputs ----------------------------------------------------------

std::string garbage(std::size_t n) {
  std::string bytes;
  std::uint32_t x = 2463534242u;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    bytes.push_back(static_cast<char>(x & 0xff));
  }
  return bytes;
}

struct broken_input_case {
  const char* label;
  int tile;  // which tile of three is broken
  // Replaces the file at `path`, whose valid bytes are `valid`.
  void (*make)(const std::string& path, const std::string& valid);
  bool cannot_open;  // the run says "cannot open input file" for it
  friend void PrintTo(const broken_input_case& c, std::ostream* os) { *os << c.label; }
};

class fault_broken_input : public ::testing::TestWithParam<broken_input_case> {};

TEST_P(fault_broken_input, is_reported_and_the_run_fails) {
  const broken_input_case& c = GetParam();
  temp_dir dir;
  const std::vector<std::string> names = write_set(dir, three_tiles);
  const std::string broken = dir.file(names[static_cast<std::size_t>(c.tile)]);
  const std::string valid = read_file_bytes(broken);
  std::filesystem::remove(broken);
  c.make(broken, valid);
  const dir_snapshot before = snapshot_dir(dir.path);

  const run_result r = run_tool(tool_path("tilestitch"), {"-r", "in.nc"}, dir.path);
  expect_failed_run(r);
  EXPECT_NE(r.err.find("Error: "), std::string::npos) << r.err;
  if (c.cannot_open) {
    EXPECT_NE(
        r.err.find(head_of(msg::input_not_opened) + names[static_cast<std::size_t>(c.tile)] + "\""),
        std::string::npos)
        << r.err;
  }
  EXPECT_EQ(changed_entries(before, snapshot_dir(dir.path), {"in.nc"}), no_names);
}

INSTANTIATE_TEST_SUITE_P(
    kinds, fault_broken_input,
    ::testing::Values(
        broken_input_case{
            "empty", 1, [](const std::string& p, const std::string&) { write_bytes(p, ""); }, true},
        broken_input_case{"empty_first", 0,
                          [](const std::string& p, const std::string&) { write_bytes(p, ""); },
                          true},
        broken_input_case{
            "garbage", 1,
            [](const std::string& p, const std::string&) { write_bytes(p, garbage(4096)); }, true},
        broken_input_case{
            "magic_only", 2,
            // Refused by the header check as damaged, before the library sees it.
            [](const std::string& p, const std::string&) { write_bytes(p, "CDF\x01"); }, false},
        broken_input_case{"unknown_version", 1,
                          [](const std::string& p, const std::string& v) {
                            std::string b = v;
                            b[3] = '\x07';
                            write_bytes(p, b);
                          },
                          true},
        broken_input_case{"hdf5_signature_then_garbage", 1,
                          [](const std::string& p, const std::string&) {
                            write_bytes(p, std::string("\x89HDF\r\n\x1a\n", 8) + garbage(2048));
                          },
                          true},
        // A name that passes the existence test but cannot be opened stands
        // for an input removed between the two: that window cannot be timed
        // from outside the process.
        broken_input_case{
            "directory", 1,
            [](const std::string& p, const std::string&) { std::filesystem::create_directory(p); },
            true},
        broken_input_case{"device", 1,
                          [](const std::string& p, const std::string&) {
                            std::filesystem::create_symlink("/dev/zero", p);
                          },
                          true},
        // Opening a pipe no one writes into would block the run for ever
        // (ctest's time-out ends this test if it does).
        broken_input_case{"fifo", 1,
                          [](const std::string& p, const std::string&) {
                            if (::mkfifo(p.c_str(), 0644) != 0)
                              throw std::runtime_error("mkfifo " + p);
                          },
                          true}),
    ::testing::PrintToStringParamName());

TEST(fault_unreadable_input, is_reported_and_the_run_fails) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root from reading";
  temp_dir dir;
  const std::vector<std::string> names = write_set(dir, three_tiles);
  ASSERT_EQ(::chmod(dir.file(names[1]).c_str(), 0), 0);
  const run_result r = run_tool(tool_path("tilestitch"), {"-r", "in.nc"}, dir.path);
  ::chmod(dir.file(names[1]).c_str(), 0644);
  expect_failed_run(r);
  EXPECT_NE(r.err.find(head_of(msg::input_not_opened) + "in.nc.0001\""), std::string::npos)
      << r.err;
  EXPECT_TRUE(std::filesystem::exists(dir.file(names[0])));
}

// --- damaged headers -------------------------------------------------------

// Every damaged tile of the table is refused by name; tilestitch-mpi's tests
// run the same table.
class fault_damaged_input : public ::testing::TestWithParam<damaged_case> {};

TEST_P(fault_damaged_input, is_refused_by_name_and_the_run_fails) {
  temp_dir dir;
  const damaged_tile t = write_damaged_set(dir, GetParam());
  const dir_snapshot before = snapshot_dir(dir.path);
  const run_result r = run_tool(tool_path("tilestitch"), {"-r", "in.nc"}, dir.path);
  expect_failed_run(r);
  EXPECT_NE(r.err.find(damaged_error(t.name, t.what)), std::string::npos) << r.err;
  EXPECT_EQ(changed_entries(before, snapshot_dir(dir.path), {"in.nc"}), no_names);
}

INSTANTIATE_TEST_SUITE_P(headers, fault_damaged_input, ::testing::ValuesIn(damaged_cases()),
                         ::testing::PrintToStringParamName());

// --- one message per unreadable tile ---------------------------------------

// A tile is read again in every block; what makes it unreadable is told the
// first time. The run still fails, and the other tiles are joined whole.
struct told_once_case {
  const char* label;
  std::vector<std::string> options;
  bool listed;  // the tiles are named, else found by number
  // Replaces tile 1 at `path`, whose valid bytes are `valid`.
  void (*make)(const std::string& path, const std::string& valid);
  std::string message;  // how its line begins, up to the name
  friend void PrintTo(const told_once_case& c, std::ostream* os) { *os << c.label; }
};

class fault_unreadable_tile : public ::testing::TestWithParam<told_once_case> {};

TEST_P(fault_unreadable_tile, is_told_of_once) {
  const told_once_case& c = GetParam();
  temp_dir dir;
  const tile_set set{.tiles = 3, .piece = 4, .records = 6, .stat = true};
  const std::vector<std::string> names = write_set(dir, set);
  const std::string path = dir.file(names[1]);
  c.make(path, read_file_bytes(path));
  std::vector<std::string> args = c.options;
  if (c.listed) {
    args.push_back("out.nc");
    args.insert(args.end(), names.begin(), names.end());
  } else {
    args.push_back("in.nc");
  }
  const run_result r = run_tool(tool_path("tilestitch"), args, dir.path);
  expect_failed_run(r);
  std::vector<std::string> told;
  for (const std::string& line : lines_of(r.err))
    if (line.find(names[1]) != std::string::npos) told.push_back(line);
  ASSERT_EQ(told.size(), 1u) << r.err;
  EXPECT_TRUE(told[0].starts_with(c.message + names[1] + "\"")) << told[0];
  expect_joined(dir.file(c.listed ? "out.nc" : "in.nc"), set, {0, 2});
}

void cut_off(const std::string& path, const std::string& valid) {
  write_bytes(path, valid.substr(0, valid.size() - 4));
}

// How the line of each kind of unreadable tile begins, up to the tile's name.
const std::string damaged_head = head_of(msg::input_damaged);
const std::string not_opened_head = head_of(msg::input_not_opened);

INSTANTIATE_TEST_SUITE_P(
    blocks, fault_unreadable_tile,
    ::testing::Values(
        told_once_case{"cut_off_in_six_blocks", {"-k", "1"}, false, cut_off, damaged_head},
        told_once_case{"cut_off_in_three_blocks_listed", {"-k", "2"}, true, cut_off, damaged_head},
        told_once_case{"garbage_listed",
                       {},
                       true,
                       [](const std::string& p, const std::string&) {
                         write_bytes(p, std::string("\x89HDF\r\n\x1a\n", 8) + garbage(2048));
                       },
                       not_opened_head},
        told_once_case{"missing_and_forced",
                       {"-f", "-k", "3"},
                       false,
                       [](const std::string& p, const std::string&) { std::filesystem::remove(p); },
                       not_opened_head}),
    ::testing::PrintToStringParamName());

// Names up to the longest the library allows pass the header check; a
// dimension or variable name of 256 characters is then beyond the record
// that holds names, an attribute name of 256 is copied whole.
struct name_case {
  const char* label;
  const char* where;  // "dim", "var", "gatt"
  std::size_t length;
  std::string message;  // "" for a clean run
  friend void PrintTo(const name_case& c, std::ostream* os) { *os << c.label; }
};

class fault_name_length : public ::testing::TestWithParam<name_case> {};

TEST_P(fault_name_length, is_joined_or_refused_with_a_message) {
  const name_case& c = GetParam();
  temp_dir dir;
  write_bytes(dir.file("one.nc"), cdf_bytes(tile_named(c.where, std::string(c.length, 'n'), true)));
  const dir_snapshot before = snapshot_dir(dir.path);
  const run_result r = run_tool(tool_path("tilestitch"), {"out.nc", "one.nc"}, dir.path);
  if (!c.message.empty()) {
    expect_failed_run(r);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  } else {
    ASSERT_EQ(r.status, STATUS_OK) << r.err;
    const fx_file joined = read_fixture(dir.file("out.nc"));
    const std::string name(c.length, 'n');
    const bool kept = std::string(c.where) == "dim"   ? joined.dims[1].name == name
                      : std::string(c.where) == "var" ? joined.vars[1].name == name
                                                      : joined.gatts.back().name == name;
    EXPECT_TRUE(kept) << c.where << " name not kept whole";
  }
  EXPECT_EQ(changed_entries(before, snapshot_dir(dir.path), {"out.nc"}), no_names);
}

INSTANTIATE_TEST_SUITE_P(
    lengths, fault_name_length,
    ::testing::Values(
        name_case{"dimension_255", "dim", 255, ""}, name_case{"variable_255", "var", 255, ""},
        name_case{"dimension_256", "dim", 256,
                  msg::formatted(msg::dimension_name_too_long, 1, "one.nc", 255)},
        name_case{"variable_256", "var", 256,
                  msg::formatted(msg::variable_name_too_long, 1, "one.nc", 255, 1024)},
        name_case{"global_attribute_256", "gatt", 256, ""},
        name_case{"dimension_257", "dim", 257,
                  msg::formatted(msg::input_damaged, "one.nc",
                                 msg::formatted(msg::header_name_too_long, 257ULL, 256).c_str())}),
    ::testing::PrintToStringParamName());

// The 64-bit data format (CDF-5) has counts of eight bytes: a whole set is
// joined, a tile of it cut off is refused.
TEST(fault_cdf5_input, joins_whole_tiles_and_refuses_a_cut_one) {
  temp_dir dir;
  const tile_set set{.tiles = 3, .piece = 4, .format = NC_FORMAT_CDF5, .stat = true};
  write_set(dir, set);
  ASSERT_EQ(read_fixture(dir.file("in.nc.0000")).format, NC_FORMAT_CDF5);
  const run_result whole = run_tool(tool_path("tilestitch"), {"in.nc"}, dir.path);
  ASSERT_EQ(whole.status, STATUS_OK) << whole.err;
  EXPECT_EQ(read_fixture(dir.file("in.nc")).vars[2].values, joined_field(set));

  std::filesystem::remove(dir.file("in.nc"));
  const std::string tile = dir.file("in.nc.0001");
  const std::string valid = read_file_bytes(tile);
  write_bytes(tile, valid.substr(0, valid.size() - 4));
  const run_result r = run_tool(tool_path("tilestitch"), {"in.nc"}, dir.path);
  expect_failed_run(r);
  EXPECT_NE(r.err.find(msg::formatted(msg::input_damaged, "in.nc.0001",
                                      cut_off_reason(valid.size() - 4, valid.size()).c_str())),
            std::string::npos)
      << r.err;
}

// --- structures the joined file cannot hold ----------------------------------

// Groups exist only in netCDF-4 files; passing over them would lose their
// data without a word. (A second unlimited dimension is refused in the same
// way; netcdf4_input_test covers it.)
TEST(fault_groups_in_input, are_refused_by_name) {
  temp_dir dir;
  const tile_set set{.tiles = 3, .piece = 4, .format = NC_FORMAT_NETCDF4, .stat = true};
  const std::vector<std::string> names = write_set(dir, set);
  {
    nc_id nc;
    ASSERT_EQ(nc_open(dir.file(names[1]).c_str(), NC_WRITE, &nc.id), NC_NOERR);
    int group = -1;
    ASSERT_EQ(nc_def_grp(nc.id, "forecast", &group), NC_NOERR);
    ASSERT_EQ(nc_def_grp(nc.id, "analysis", &group), NC_NOERR);
  }
  const dir_snapshot before = snapshot_dir(dir.path);
  const run_result r = run_tool(tool_path("tilestitch"), {"-r", "in.nc"}, dir.path);
  expect_failed_run(r);
  EXPECT_NE(r.err.find(msg::formatted(msg::groups_held, "in.nc.0001", 2)), std::string::npos)
      << r.err;
  EXPECT_EQ(changed_entries(before, snapshot_dir(dir.path), {"in.nc"}), no_names);
}

// --- a create that fails -----------------------------------------------------

// The create makes the file, then cannot write its first bytes: the empty
// file it leaves would block the next run ("seems to exist already"), so it
// is removed, and the next run creates the output.
class fault_create_fails : public ::testing::TestWithParam<const char*> {};

// HDF5 loses a few hundred bytes when it cannot create a file (for -n4): the
// leak checker of the sanitizer build is told that those are the library's.
struct hdf5_leaks_ignored {
  temp_dir dir;
  const bool had_options = std::getenv("LSAN_OPTIONS") != nullptr;
  const std::string previous = had_options ? std::getenv("LSAN_OPTIONS") : "";
  hdf5_leaks_ignored() {
    write_bytes(dir.file("lsan.supp"), "leak:libhdf5\n");
    const std::string options =
        "suppressions=" + dir.file("lsan.supp") + ":print_suppressions=0:" + previous;
    ::setenv("LSAN_OPTIONS", options.c_str(), 1);
  }
  hdf5_leaks_ignored(const hdf5_leaks_ignored&) = delete;
  hdf5_leaks_ignored& operator=(const hdf5_leaks_ignored&) = delete;
  ~hdf5_leaks_ignored() {
    if (had_options)
      ::setenv("LSAN_OPTIONS", previous.c_str(), 1);
    else
      ::unsetenv("LSAN_OPTIONS");
  }
};

TEST_P(fault_create_fails, leaves_no_output_behind) {
  if (TILESTITCH_UNDER_TSAN)
    GTEST_SKIP() << "ThreadSanitizer writes a file before main, which no room refuses";
  const hdf5_leaks_ignored library_leaks;
  temp_dir dir;
  write_set(dir, three_tiles);
  const dir_snapshot before = snapshot_dir(dir.path);
  std::vector<std::string> args;
  if (*GetParam()) args.push_back(GetParam());
  args.push_back("in.nc");
  run_limits no_room;
  no_room.fsize_bytes = 0;
  const run_result r = run_tool(tool_path("tilestitch"), args, dir.path, no_room);
  EXPECT_EQ(r.status, STATUS_FAILURE);
  // The reason is the library's: a system error, or HDF5's own.
  EXPECT_TRUE(r.err.starts_with(head_of(msg::create_failed))) << r.err;
  EXPECT_TRUE(r.err.ends_with(")\n") && lines_of(r.err).size() == 1) << r.err;
  EXPECT_EQ(changed_entries(before, snapshot_dir(dir.path)), no_names);
  const run_result next = run_tool(tool_path("tilestitch"), args, dir.path);
  EXPECT_EQ(next.status, STATUS_OK) << next.err;
}

INSTANTIATE_TEST_SUITE_P(formats, fault_create_fails, ::testing::Values("", "-64", "-n4"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return *info.param ? std::string(info.param + 1) : "classic";
                         });

// --- sizes no allocation can meet -------------------------------------------

// y (length 1, decomposed) by x (2^31 - 1, not decomposed): a byte variable
// of 2 GiB that the header declares and no data backs.
cdf_file huge_fixed_dimension() {
  cdf_file f;
  f.version = 2;
  f.dims = {{"y", 1}, {"x", INT_MAX}};
  f.gatts = {{"NumFilesInSet", NC_INT, {1}}};
  f.vars = {{"y", NC_INT, {0}, {{"domain_decomposition", NC_INT, {1, 1, 1, 1}}}},
            {"big", NC_BYTE, {0, 1}}};
  return f;
}

// A tile of four columns that claims a full domain of 2^31 - 1 columns.
cdf_file huge_full_domain() {
  cdf_file f;
  f.version = 2;
  f.dims = {{"x", 4}};
  f.gatts = {{"NumFilesInSet", NC_INT, {1}}};
  f.vars = {{"x", NC_DOUBLE, {0}, {{"domain_decomposition", NC_INT, {1, INT_MAX, 1, 4}}}}};
  return f;
}

struct huge_case {
  const char* label;
  cdf_file (*input)();
  std::vector<std::string> options;
  std::string message;
  // Made as long as the header says, but sparse: the data is there to be
  // read, and only the allocation for it can fail.
  bool sparse = false;
  friend void PrintTo(const huge_case& c, std::ostream* os) { *os << c.label; }
};

class fault_huge_sizes : public ::testing::TestWithParam<huge_case> {};

TEST_P(fault_huge_sizes, fail_with_a_message) {
  if (TILESTITCH_UNDER_SANITIZER)
    GTEST_SKIP() << "an address-space limit cannot apply under the sanitizers";
  const huge_case& c = GetParam();
  temp_dir dir;
  write_bytes(dir.file("huge.nc"), cdf_bytes(c.input(), 64));
  if (c.sparse)  // the header, then 2^31 - 1 bytes of "big"
    std::filesystem::resize_file(dir.file("huge.nc"), (std::uintmax_t{1} << 31) + 4096);
  const dir_snapshot before = snapshot_dir(dir.path);
  run_limits limits;
  limits.as_bytes = 1LL << 30;
  limits.fsize_bytes = 64LL << 20;  // the output must not grow to what the header claims
  std::vector<std::string> args = c.options;
  args.insert(args.end(), {"-r", "out.nc", "huge.nc"});
  const run_result r = run_tool(tool_path("tilestitch"), args, dir.path, limits);
  expect_failed_run(r);
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  EXPECT_EQ(changed_entries(before, snapshot_dir(dir.path), {"out.nc"}), no_names);
}

INSTANTIATE_TEST_SUITE_P(
    headers, fault_huge_sizes,
    // (Without the sparse length, the header check refuses the file as cut
    // off before anything is allocated: see fault_damaged_input.)
    ::testing::Values(
        huge_case{"fixed_dimension_offset64",
                  huge_fixed_dimension,
                  {"-64"},
                  msg::formatted(msg::decomposed_not_allocated, 2147483647LL, "big", "huge.nc"),
                  true},
        huge_case{"fixed_dimension_classic",
                  huge_fixed_dimension,
                  {},
                  msg::formatted(msg::dimension_not_definable, "x"),
                  true},
        huge_case{
            "full_domain_offset64",
            huge_full_domain,
            {"-64"},
            up_to(msg::formatted(msg::full_domain_not_allocated, 17179869176LL, "x"), "\"x\"")}),

    ::testing::PrintToStringParamName());

// --- adversarial attributes -------------------------------------------------

struct attribute_case {
  const char* label;
  int tile;     // which tile of three carries it
  bool global;  // "NumFilesInSet" instead of x's "domain_decomposition"
  fx_att att;   // the replacement; no name: the attribute is removed
  int format = NC_FORMAT_CLASSIC;
  std::string message = "";  // expected on standard error, the file name in place of %s

  friend void PrintTo(const attribute_case& c, std::ostream* os) { *os << c.label; }
};

std::string message_for(const attribute_case& c, const std::string& file) {
  std::string m = c.message;
  const std::size_t at = m.find("%s");
  if (at != std::string::npos) m.replace(at, 2, file);
  return m;
}

class fault_adversarial_attribute : public ::testing::TestWithParam<attribute_case> {};

TEST_P(fault_adversarial_attribute, refuses_the_file_with_a_message) {
  const attribute_case& c = GetParam();
  temp_dir dir;
  const tile_set set = three_tiles;
  std::vector<std::string> names;
  for (int t = 0; t < set.tiles; ++t) {
    fx_file f = tile_file(set, t);
    if (t == c.tile) {
      f.format = c.format;
      std::vector<fx_att>& atts = c.global ? f.gatts : f.vars[1].atts;
      const std::string name = c.global ? "NumFilesInSet" : "domain_decomposition";
      std::erase_if(atts, [&](const fx_att& a) { return a.name == name; });
      if (!c.att.name.empty()) atts.push_back(c.att);
    }
    names.push_back(numbered_name("in.nc", 4, t));
    write_fixture(dir.file(names.back()), f);
  }
  const dir_snapshot before = snapshot_dir(dir.path);
  std::vector<std::string> args = {"-r", "out.nc"};
  args.insert(args.end(), names.begin(), names.end());
  const run_result r = run_tool(tool_path("tilestitch"), args, dir.path);
  expect_failed_run(r);
  EXPECT_NE(r.err.find(message_for(c, names[static_cast<std::size_t>(c.tile)])), std::string::npos)
      << r.err;
  EXPECT_EQ(changed_entries(before, snapshot_dir(dir.path), {"out.nc"}), no_names);
}

// The line of a "domain_decomposition" of x with these values and why they
// cannot be, the file name left as %s.
std::string decomposition_refused(long long a, long long b, long long c, long long d,
                                  const std::string& why) {
  return msg::formatted(msg::decomposition_wrong, "x", "%s", a, b, c, d, why.c_str());
}

// Any such line, up to its values.
const std::string outside = [] {
  const std::string line = decomposition_refused(0, 0, 0, 0, "");
  return line.substr(0, line.find('('));
}();
const std::string not_four = msg::formatted(msg::decomposition_not_four, "x", "%s");
const std::string differs = msg::formatted(
    msg::variable_mismatch, "x", "%s",
    msg::formatted(msg::shape_length_differs, "x", msg::length_of_full_domain, 16L, 12L).c_str());
// A later tile that does not decompose x at all is refused on the same grounds.
const std::string not_as_first =
    less_last(msg::formatted(msg::variable_mismatch, "x", "%s", ""), 2);

const std::string bad_count = msg::formatted(msg::set_size_not_int, "%s");

INSTANTIATE_TEST_SUITE_P(
    values, fault_adversarial_attribute,
    ::testing::Values(
        attribute_case{
            "overflowing",
            1,
            false,
            {"domain_decomposition", NC_INT, {INT_MIN, INT_MAX, 1, 4}},
            NC_FORMAT_CLASSIC,
            decomposition_refused(INT_MIN, INT_MAX, 1, 4,
                                  msg::formatted(msg::decomposition_outside_domain, 4L))},
        attribute_case{"negative_start",
                       1,
                       false,
                       {"domain_decomposition", NC_INT, {1, 12, -3, 0}},
                       NC_FORMAT_CLASSIC,
                       outside},
        attribute_case{"beyond_the_end",
                       2,
                       false,
                       {"domain_decomposition", NC_INT, {1, 12, 10, 13}},
                       NC_FORMAT_CLASSIC,
                       outside},
        attribute_case{"beyond_the_end_first",
                       0,
                       false,
                       {"domain_decomposition", NC_INT, {1, 12, 10, 13}},
                       NC_FORMAT_CLASSIC,
                       outside},
        attribute_case{"empty_domain",
                       1,
                       false,
                       {"domain_decomposition", NC_INT, {5, 4, 5, 8}},
                       NC_FORMAT_CLASSIC,
                       outside},
        attribute_case{
            "beyond_int",
            1,
            false,
            {"domain_decomposition", NC_INT64, {1, 1099511627776.0, 5, 8}},
            NC_FORMAT_NETCDF4,
            decomposition_refused(1, 1099511627776LL, 5, 8,
                                  msg::formatted(msg::decomposition_outside_domain, 4L))},

        attribute_case{"disagreeing_full_domain",
                       1,
                       false,
                       {"domain_decomposition", NC_INT, {1, 16, 5, 8}},
                       NC_FORMAT_CLASSIC,
                       differs},
        attribute_case{"absent_in_a_later_tile", 2, false, {}, NC_FORMAT_CLASSIC, not_as_first},
        attribute_case{"float",
                       1,
                       false,
                       {"domain_decomposition", NC_FLOAT, {1, 12, 5, 8}},
                       NC_FORMAT_CLASSIC,
                       not_four},
        attribute_case{"text",
                       1,
                       false,
                       {"domain_decomposition", NC_CHAR, {}, "1 12 5 8"},
                       NC_FORMAT_CLASSIC,
                       not_four},
        attribute_case{"three_values",
                       1,
                       false,
                       {"domain_decomposition", NC_INT, {1, 12, 5}},
                       NC_FORMAT_CLASSIC,
                       not_four},
        attribute_case{"five_values",
                       1,
                       false,
                       {"domain_decomposition", NC_INT, {1, 12, 5, 8, 9}},
                       NC_FORMAT_CLASSIC,
                       not_four},
        attribute_case{"files_in_set_float",
                       1,
                       true,
                       {"NumFilesInSet", NC_FLOAT, {3}},
                       NC_FORMAT_CLASSIC,
                       bad_count},
        attribute_case{"files_in_set_two_values",
                       0,
                       true,
                       {"NumFilesInSet", NC_INT, {3, 3}},
                       NC_FORMAT_CLASSIC,
                       bad_count},
        attribute_case{"files_in_set_text",
                       1,
                       true,
                       {"NumFilesInSet", NC_CHAR, {}, "3"},
                       NC_FORMAT_CLASSIC,
                       bad_count},
        attribute_case{"files_in_set_beyond_int",
                       1,
                       true,
                       {"NumFilesInSet", NC_INT64, {1099511627776.0}},
                       NC_FORMAT_NETCDF4,
                       bad_count}),
    ::testing::PrintToStringParamName());

// --- appending to an output that does not fit the inputs ---------------------

struct append_case {
  const char* label;
  void (*change)(fx_file& tile);  // applied to every input tile
  std::string message;
  bool garbage_output = false;
  friend void PrintTo(const append_case& c, std::ostream* os) { *os << c.label; }
};

class fault_append_mismatch : public ::testing::TestWithParam<append_case> {};

TEST_P(fault_append_mismatch, refuses_and_fails) {
  const append_case& c = GetParam();
  temp_dir dir;
  const tile_set set = three_tiles;
  write_set(dir, set, "old.nc");
  ASSERT_EQ(run_tool(tool_path("tilestitch"), {"old.nc"}, dir.path).status, STATUS_OK);
  if (c.garbage_output) write_bytes(dir.file("old.nc"), garbage(1000));
  std::vector<std::string> args = {"-a", "-r", "old.nc"};
  for (int t = 0; t < set.tiles; ++t) {
    fx_file f = tile_file(set, t);
    c.change(f);
    args.push_back(numbered_name("in.nc", 4, t));
    write_fixture(dir.file(args.back()), f);
  }
  const dir_snapshot before = snapshot_dir(dir.path);
  const run_result r = run_tool(tool_path("tilestitch"), args, dir.path);
  EXPECT_EQ(r.status, STATUS_FAILURE) << r.err;
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  EXPECT_EQ(changed_entries(before, snapshot_dir(dir.path), {"old.nc"}), no_names);
}

INSTANTIATE_TEST_SUITE_P(
    outputs, fault_append_mismatch,
    ::testing::Values(
        append_case{"renamed_variable", [](fx_file& f) { f.vars[3].name = "salt"; },
                    msg::formatted(msg::variable_not_in_output, "salt", "in.nc.0000")},
        append_case{
            "retyped_variable", [](fx_file& f) { f.vars[3].type = NC_SHORT; },
            msg::formatted(msg::variable_mismatch, "stat", "in.nc.0000",
                           msg::formatted(msg::shape_type_differs, "short", "int").c_str())},
        append_case{"not_netcdf", [](fx_file&) {},
                    msg::formatted(msg::append_open_failed, "NetCDF: Unknown file format"),

                    true}),
    ::testing::PrintToStringParamName());

// --- many tiles, many records -----------------------------------------------

struct volume_case {
  const char* label;
  tile_set set;
  const char* k;
  friend void PrintTo(const volume_case& c, std::ostream* os) { *os << c.label; }
};

class fault_volume : public ::testing::TestWithParam<volume_case> {};

// A file id or record leaked per file or per block would run out of the few
// descriptors allowed (and, outside the sanitizers, of the address space);
// under the sanitizers a leaked buffer fails the run at its exit.
TEST_P(fault_volume, joins_with_bounded_files_and_memory) {
  const volume_case& c = GetParam();
  temp_dir dir;
  write_set(dir, c.set);
  run_limits limits;
  limits.nofile = 32;
  if (!TILESTITCH_UNDER_SANITIZER) limits.as_bytes = 2LL << 30;
  const run_result r =
      run_tool(tool_path("tilestitch"), {"-k", c.k, "-r", "in.nc"}, dir.path, limits);
  ASSERT_EQ(r.status, STATUS_OK) << r.err;
  const fx_file joined = read_fixture(dir.file("in.nc"));
  ASSERT_EQ(joined.vars.size(), 4u);
  EXPECT_EQ(joined.vars[2].values, joined_field(c.set));
  std::vector<double> x;
  for (long i = 1; i <= c.set.tiles * c.set.piece; ++i) x.push_back(static_cast<double>(i));
  EXPECT_EQ(joined.vars[1].values, x);
  // Every tile was read, so every tile is gone.
  EXPECT_EQ(snapshot_dir(dir.path).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    sets, fault_volume,
    ::testing::Values(
        volume_case{"ten_thousand_tiles", {.tiles = 10000, .piece = 1, .stat = true}, "1"},
        volume_case{
            "three_thousand_records", {.tiles = 3, .piece = 4, .records = 3000, .stat = true}, "1"},
        volume_case{"records_in_uneven_blocks",
                    {.tiles = 4, .piece = 3, .records = 1000, .stat = true},
                    "7"}),
    ::testing::PrintToStringParamName());

}  // namespace
