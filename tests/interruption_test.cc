// Runs that a signal interrupts: SIGINT, SIGTERM or SIGHUP in the middle of
// a join must not leave a partial output that passes for one (or blocks the
// next run). An output the run created is removed, one it appends to is
// kept, the inputs stay as they were, one line says so, and the status is
// 128 + the signal. tilestitch-mpi the same, whether mpirun or one of its
// processes receives the signal.
//
// The signal is sent once the program has the output open, which it has
// until the end of the join: the set is one whose join lasts far longer
// than that wait (tiles in an HDF5-based format, each opened once per
// record at -k 1). A run that ended before the signal reached it fails the
// test by saying so; it cannot pass by chance.

#include <gtest/gtest.h>
#include <netcdf.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/exit_status.h"
#include "common/interruption.h"
#include "sink/output_file.h"
#include "support/dir_snapshot.h"
#include "support/messages.h"
#include "support/nc_fixture.h"
#include "support/numbered_name.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"
#include "support/tile_set.h"
#include "tilestitch/run.h"

namespace {

namespace fs = std::filesystem;

// 32 tiles of 250 records: 8000 openings of a netCDF-4 file at -k 1, about
// two seconds of joining on a fast machine, where the signal follows the
// opening of the output within milliseconds.
const tile_set slow_set{
    .tiles = 32, .piece = 4, .records = 250, .format = NC_FORMAT_NETCDF4_CLASSIC};

// Whether process `pid` has ended (a zombie not yet waited for) or is gone.
bool has_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const std::string::size_type close = text.rfind(')');
  return close == std::string::npos || text.size() < close + 3 || text[close + 2] == 'Z';
}

// Whether process `pid` has a file open that `is_it` takes for the one.
template <typename file_test>
bool has_open(pid_t pid, const file_test& is_it) {
  std::error_code ec;
  for (const fs::directory_entry& fd :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const fs::path target = fs::read_symlink(fd.path(), ec);
    if (!ec && is_it(target)) return true;
  }
  return false;
}

// The children of process `pid`: the processes mpirun started.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const fs::directory_entry& task :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream list(task.path() / "children");
    for (pid_t child; list >> child;) children.push_back(child);
  }
  return children;
}

// Waits until one of the processes that `holders` gives has a file open
// that `is_it` takes; false when `pid` ends first (or after a minute, which
// no start takes).
template <typename holders_of, typename file_test>
bool wait_until_opened(pid_t pid, const file_test& is_it, holders_of holders) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!has_ended(pid) && std::chrono::steady_clock::now() < give_up) {
    for (pid_t holder : holders()) {
      if (has_open(holder, is_it)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

template <typename holders_of>
bool wait_until_open(pid_t pid, const fs::path& file, holders_of holders) {
  return wait_until_opened(
      pid, [&file](const fs::path& p) { return p == file; }, holders);
}

// `what` is one of msg::interrupted_output_kept and msg::interrupted_output_removed.
std::string interrupted_line(int signal, const std::string& name, const char* what) {
  return msg::formatted(msg::interrupted, signal, name.c_str(), what);
}

// A signal that interrupts tilestitch, and the output it meets.
struct serial_case {
  const char* label;
  int signal;
  const char* signal_name;
  const char* format_option;  // of a new output: "" classic
  bool append;                // -a into an output of the first half of the tiles
  friend void PrintTo(const serial_case& c, std::ostream* os) { *os << c.label; }
};

class interrupted_join : public ::testing::TestWithParam<serial_case> {};

TEST_P(interrupted_join, removes_a_new_output_keeps_the_inputs_and_tells_the_signal) {
  const serial_case& c = GetParam();
  temp_dir dir;
  const std::vector<std::string> names = write_set(dir, slow_set);
  const fs::path out = fs::canonical(dir.path) / "out.nc";
  std::vector<std::string> args = {"-r", "-k", "1"};
  if (*c.format_option) args.push_back(c.format_option);
  std::vector<std::string> inputs = names;
  std::string appended_to;
  if (c.append) {
    // The output of the first half, in one block: quick.
    std::vector<std::string> first = {"-k", "100"};
    if (*c.format_option) first.push_back(c.format_option);
    first.push_back("out.nc");
    first.insert(first.end(), names.begin(), names.begin() + slow_set.tiles / 2);
    ASSERT_EQ(run_tool(tool_path("tilestitch"), first, dir.path).status, STATUS_OK);
    appended_to = read_file_bytes(out.string());
    inputs.assign(names.begin() + slow_set.tiles / 2, names.end());
    args = {"-r", "-k", "1", "-a"};
  }
  args.push_back("out.nc");
  args.insert(args.end(), inputs.begin(), inputs.end());
  const dir_snapshot before = snapshot_dir(dir.path);

  started_tool run = start_tool(tool_path("tilestitch"), args, dir.path);
  const pid_t pid = run.pid;
  const bool open = wait_until_open(pid, out, [pid] { return std::vector<pid_t>{pid}; });
  ASSERT_EQ(::kill(pid, c.signal), 0);
  const run_result r = finish_tool(run);
  ASSERT_TRUE(open) << "the run ended before it had the output open: " << r.err;
  ASSERT_NE(r.status, STATUS_OK)
      << "the join ended before the signal reached it: the set is too small for this machine";

  EXPECT_EQ(r.status, STATUS_SIGNAL_BASE + c.signal) << r.err;
  EXPECT_EQ(r.out, "");
  if (c.append) {
    // The signal meets -a's comparison of the records, before anything is
    // written, or the join itself.
    const std::string unchanged =
        interrupted_line(c.signal, c.signal_name, msg::interrupted_output_unchanged);
    EXPECT_TRUE(r.err == unchanged ||
                r.err == interrupted_line(c.signal, c.signal_name, msg::interrupted_output_kept))
        << r.err;
    if (r.err == unchanged) {
      EXPECT_TRUE(read_file_bytes(out.string()) == appended_to) << "the output changed";
    }
    // Kept, and still a netCDF file that opens.
    int id = -1;
    EXPECT_EQ(nc_open(out.c_str(), NC_NOWRITE, &id), NC_NOERR);
    if (id >= 0) nc_close(id);
    EXPECT_EQ(changed_entries(before, snapshot_dir(dir.path), {"out.nc"}),
              std::vector<std::string>{});
  } else {
    EXPECT_EQ(r.err, interrupted_line(c.signal, c.signal_name, msg::interrupted_output_removed));
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(changed_entries(before, snapshot_dir(dir.path)), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(
    signals, interrupted_join,
    ::testing::Values(
        serial_case{"sigterm_classic", SIGTERM, msg::signal_terminated, "", false},
        serial_case{"sigint_netcdf4", SIGINT, msg::signal_interrupt, "-n4", false},
        serial_case{"sighup_offset64", SIGHUP, msg::signal_hangup, "-64", false},
        serial_case{"sigterm_appending_classic", SIGTERM, msg::signal_terminated, "", true},
        serial_case{"sighup_appending_netcdf4", SIGHUP, msg::signal_hangup, "-n4", true}),
    ::testing::PrintToStringParamName());

// A run started with SIGHUP ignored (nohup) is not one to end on a hangup.
TEST(interrupted_join, not_by_a_signal_that_was_ignored_at_the_start) {
  temp_dir dir;
  const std::vector<std::string> names = write_set(dir, slow_set);
  const fs::path out = fs::canonical(dir.path) / "out.nc";
  std::vector<std::string> args = {"-k", "1", "out.nc"};
  args.insert(args.end(), names.begin(), names.end());
  run_limits nohup;
  nohup.ignored_signal = SIGHUP;
  started_tool run = start_tool(tool_path("tilestitch"), args, dir.path, nohup);
  const pid_t pid = run.pid;
  const bool open = wait_until_open(pid, out, [pid] { return std::vector<pid_t>{pid}; });
  ASSERT_EQ(::kill(pid, SIGHUP), 0);
  const run_result r = finish_tool(run);
  ASSERT_TRUE(open) << "the run ended before it had the output open: " << r.err;
  EXPECT_EQ(r.status, STATUS_OK) << r.err;
  EXPECT_EQ(r.err, "");
  expect_joined(out.string(), slow_set);
}

// Once the output is closed the run is as good as done: a signal that came
// meanwhile lets -r remove the inputs and the status be the run's.
TEST(interrupted_join, after_the_close_the_removal_completes) {
  temp_dir dir;
  const std::vector<std::string> names = {dir.file("a.nc"), dir.file("b.nc")};
  for (const std::string& name : names) std::ofstream(name) << "tile";
  catch_interruptions();
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_EQ(interruption(), SIGTERM);
  output_file out;  // closed
  walk_tally tally;
  tally.read_inputs = names;
  run_settings removing;
  removing.remove_inputs = 1;
  EXPECT_EQ(finish_output(out, tally, removing, true), STATUS_OK);
  for (const std::string& name : names) EXPECT_FALSE(fs::exists(name)) << name;
}

// A signal while -a compares the tiles' records with the output's: nothing
// has been written yet, and the line says so (it said "may be incomplete").
TEST(interrupted_join, during_the_checks_of_an_append_leaves_the_output_as_it_was) {
  temp_dir dir;
  const tile_set set{.tiles = 2, .records = 2};
  const std::vector<std::string> names = write_set(dir, set);
  const std::string out = dir.file("out.nc");
  std::vector<std::string> args = {"tilestitch", "-a", out};
  for (const std::string& name : names) args.push_back(dir.file(name));
  ASSERT_EQ(stitch(dir, {"out.nc", names[0], names[1]}).status, STATUS_OK);
  const std::string before = read_file_bytes(out);
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  catch_interruptions();
  ASSERT_EQ(::raise(SIGTERM), 0);
  ::testing::internal::CaptureStderr();
  const run_end end = run_tilestitch(static_cast<int>(argv.size()), argv.data());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(end.status, interrupted_status(SIGTERM));
  EXPECT_EQ(err, msg::formatted(msg::interrupted, SIGTERM, msg::signal_terminated,
                                msg::interrupted_output_unchanged));
  EXPECT_TRUE(read_file_bytes(out) == before) << "the output changed";
}

// A signal that interrupts tilestitch-mpi, sent to mpirun or to one process.
struct parallel_case {
  const char* label;
  bool to_mpirun;
  const char* format_option;
  friend void PrintTo(const parallel_case& c, std::ostream* os) { *os << c.label; }
};

class interrupted_parallel_join : public ::testing::TestWithParam<parallel_case> {};

TEST_P(interrupted_parallel_join, removes_the_output_and_keeps_the_inputs) {
  const parallel_case& c = GetParam();
  if (mpirun_path().empty()) GTEST_SKIP() << "built without MPI";
  temp_dir dir;
  const std::vector<std::string> names = write_set(dir, slow_set);
  const fs::path out = fs::canonical(dir.path) / "out.nc";
  std::vector<std::string> args = {"-r", "-k", "1"};
  if (*c.format_option) args.push_back(c.format_option);
  args.push_back("out.nc");
  args.insert(args.end(), names.begin(), names.end());
  const dir_snapshot before = snapshot_dir(dir.path);

  started_tool run =
      start_tool(mpirun_path(), mpirun_args(2, tool_path("tilestitch-mpi"), args), dir.path);
  const pid_t pid = run.pid;
  const bool open = wait_until_open(pid, out, [pid] { return children_of(pid); });
  const std::vector<pid_t> processes = children_of(pid);
  ASSERT_EQ(::kill(c.to_mpirun || processes.empty() ? pid : processes.back(), SIGTERM), 0);
  run_result r = finish_tool(run);
  ASSERT_TRUE(open) << "the run ended before it had the output open: " << r.err;
  ASSERT_NE(r.status, STATUS_OK)
      << "the join ended before the signal reached it: the set is too small for this machine";
  r.err = without_mpirun_warnings(r.err);

  // mpirun told to end a job ends with 1 whatever its processes do, which
  // it first sends SIGCONT; a process's own status passes through it.
  if (c.to_mpirun) {
    EXPECT_EQ(r.status, STATUS_FAILURE) << r.err;
    EXPECT_EQ(r.err,
              interrupted_line(SIGCONT, msg::signal_continued, msg::interrupted_output_removed));
  } else {
    EXPECT_EQ(r.status, STATUS_SIGNAL_BASE + SIGTERM) << r.err;
    EXPECT_EQ(r.err,
              interrupted_line(SIGTERM, msg::signal_terminated, msg::interrupted_output_removed));
  }
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(changed_entries(before, snapshot_dir(dir.path)), std::vector<std::string>{});
}

// A numbered set that does not tell its size is walked by the processes in
// turn; a signal during block 0 is found where they agree on how it went,
// and told once.
TEST(interrupted_parallel_join, of_a_set_walked_in_turn_is_told_once) {
  if (mpirun_path().empty()) GTEST_SKIP() << "built without MPI";
  temp_dir dir;
  for (int t = 0; t < slow_set.tiles; ++t) {
    fx_file f = tile_file(slow_set, t);
    std::erase_if(f.gatts, [](const fx_att& a) { return a.name == "NumFilesInSet"; });
    write_fixture(dir.file(numbered_name("in.nc", 4, t)), f);
  }
  const fs::path out = fs::canonical(dir.path) / "in.nc";
  started_tool run = start_tool(
      mpirun_path(), mpirun_args(2, tool_path("tilestitch-mpi"), {"-k", "100", "in.nc"}), dir.path);
  const pid_t pid = run.pid;
  const bool open = wait_until_open(pid, out, [pid] { return children_of(pid); });
  const std::vector<pid_t> processes = children_of(pid);
  ASSERT_FALSE(processes.empty());
  ASSERT_EQ(::kill(processes.front(), SIGTERM), 0);
  run_result r = finish_tool(run);
  ASSERT_TRUE(open) << "the run ended before it had the output open: " << r.err;
  ASSERT_NE(r.status, STATUS_OK)
      << "the join ended before the signal reached it: the set is too small for this machine";
  EXPECT_EQ(r.status, STATUS_SIGNAL_BASE + SIGTERM) << r.err;
  EXPECT_EQ(without_mpirun_warnings(r.err),
            msg::formatted(msg::set_size_missing_warning, "in.nc.0000") +
                interrupted_line(SIGTERM, msg::signal_terminated, msg::interrupted_output_removed));
  EXPECT_FALSE(fs::exists(out));
}

INSTANTIATE_TEST_SUITE_P(signals, interrupted_parallel_join,
                         ::testing::Values(parallel_case{"sigterm_to_mpirun", true, ""},
                                           parallel_case{"sigterm_to_a_process_netcdf4", false,
                                                         "-n4"}),
                         ::testing::PrintToStringParamName());

// -O over an existing output: a signal removes the new output, which is
// still under its temporary name, and the old one stays byte for byte, in
// tilestitch and in tilestitch-mpi.
struct overwrite_case {
  const char* label;
  bool parallel;
  bool to_mpirun;  // else to the (last) process
  int signal;
  const char* format_option;  // "" classic
  friend void PrintTo(const overwrite_case& c, std::ostream* os) { *os << c.label; }
};

class interrupted_overwrite : public ::testing::TestWithParam<overwrite_case> {};

TEST_P(interrupted_overwrite, leaves_the_old_output_and_no_temporary_file) {
  const overwrite_case& c = GetParam();
  if (c.parallel && mpirun_path().empty()) GTEST_SKIP() << "built without MPI";
  temp_dir dir;
  const std::vector<std::string> names = write_set(dir, slow_set);
  // The old output: the first half of the tiles, in one block.
  std::vector<std::string> first = {"-k", "100", "out.nc"};
  first.insert(first.end(), names.begin(), names.begin() + slow_set.tiles / 2);
  ASSERT_EQ(stitch(dir, first).status, STATUS_OK);
  const fs::path out = fs::canonical(dir.path) / "out.nc";
  const std::string old_bytes = read_file_bytes(out.string());
  std::vector<std::string> args = {"-O", "-r", "-k", "1"};
  if (*c.format_option) args.push_back(c.format_option);
  args.push_back("out.nc");
  args.insert(args.end(), names.begin(), names.end());
  const dir_snapshot before = snapshot_dir(dir.path);

  started_tool run =
      c.parallel
          ? start_tool(mpirun_path(), mpirun_args(2, tool_path("tilestitch-mpi"), args), dir.path)
          : start_tool(tool_path("tilestitch"), args, dir.path);
  const pid_t pid = run.pid;
  const auto is_temporary = [&out](const fs::path& p) {
    return p.parent_path() == out.parent_path() && p.filename().string().starts_with(".out.nc.");
  };
  const auto holders = [&c, pid] { return c.parallel ? children_of(pid) : std::vector{pid}; };
  const bool open = wait_until_opened(pid, is_temporary, holders);
  const std::vector<pid_t> processes = holders();
  ASSERT_EQ(::kill(c.to_mpirun || processes.empty() ? pid : processes.back(), c.signal), 0);
  run_result r = finish_tool(run);
  ASSERT_TRUE(open) << "the run ended before it had the new output open: " << r.err;
  ASSERT_NE(r.status, STATUS_OK)
      << "the join ended before the signal reached it: the set is too small for this machine";
  r.err = without_mpirun_warnings(r.err);

  // mpirun told to end a job sends SIGCONT first and ends with 1.
  const int told = c.to_mpirun ? SIGCONT : c.signal;
  EXPECT_EQ(r.status, c.to_mpirun ? STATUS_FAILURE : STATUS_SIGNAL_BASE + c.signal) << r.err;
  EXPECT_EQ(r.err, interrupted_line(told, signal_name(told), msg::interrupted_output_not_replaced));
  EXPECT_TRUE(read_file_bytes(out.string()) == old_bytes) << "the old output changed";
  EXPECT_EQ(changed_entries(before, snapshot_dir(dir.path)), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    signals, interrupted_overwrite,
    ::testing::Values(overwrite_case{"sigterm_classic", false, false, SIGTERM, ""},
                      overwrite_case{"sigint_netcdf4", false, false, SIGINT, "-n4"},
                      overwrite_case{"parallel_sigterm_to_mpirun", true, true, SIGTERM, ""},
                      overwrite_case{"parallel_sigterm_to_a_process_netcdf4", true, false, SIGTERM,
                                     "-n4"}),
    ::testing::PrintToStringParamName());

}  // namespace
