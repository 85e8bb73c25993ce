#pragma once

#include <hdf5.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

#include "codec/chunk_codec.h"
#include "codec/chunk_pool.h"
#include "codec/hdf5_chunks.h"
#include "sink/netcdf_sink.h"

/// A chunk handed to the pool, with where it goes.
struct pending_chunk {
  int v = 0;
  int record = 0;
  std::vector<hsize_t> offset;
  hsize_t extend_to = 0;  // the records its dataset is given before it is written; 0: as it is
  chunk_job job;
};

/// The sink of a new netCDF-4 output compressed with -d: the library defines
/// the file and writes what is not a decomposed record, while the records of
/// decomposed variables chunked one record a chunk, with exactly the shuffle
/// and deflate filters, are shuffled and compressed here (on the run's pool
/// of threads from -j 2 on, inline at -j 1) and written chunk by chunk, in
/// chunk order, through HDF5 beside the open netCDF id. The chunks of all the
/// variables of a record are in flight together; any other write waits for
/// them. The file is the same for every thread count.
class deflate_sink : public netcdf_sink {
 public:
  outcome define(join_state& st, const file_desc& in) override;
  outcome put_values(join_state& st, int v, int record, const long* start, const long* count,
                     const std::byte* values, std::size_t bytes, bool with_its_record) override;
  outcome begin_record(join_state& st, int record) override;
  outcome put_assembled(join_state& st, int v, int record, const long* start, const long* count,
                        const std::byte* buffer) override;
  outcome end_block(join_state& st) override;
  void close(join_state& st) override;

 private:
  // Writes one encoded chunk; false after the message.
  bool write_chunk(const pending_chunk& p);
  // Waits for the oldest pending chunk and writes it, unless its record failed.
  void write_oldest(chunk_pool* pool);
  // Writes every pending chunk; failed by the records that failed meanwhile.
  outcome drain(join_state& st);
  // Failed by the records that failed since the last call.
  outcome take_failures();

  int level = 0;
  h5_id file;
  std::vector<std::unique_ptr<deflated_dataset>> direct;  // per variable; null: the library's
  codec_scratch inline_scratch;                           // -j 1
  std::deque<pending_chunk> pending;                      // of one record, in order
  int failed_record = -1;                                 // whose chunks are no longer written
  int untold_failures = 0;                                // records failed, not yet in an outcome
  bool out_of_memory = false;  // an encoding could not allocate: no record is written after it
};
