#include <csignal>

#include "memstats/memstats.h"
#include "tilestitch/block_loop.h"
#include "tilestitch/output_file.h"
#include "tilestitch/settings.h"

int main(int argc, char** argv) {
  // Progress goes to standard output, which may be a pipe whose reader has
  // gone (`tilestitch -v out.nc | head -1`). Such writes then fail quietly
  // instead of killing the run with the output unclosed: the status reports
  // the join, not the terminal.
  std::signal(SIGPIPE, SIG_IGN);

  // The command line is the whole configuration of a run.
  run_settings settings;
  if (const int status = parse_command_line(argc, argv, settings); status != -1) return status;

  // An estimating run reads one record with k = 1 and writes nothing.
  adjust_for_estimating_run(settings.blocking_factor, settings.verbosity);

  // The output exists (or is opened for appending) before any input is read.
  output_file out;
  if (const int status =
          open_output(settings.out_name, settings.append_mode, settings.create_mode, out);
      status != -1)
    return status;

  // Every input, block by block, with the assembled records written at each flush point.
  run_outcome outcome;
  if (const int status = walk_input_set(settings, out, outcome); status != -1) return status;

  // Close, report and clean up; the close decides the status as much as the writes.
  return finish_output(out, outcome, settings.remove_inputs, settings.verbosity,
                       settings.warnings_fatal);
}
