#pragma once

#include <cstddef>

#include "common/outcome.h"
#include "ingest/file_desc.h"
#include "sink/output_file.h"

struct join_state;

/// Everything a join sends to its output passes through one sink, between
/// the assembly and the file: the output's creation or opening and its
/// definition, the values of the variables that are not decomposed, the
/// assembled records and the close, each with its messages. The walk and
/// the transfer know only this interface, so a sink that writes otherwise
/// (all processes of an MPI job together, or chunks encoded on threads)
/// slots in without them changing. `start` and `count` have one entry per
/// dimension of the variable, in the output's terms (record numbers
/// included).
class record_sink {
 public:
  virtual ~record_sink() = default;

  /// Creates the output in define mode, or with -a opens it and reads its
  /// shape into the state, so that every tile is checked against it. An
  /// estimating run has no output. Goes on, or ends the run after its message.
  virtual outcome open_output(join_state& st) = 0;

  /// Defines the new output from `in`, the first tile accepted, into the
  /// output's record (define_output). Goes on; failed when the definition
  /// stands but its header did not reach the file; ends the run when the
  /// output cannot be defined from the set.
  virtual outcome define(join_state& st, const file_desc& in);

  /// Once -a's check of the tiles' records has come to `checked` (or right
  /// after a create or an open, with its outcome): the output is made ready
  /// for the writes. Goes on, or ends the run.
  virtual outcome start_writing(join_state& st, outcome checked) = 0;

  /// The values of variable `v` (not decomposed) at `record` from one tile.
  /// `with_its_record`: they belong to a record of a block of several, and
  /// go out with it at its flush point where the sink can keep them, so that
  /// the output grows in record order. Failed after its message.
  virtual outcome put_values(join_state& st, int v, int record, const long* start,
                             const long* count, const std::byte* values, std::size_t bytes,
                             bool with_its_record) = 0;

  /// A flush point begins record `record`: the values kept for it go out.
  virtual outcome begin_record(join_state& st, int record) = 0;

  /// Record `record` of the decomposed variable `v`, assembled in `buffer`
  /// (sized from the output's shape). Failed after its message; the rest of
  /// the record is then not tried.
  virtual outcome put_assembled(join_state& st, int v, int record, const long* start,
                                const long* count, const std::byte* buffer) = 0;

  /// The block's records have all been handed over, and the assembly
  /// buffers are about to be released (a parallel join: the round's
  /// blocks): a sink that kept anything to write later writes it now.
  /// Failed once for each record whose write failed, after its message.
  virtual outcome end_block(join_state& st) = 0;

  /// Closes the output; a failure is told once and sets `out.close_failed`.
  virtual void close(join_state& st) = 0;

  output_file out;
};
