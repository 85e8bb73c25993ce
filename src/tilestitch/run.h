#pragma once

#include <unistd.h>

/// How a run ended: the exit status, and whether the process must then end
/// without the clean-up that runs at exit.
struct run_end {
  int status = 0;
  // The close of the output failed: the library's clean-up at exit (HDF5's,
  // for a netCDF-4 output) may touch the half-closed file and crash, which
  // would replace the status. The process ends with std::_Exit instead.
  bool skip_exit_cleanup = false;
};

/// One run of tilestitch on a command line (argv[0] is the program's name),
/// phase by phase: the command line, the estimating-run adjustment, the
/// output, the walk over the inputs and the finish of the output. Everything
/// it keeps lives in its join state, so one process can make many runs (the
/// fuzz target does); the caller ends the process.
/// `progress_fd`: where the progress line may be shown (-1: nowhere).
run_end run_tilestitch(int argc, const char* const* argv, int progress_fd = STDERR_FILENO);

struct run_settings;

/// The run of tilestitch once its command line has been read and settled:
/// the output, the walk over the inputs and the finish of the output.
run_end run_serial_join(const run_settings& settings, int progress_fd = STDERR_FILENO);
