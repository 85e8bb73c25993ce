#include "ingest/input_chunks.h"

#include <netcdf.h>
#include <netcdf_filter.h>

#include <algorithm>
#include <cstring>

namespace {

// What the library holds for an open netCDF-4 tile besides its chunks: its
// metadata cache (about 0.5 MiB), the objects of every variable, and the
// pages of its reading code, which a classic-format run never touches. The
// peak of a join rises by 1.7 to 2.0 MB from 64-bit offset tiles to the same
// tiles in netCDF-4 classic (bench/README.md).
constexpr std::uint64_t OPEN_TILE_BYTES = std::uint64_t{2} << 20;

// A filtered chunk is read as its compressed bytes (at most a chunk), which
// the inflater expands into a buffer that starts at their size and doubles
// until the chunk fits (less than two chunks, and the one before it while it
// grows), and which the shuffle filter then copies into one more chunk: four
// chunks at most at once.
constexpr std::uint64_t FILTERED_CHUNK_BUFFERS = 4;

// Each chunk read ahead has its job beside its bytes: the job, its position
// and the heap blocks' own bookkeeping.
constexpr std::uint64_t CHUNK_JOB_BYTES = 256;

}  // namespace

bool is_netcdf4_file(int ncid) {
  int format = 0;
  return nc_inq_format(ncid, &format) == NC_NOERR &&
         (format == NC_FORMAT_NETCDF4 || format == NC_FORMAT_NETCDF4_CLASSIC);
}

bool is_filtered(int ncid, int v) {
  std::size_t filters = 0;
  return nc_inq_var_filter_ids(ncid, v, &filters, nullptr) == NC_NOERR && filters > 0;
}

bool named_like_a_dimension(const file_desc& fd, int v) {
  for (int d = 0; d < fd.dim_count; ++d)
    if (std::strcmp(fd.dim_name[d], fd.var_name[v]) == 0)
      return fd.var_rank[v] == 0 || fd.var_dims[v][0] != d;
  return false;
}

input_chunk inquire_chunk(int ncid, const file_desc& fd, int v) {
  input_chunk c;
  std::size_t lengths[MAX_VAR_DIMS];
  int storage = 0;
  // The version-2 interface cannot tell chunks or filters.
  const int id = fd.var_id[v];
  if (id == -1 || fd.var_rank[v] == 0 ||
      nc_inq_var_chunking(ncid, id, &storage, lengths) != NC_NOERR || storage != NC_CHUNKED)
    return c;
  c.chunked = true;
  c.bytes = static_cast<std::uint64_t>(nctypelen(fd.var_type[v]));
  c.per_record = 1;
  for (int i = 0; i < fd.var_rank[v]; ++i) {
    c.bytes *= lengths[i];
    const int d = fd.var_dims[v][i];
    if (d == fd.rec_dim) {
      c.spans_records = lengths[i] != 1;
    } else if (lengths[i] != 0) {
      const std::uint64_t length = static_cast<std::uint64_t>(fd.dim_size[d]);
      c.per_record *= (length + lengths[i] - 1) / lengths[i];
    }
  }
  c.filtered = is_filtered(ncid, id);
  return c;
}

std::uint64_t reading_memory(int ncid, const file_desc& fd, int threads) {
  if (!is_netcdf4_file(ncid)) return 0;
  std::uint64_t cached = 0;
  std::uint64_t largest_filtered = 0;
  std::uint64_t largest_piece = 0;  // of one record's chunks, padded
  std::uint64_t most_chunks = 0;    // of one record
  for (int v = 0; v < fd.var_count; ++v) {
    const input_chunk c = inquire_chunk(ncid, fd, v);
    // Every chunk a record touches stays in the variable's cache, up to its size.
    std::size_t cache = 0;
    if (c.spans_records &&
        nc_get_var_chunk_cache(ncid, fd.var_id[v], &cache, nullptr, nullptr) == NC_NOERR)
      cached += std::min<std::uint64_t>(c.per_record * c.bytes, cache);
    if (c.filtered) largest_filtered = std::max(largest_filtered, c.bytes);
    if (c.filtered && !c.spans_records) {
      largest_piece = std::max(largest_piece, c.per_record * c.bytes);
      most_chunks = std::max(most_chunks, c.per_record);
    }
  }
  std::uint64_t ahead = 0;
  if (threads >= 1 && largest_piece != 0) {
    // Read ahead while fewer chunks than the window are in flight: pieces of
    // fewer than the window's chunks besides the last one started, their
    // stored chunks (at most as large), the piece being placed, and each
    // thread's inflated and unshuffled chunk.
    const std::uint64_t n = static_cast<std::uint64_t>(threads);
    const std::uint64_t window = threads == 1 ? 1 : 3 * n;
    ahead = 3 * largest_piece + 2 * (window - 1) * largest_filtered + 2 * n * largest_filtered +
            (window - 1 + most_chunks) * CHUNK_JOB_BYTES;
  }
  return OPEN_TILE_BYTES + cached + FILTERED_CHUNK_BUFFERS * largest_filtered + ahead;
}
