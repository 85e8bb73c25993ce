#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/outcome.h"
#include "common/shared_settings.h"
#include "ingest/file_desc.h"

/// The chunks of one variable of a netCDF-4 output.
struct chunk_plan {
  std::vector<std::size_t> lengths;  // per dimension, in the variable's order; empty: not chunked
  std::uint64_t bytes = 0;           // of one chunk
  bool spans_records = false;        // one chunk holds several records
};

/// How variable `v` of the output defined from tile `fd` is chunked under
/// `storage`. Record variables always are (the format wants it), others only
/// when compressed; scalars never. A chunk holds one record (several when one
/// record is smaller than 4 KiB) and the whole of every other dimension, except
/// that the slowest of them are cut into equal parts, and into single elements
/// if need be, until the chunk takes at most `chunk_limit` bytes.
chunk_plan plan_chunks(const file_desc& fd, int v, const storage_settings& storage);

/// Gives output variable `v` (defined from `fd`, still in define mode) its
/// chunks, its compression and a chunk cache that holds no more than the
/// chunks written again later need. Failed after its message.
outcome define_storage(int ncid, const file_desc& fd, int v, const storage_settings& storage);

/// The memory that storing the output as `storage` says takes beyond the
/// assembly buffers, for the estimate: the chunk being compressed with its
/// compressed copy and the compressor's state, and the cached chunks of
/// variables whose chunks hold several records. With `threads` of 1 or more
/// the chunks are encoded by the compressing sink, on that many threads from
/// 2 on (0: by the library's filters).
std::uint64_t storage_memory(const file_desc& fd, const storage_settings& storage, int threads = 0);
