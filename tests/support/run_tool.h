#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

/// What one run of a program gave: its exit status (128 + the signal number
/// when a signal ended it), and everything it wrote to each stream.
struct run_result {
  int status = -1;
  std::string out;
  std::string err;
};

/// Resource limits set on the child before it starts; a negative value leaves
/// that limit alone. With `fsize_bytes` set, SIGXFSZ is ignored in the child so
/// that writes past the limit fail with EFBIG instead of killing it.
struct run_limits {
  long long fsize_bytes = -1;  // RLIMIT_FSIZE
  long long as_bytes = -1;     // RLIMIT_AS
  long long nofile = -1;       // RLIMIT_NOFILE
  long long stack_bytes = -1;  // RLIMIT_STACK, which also sizes each thread's stack
  // Standard output is a pipe whose reader is gone before the child starts,
  // as under `| head -1` once head has quit, with SIGPIPE at its default
  // action; the result's `out` stays empty.
  bool unread_stdout = false;
  // A signal the child starts with ignored, as nohup starts a program with
  // SIGHUP; 0: none. (SIGHUP, SIGINT and SIGTERM otherwise start at their
  // default action, whatever the test's process does with them.)
  int ignored_signal = 0;
  // The one CPU the child may run on, as under `taskset -c`; -1: the
  // affinity mask it inherits.
  int only_cpu = -1;
  // Standard error, or both standard output and standard error, on one
  // pseudo-terminal of `terminal_columns` columns in raw mode, as a user's
  // shell would give them: what the child writes there is read into the
  // result's `err` byte for byte (`out` then stays empty).
  enum class on_terminal : unsigned char { none, err, both } terminal = on_terminal::none;
  unsigned short terminal_columns = 100;
  // With a terminal: the child, in a session of its own, makes it its
  // controlling terminal, as a login shell has it, so that the terminal
  // tells which of its jobs is in the foreground.
  bool terminal_controls = false;
};

/// Opens a pseudo-terminal of `columns` columns that passes every byte as
/// it is written (no newline made "\r\n"), as the pipes do: its two ends,
/// to be closed by the caller.
void open_pseudo_terminal(unsigned short columns, int& master, int& slave);

/// The path of a program built beside the tests (build/tilestitch, build/tilesplit).
std::string tool_path(std::string_view name);

/// Runs `program` with `args` in directory `cwd`, with no standard input,
/// and waits for it. Standard output and standard error are captured apart.
/// With TILESTITCH_TEST_WRAPPER set (e.g. "valgrind --error-exitcode=99 -q"),
/// the program runs under that command.
run_result run_tool(const std::string& program, const std::vector<std::string>& args,
                    const std::filesystem::path& cwd, const run_limits& limits = {});

/// A program that start_tool started, running until finish_tool waits for
/// it (or, unfinished, ended with SIGKILL when this goes away).
struct started_tool {
  pid_t pid = -1;
  int out_fd = -1;  // the read ends of its standard output and error
  int err_fd = -1;

  started_tool() = default;
  started_tool(started_tool&& other) noexcept;
  started_tool(const started_tool&) = delete;
  started_tool& operator=(const started_tool&) = delete;
  ~started_tool();
};

/// Starts `program` as run_tool does, without waiting for it: a test can
/// look at it and send it signals while it runs. Whatever it prints is read
/// only by finish_tool, so it must not print more than a pipe holds before.
started_tool start_tool(const std::string& program, const std::vector<std::string>& args,
                        const std::filesystem::path& cwd, const run_limits& limits = {});

/// Waits for a started program and returns what it gave.
run_result finish_tool(started_tool& started);

/// Runs build/tilestitch with `args` in `dir`.
run_result stitch(const temp_dir& dir, const std::vector<std::string>& args);

/// Runs build/tilestitch-mpi with `args` in `dir` on `ranks` processes
/// through mpirun, which is let run them as root and on more processes than
/// there are cores, keeps its own notices to itself, and ends them all after
/// `seconds`: a run that hangs fails instead of stalling the tests.
run_result stitch_parallel(const temp_dir& dir, int ranks, const std::vector<std::string>& args,
                           int seconds = 120);

/// The arguments that make mpirun start `ranks` processes of `program` the
/// way stitch_parallel does, followed by `args`; for a test that starts the
/// processes itself.
std::vector<std::string> mpirun_args(int ranks, const std::string& program,
                                     const std::vector<std::string>& args, int seconds = 120);

/// Standard error of an mpirun run without the warnings of mpirun's own
/// event library, as stitch_parallel gives it.
std::string without_mpirun_warnings(const std::string& err);

/// The mpirun the MPI build found; empty in a build without it.
std::string mpirun_path();

/// The lines of `text`, without their newlines.
std::vector<std::string> lines_of(const std::string& text);
