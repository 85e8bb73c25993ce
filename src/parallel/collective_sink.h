#pragma once

#include <string>

#include "parallel/processes.h"
#include "sink/held_values.h"
#include "sink/record_sink.h"

/// The blocks of one round of a parallel join: process j walks block
/// round * N + j.
struct round_plan {
  int round = 0;
  int blocking_factor = 1;
  int block_count = 1;
  int records = 1;       // records written: those of the set, or record 0 of a set without any
  bool netcdf4 = false;  // the output is a netCDF-4 file
};

/// The sink of tilestitch-mpi: every process opens the output through the
/// parallel library, and each keeps what its blocks give (values held,
/// records assembled) until the end of the round, when all write their
/// records together, each variable of each record in one call of all
/// processes: the parallel library compresses the chunks of a netCDF-4
/// output only so, side by side.
class collective_sink : public record_sink {
 public:
  explicit collective_sink(const processes& procs) : p(procs) {}

  outcome open_output(join_state& st) override;
  outcome start_writing(join_state& st, outcome checked) override;
  outcome put_values(join_state& st, int v, int record, const long* start, const long* count,
                     const std::byte* values, std::size_t bytes, bool with_its_record) override;
  outcome begin_record(join_state& st, int record) override;
  outcome put_assembled(join_state& st, int v, int record, const long* start, const long* count,
                        const std::byte* buffer) override;
  /// Writes the records of the round `round` (set by the plan), each
  /// process its own: at each position of the blocks, the values held, then
  /// the assembled records, every write one call of all processes.
  outcome end_block(join_state& st) override;
  void close(join_state& st) override;

  /// Before the first writes of records -a adds to a netCDF-4 output, up to
  /// `records`: the chunks they need are given to the file. Goes on, or ends
  /// the run.
  outcome make_room_for_added_records(join_state& st, long records);

  /// Every process takes part in each write of every variable of the
  /// output's shape (`collective`); between the writes, with -a, each reads
  /// the output's records it joins on its own.
  void set_access(join_state& st, bool collective);

  const processes p;
  held_values_store held;
  round_plan round;
};
