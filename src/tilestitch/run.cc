#include "tilestitch/run.h"

#include "common/exit_status.h"
#include "common/interruption.h"
#include "common/settings.h"
#include "join/block_loop.h"
#include "join/join_state.h"
#include "sink/netcdf_sink.h"
#ifdef TILESTITCH_DIRECT_CHUNKS
#include "sink/deflate_sink.h"
#endif
#include "transfer/assembly_buffer.h"

run_end run_tilestitch(int argc, const char* const* argv, int progress_fd) {
  // The command line is the whole configuration of a run.
  run_settings settings;
  if (const outcome parsed = parse_command_line(argc, argv, settings); parsed.ends_run())
    return {parsed.status};

  // An estimating run reads one record with k = 1 and writes nothing.
  adjust_for_estimating_run(settings);
  keep_chunk_buffers_in_heap(settings.storage);
  return run_serial_join(settings, progress_fd);
}

run_end run_serial_join(const run_settings& settings, int progress_fd) {
  netcdf_sink plain;
#ifdef TILESTITCH_DIRECT_CHUNKS
  // A new compressed netCDF-4 output has its chunks encoded by the sink
  // (tilestitch-mpi's library, whose HDF5 is the parallel one, has no such sink).
  const bool encode_chunks = settings.storage.netcdf4 && settings.storage.deflate_level != 0 &&
                             !settings.append_mode && !settings.mem_dry_run;
  deflate_sink compressing;
  record_sink& sink = encode_chunks ? static_cast<record_sink&>(compressing) : plain;
#else
  record_sink& sink = plain;
#endif
  // The output exists (or is opened for appending) before any input is read.
  join_state st(settings, sink);
  st.progress.start(
      settings.progress, settings.verbosity,
      {.fd = progress_fd, .terminal_fd = progress_fd, .group = getpgrp(), .hook_stdio = true});

  // Every input, block by block, with the assembled records written at each
  // flush point. A signal ends the walk at its next safe point, and the run
  // here; one that comes once the close has begun is too late to matter: the
  // close completes the output, and the run ends as it would have.
  walk_tally tally;
  outcome walked = prepare_for_writing(st, sink.open_output(st));
  if (!walked.ends_run()) {
    input_walk walk = begin_walk(st, tally);
    every_block plan;
    walked = join_blocks(walk, plan);
    if (!walked.ends_run()) walked = end_walk(walk);
  }
  int status = walked.status;
  if (status == -1 && interruption() != 0) status = interrupted_status(interruption());
  if (const int signal = signal_of_status(status); signal != 0)
    return {end_interrupted(sink.out, signal)};
  if (status != -1) return {status};

  // Close, report and clean up; the close decides the status as much as the writes.
  sink.close(st);
  status = finish_output(sink.out, tally, settings, true);
  st.progress.finish(status == STATUS_OK, tally.read_inputs.size());
  return {status, sink.out.close_failed};
}
