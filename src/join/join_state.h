#pragma once

#include <memory>

#include "codec/chunk_pool.h"
#include "common/outcome.h"
#include "common/settings.h"
#include "ingest/output_shape.h"
#include "ingest/reading_state.h"
#include "join/progress.h"
#include "memstats/memstats.h"
#include "sink/record_sink.h"
#include "transfer/assembly_buffer.h"
#include "transfer/coverage.h"
#include "transfer/slot_table.h"

/// Everything one run of a join keeps beyond its settings: what it knows of
/// the output, what the reading keeps from tile to tile, the slot table with
/// the assembly buffers, what the tiles covered, the memory counters and the
/// threads that encode and decode chunks. The
/// run creates it, passes it down and drops it at its end: a second run in
/// the same process (the fuzz target makes thousands) starts from nothing.
struct join_state {
  join_state(const run_settings& s, record_sink& to) : settings(s), sink(to) {}
  join_state(const join_state&) = delete;
  join_state& operator=(const join_state&) = delete;

  const run_settings& settings;
  record_sink& sink;  // where the output's values go, and the output itself
  output_shape shape;
  int input_warnings = 0;  // about the inputs (holes, overlaps, set sizes): -W makes them fatal
  reading_state reading;
  std::unique_ptr<slot_table> varbuf;  // created by the first tile whose records are read
  coverage_record coverage;
  piece_buffer piece;  // for pieces read one at a time
  mem_counters mem;
  progress_line progress;  // shown once the driver starts it
  // Started by the first step that has chunks for it (-j 2 and up); the
  // steps that hand it jobs wait for them before they return or in their
  // own destructors, all before the run's state goes.
  std::unique_ptr<chunk_pool> pool;
};

/// Starts the run's pool of -j threads, or of `jobs` if fewer (what the
/// work can use at once), or grows it to that many; none for 1. Ends the
/// run, after its message, when a thread cannot start.
outcome start_pool(join_state& st, std::size_t jobs);
