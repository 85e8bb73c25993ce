#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/chunk_pool.h"
#include "codec/hdf5_chunks.h"
#include "ingest/file_desc.h"

/// A variable of a netCDF-4 tile whose chunks are read here and expanded on
/// the pool: stored through exactly shuffle then deflate, numbers in the
/// machine's order, one record a chunk, and its record dimension, if any,
/// first.
struct direct_input {
  std::unique_ptr<deflated_dataset> stored;
  std::vector<extent_t> piece;  // the lengths of one record's piece: 1 along the record dimension
  bool has_records = false;
  std::size_t piece_bytes = 0;
  std::size_t chunk_bytes = 0;  // of one chunk, expanded
  std::size_t chunks_per_piece = 0;
};

/// What a tile's chunks are read through: the tile opened a second time, by
/// HDF5, beside the library's id, and its variables read here.
struct tile_chunks {
  h5_id file;
  extent_t file_size = 0;
  std::vector<std::unique_ptr<direct_input>> vars;  // by variable id; null: read by the library
};

/// Opens the netCDF-4 tile described in `in` through HDF5 and finds the
/// variables whose chunks can be read here; false when there are none.
bool open_tile_chunks(tile_chunks& t, const file_desc& in);

/// How the chunks of one piece were read.
enum class chunk_read {
  stored,   // every chunk is in the jobs, to be expanded into the piece
  library,  // a chunk is not stored (the library gives its fill values)
  damaged,  // a chunk's index or size cannot be true
  failed,   // HDF5 could not read a chunk
};

/// Reads the stored chunks of the piece of variable `v` at `record` (0 for
/// a variable without records), each into a job of `jobs` (resized to the
/// piece's chunks) that expands it into `values`.
chunk_read read_piece_chunks(const tile_chunks& t, int v, long record, std::byte* values,
                             std::vector<chunk_job>& jobs);
