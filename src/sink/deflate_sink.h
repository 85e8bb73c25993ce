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
  std::vector<hsize_t> offset;
  chunk_job job;
};

/// The sink of a new netCDF-4 output compressed with -d: the library defines
/// the file and writes what is not a decomposed record, while the records of
/// decomposed variables chunked one record a chunk, with exactly the shuffle
/// and deflate filters, are shuffled and compressed here (on a pool of
/// threads from -j 2 on, inline at -j 1) and written chunk by chunk, in
/// chunk order, through HDF5 beside the open netCDF id. The file is the same
/// for every thread count.
class deflate_sink : public netcdf_sink {
 public:
  outcome define(join_state& st, const file_desc& in) override;
  outcome put_assembled(join_state& st, int v, int record, const long* start, const long* count,
                        const std::byte* buffer) override;
  outcome end_block(join_state& st) override;
  void close(join_state& st) override;

 private:
  // Writes one encoded chunk of variable `v`; false after the message.
  bool write_chunk(int v, const std::vector<hsize_t>& offset, const chunk_job& job);
  // Waits for the oldest pending chunk and writes it while the record is
  // `written_so_far`; whether it still is.
  bool write_oldest(int v, bool written_so_far);

  int level = 0;
  std::size_t window = 0;  // the most chunks in flight
  h5_id file;
  std::vector<std::unique_ptr<deflated_dataset>> direct;  // per variable; null: the library's
  codec_scratch inline_scratch;                           // -j 1
  std::deque<pending_chunk> pending;                      // of one record, in chunk order
  bool out_of_memory = false;  // an encoding could not allocate: no record is written after it
  chunk_pool* pool = nullptr;  // the run's, from -j 2 on
};
