#pragma once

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
  // Standard output is a pipe whose reader is gone before the child starts,
  // as under `| head -1` once head has quit, with SIGPIPE at its default
  // action; the result's `out` stays empty.
  bool unread_stdout = false;
};

/// The path of a program built beside the tests (build/tilestitch, build/tilesplit).
std::string tool_path(std::string_view name);

/// Runs `program` with `args` in directory `cwd`, with no standard input,
/// and waits for it. Standard output and standard error are captured apart.
/// With TILESTITCH_TEST_WRAPPER set (e.g. "valgrind --error-exitcode=99 -q"),
/// the program runs under that command.
run_result run_tool(const std::string& program, const std::vector<std::string>& args,
                    const std::filesystem::path& cwd, const run_limits& limits = {});

/// Runs build/tilestitch with `args` in `dir`.
run_result stitch(const temp_dir& dir, const std::vector<std::string>& args);

/// The lines of `text`, without their newlines.
std::vector<std::string> lines_of(const std::string& text);
