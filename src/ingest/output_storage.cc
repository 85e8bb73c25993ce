#include "ingest/output_storage.h"
#include "common/messages.h"

#include <netcdf.h>

#include <algorithm>
#include <cstdio>

namespace {

// A record smaller than this shares its chunk with the records after it: a
// chunk of a few bytes costs more to find and index than to read. The
// library's own default for one-dimensional record variables is this size.
constexpr std::uint64_t SMALLEST_CHUNK = 4096;

// What the compressor holds while it works, at the library's settings (a
// 32 KiB window): its window and hash tables, 256 KiB, and its bookkeeping.
constexpr std::uint64_t DEFLATE_STATE_BYTES = std::uint64_t{264} << 10;

// What libdeflate's compressor allocates (measured with libdeflate 1.14):
// 201 KiB at level 1, 656 KiB at levels 2 to 9.
constexpr std::uint64_t encoder_state_bytes(int level) {
  return level == 1 ? std::uint64_t{201} << 10 : std::uint64_t{656} << 10;
}

bool is_chunked(const file_desc& fd, int v, const storage_settings& storage) {
  if (!storage.netcdf4 || fd.var_rank[v] == 0) return false;
  if (storage.deflate_level != 0) return true;
  for (int i = 0; i < fd.var_rank[v]; ++i)
    if (fd.var_dims[v][i] == fd.rec_dim) return true;
  return false;
}

}  // namespace

chunk_plan plan_chunks(const file_desc& fd, int v, const storage_settings& storage) {
  chunk_plan plan;
  if (!is_chunked(fd, v, storage)) return plan;
  const int rank = fd.var_rank[v];
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::max<long long>(storage.chunk_limit, 1));
  plan.lengths.assign(static_cast<std::size_t>(rank), 1);
  std::uint64_t bytes = static_cast<std::uint64_t>(nctypelen(fd.var_type[v]));
  int record_position = -1;
  bool cut = false;  // a dimension was cut: the slower ones take one element
  for (int i = rank - 1; i >= 0; --i) {
    const int d = fd.var_dims[v][i];
    if (d == fd.rec_dim) {
      record_position = i;
      continue;
    }
    if (cut) continue;
    const std::uint64_t length = static_cast<std::uint64_t>(fd.dim_full_size[d]);
    const std::uint64_t fit = std::max<std::uint64_t>(1, limit / bytes);
    if (length <= fit) {
      plan.lengths[i] = length;
    } else {
      // As few parts as fit, of equal length, so that no part is a sliver.
      const std::uint64_t parts = (length + fit - 1) / fit;
      plan.lengths[i] = (length + parts - 1) / parts;
      cut = true;
    }
    bytes *= plan.lengths[i];
  }
  if (record_position != -1) {
    const std::uint64_t smallest = std::min(SMALLEST_CHUNK, limit);
    if (bytes < smallest) {
      plan.lengths[record_position] = smallest / bytes;
      plan.spans_records = plan.lengths[record_position] > 1;
      bytes *= plan.lengths[record_position];
    }
  }
  plan.bytes = bytes;
  return plan;
}

outcome define_storage(int ncid, const file_desc& fd, int v, const storage_settings& storage) {
  const chunk_plan plan = plan_chunks(fd, v, storage);
  if (plan.lengths.empty()) return outcome::ok();
  // The version-2 interface has no calls for chunks, compression or the
  // chunk cache; these are the netCDF-4 calls for exactly that.
  int rc = nc_def_var_chunking(ncid, v, NC_CHUNKED, plan.lengths.data());
  if (rc == NC_NOERR && storage.deflate_level != 0)
    rc = nc_def_var_deflate(ncid, v, 1, 1, storage.deflate_level);
  // Each record is written whole, once, so a chunk within one record is
  // complete when it is written: with a cache too small for it, it goes
  // straight through the compressor to the file, and only that chunk is ever
  // held. (A size of 0 would leave the library's default of 16 MiB a
  // variable.) A chunk of several records is written again with each of them,
  // so it stays cached.
  if (rc == NC_NOERR)
    rc = nc_set_var_chunk_cache(ncid, v, plan.spans_records ? plan.bytes : 1, 1, 1.0f);
  if (rc != NC_NOERR) {
    std::fprintf(stderr, msg::storage_not_set, fd.var_name[v], nc_strerror(rc));
    return outcome::failed();
  }
  return outcome::ok();
}

std::uint64_t storage_memory(const file_desc& fd, const storage_settings& storage, int threads) {
  std::uint64_t cached = 0;
  std::uint64_t largest = 0;
  for (int v = 0; v < fd.var_count; ++v) {
    const chunk_plan plan = plan_chunks(fd, v, storage);
    if (plan.spans_records) cached += plan.bytes;
    largest = std::max(largest, plan.bytes);
  }
  if (storage.deflate_level == 0 || largest == 0) return cached;
  if (threads <= 0) {
    // The shuffle filter writes a chunk into a copy, and the compressor writes
    // that into a buffer of its own: two chunks at a time, besides its state.
    return cached + 2 * largest + DEFLATE_STATE_BYTES;
  }
  const std::uint64_t state = encoder_state_bytes(storage.deflate_level);
  if (threads == 1) {
    // Encoded by the sink one at a time: the gathered chunk, its shuffled
    // copy and the compressed one; or by the library as above.
    return cached + 3 * largest + std::max(DEFLATE_STATE_BYTES, state);
  }
  // Encoded by the sink on threads: each chunk in flight holds its encoded
  // copy (at most about a chunk), and each thread a gathered chunk, its
  // shuffled copy and its compressor: 3 chunks a thread are in flight.
  const std::uint64_t n = static_cast<std::uint64_t>(threads);
  const std::uint64_t window = 3 * n;
  return cached + (window + 2 * n) * largest + n * state;
}
