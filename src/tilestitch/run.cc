#include "tilestitch/run.h"

#include "common/interruption.h"
#include "common/shared_settings.h"
#include "ingest/process_file.h"
#include "memstats/memstats.h"
#include "tilestitch/block_loop.h"
#include "tilestitch/output_file.h"
#include "tilestitch/settings.h"
#include "transfer/assembly_buffer.h"
#include "transfer/slot_table.h"

run_end run_tilestitch(int argc, const char* const* argv) {
  // The command line is the whole configuration of a run.
  run_settings settings;
  if (const int status = parse_command_line(argc, argv, settings); status != -1) return {status};

  // An estimating run reads one record with k = 1 and writes nothing.
  adjust_for_estimating_run(settings.blocking_factor, settings.verbosity);
  keep_chunk_buffers_in_heap(output_storage);

  // The output exists (or is opened for appending) before any input is read.
  output_file out;
  if (const int status =
          open_output(settings.out_name, settings.append_mode, settings.create_mode, out);
      status != -1)
    return {status};

  // Every input, block by block, with the assembled records written at each
  // flush point. A signal ends the walk at its next safe point, and the run
  // here; one that comes once the close has begun is too late to matter: the
  // close completes the output, and the run ends as it would have.
  run_outcome outcome;
  int status = walk_input_set(settings, out, outcome);
  if (status == -1 && interruption() != 0) status = interrupted_status(interruption());
  if (const int signal = signal_of_status(status); signal != 0)
    return {end_interrupted(settings.out_name, out, signal)};
  if (status != -1) return {status};

  // Close, report and clean up; the close decides the status as much as the writes.
  status = finish_output(out, outcome, settings.remove_inputs, settings.verbosity,
                         settings.warnings_fatal);
  return {status, out.close_failed};
}

void reset_run_state() {
  reset_transfer_state();
  reset_reading_state();
  print_mem_usage = 0;
  mem_dry_run = 0;
  output_storage = {};
  output_classic_types = true;
  estimated_maxrss = 0;
  mem_allocated = 0;
}
