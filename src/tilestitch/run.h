#pragma once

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
/// output, the walk over the inputs and the finish of the output. It starts
/// from the process-wide state as a fresh process has it and ends nothing:
/// the caller ends the process (or, in the fuzz target, goes on to the next
/// run after resetting that state).
run_end run_tilestitch(int argc, const char* const* argv);

/// Puts every process-wide value of a run back as a fresh process has it
/// (the slot table, the output's shape, what the reading and the coverage
/// keep, the memory counters and flags), so that one process can make many
/// runs: the fuzz target does.
void reset_run_state();
