#include "ingest/tile_chunks.h"

#include <netcdf.h>

#include "ingest/input_chunks.h"

namespace {

// HDF5 holds a chunk in less than 4 GiB.
constexpr std::uint64_t MOST_CHUNK_BYTES = (std::uint64_t{1} << 32) - 1;

std::unique_ptr<direct_input> open_direct_input(hid_t file, const file_desc& in, int v) {
  const int id = in.var_id[v];
  const int rank = in.var_rank[v];
  if (id == -1 || rank < 1 || named_like_a_dimension(in, v)) return nullptr;
  // The library tells cheaply what HDF5 would take longer to.
  const input_chunk c = inquire_chunk(in.ncid, in, v);
  if (!c.chunked || !c.filtered || c.spans_records) return nullptr;
  for (int i = 1; i < rank; ++i)
    if (in.var_dims[v][i] == in.rec_dim) return nullptr;
  auto d = std::make_unique<direct_input>();
  d->stored = open_deflated(file, in.var_name[v], in.var_type[v], rank);
  if (!d->stored) return nullptr;
  const deflated_dataset& s = *d->stored;
  d->has_records = in.var_dims[v][0] == in.rec_dim;
  d->piece.resize(static_cast<std::size_t>(rank));
  std::uint64_t piece_elements = 1;
  std::uint64_t chunk_elements = 1;
  std::uint64_t chunks = 1;
  for (int i = 0; i < rank; ++i) {
    const bool record = i == 0 && d->has_records;
    const extent_t length = record ? 1 : static_cast<extent_t>(in.dim_size[in.var_dims[v][i]]);
    // What HDF5 says of the dataset must be what the library told of it.
    if ((record && s.chunk[i] != 1) || (!record && s.extent[i] != length) || length == 0)
      return nullptr;
    d->piece[i] = length;
    const extent_t across = (length + s.chunk[i] - 1) / s.chunk[i];
    if (__builtin_mul_overflow(piece_elements, length, &piece_elements) ||
        __builtin_mul_overflow(chunk_elements, s.chunk[i], &chunk_elements) ||
        __builtin_mul_overflow(chunks, across, &chunks))
      return nullptr;
  }
  std::uint64_t chunk_bytes = 0;
  std::uint64_t piece_bytes = 0;
  if (__builtin_mul_overflow(chunk_elements, s.element_size, &chunk_bytes) ||
      __builtin_mul_overflow(piece_elements, s.element_size, &piece_bytes) ||
      chunk_bytes > MOST_CHUNK_BYTES)
    return nullptr;
  d->chunk_bytes = static_cast<std::size_t>(chunk_bytes);
  d->piece_bytes = static_cast<std::size_t>(piece_bytes);
  d->chunks_per_piece = static_cast<std::size_t>(chunks);
  return d;
}

}  // namespace

bool open_tile_chunks(tile_chunks& t, const file_desc& in) {
  t.file = h5_id(H5Fopen(in.path, H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
  hsize_t size = 0;
  if (!t.file.valid() || H5Fget_filesize(t.file.id, &size) < 0) return false;
  t.file_size = size;
  t.vars.resize(static_cast<std::size_t>(in.var_count));
  bool any = false;
  for (int v = 0; v < in.var_count; ++v) {
    t.vars[v] = open_direct_input(t.file.id, in, v);
    any = any || t.vars[v] != nullptr;
  }
  return any;
}

chunk_read read_piece_chunks(const tile_chunks& t, int v, long record, std::byte* values,
                             std::vector<chunk_job>& jobs) {
  const direct_input& d = *t.vars[v];
  const deflated_dataset& s = *d.stored;
  const std::size_t rank = d.piece.size();
  // A record past the variable's own is the library's to fill.
  if (d.has_records && static_cast<extent_t>(record) >= s.extent[0]) return chunk_read::library;
  jobs.clear();
  jobs.resize(d.chunks_per_piece);
  std::vector<extent_t> offset(rank, 0);  // of the chunk in the dataset
  if (d.has_records) offset[0] = static_cast<extent_t>(record);
  for (chunk_job& job : jobs) {
    // A chunk never written has no size (HDF5 1.10 fails the call for it):
    // the library gives its fill values, or tells what else is wrong.
    hsize_t stored_bytes = 0;
    if (H5Dget_chunk_storage_size(s.dataset.id, offset.data(), &stored_bytes) < 0 ||
        stored_bytes == 0)
      return chunk_read::library;
    if (stored_bytes > t.file_size) return chunk_read::damaged;
    job.kind = chunk_job::task::decode;
    job.stored.resize(static_cast<std::size_t>(stored_bytes));
    std::uint32_t mask = 0;
    if (H5Dread_chunk(s.dataset.id, H5P_DEFAULT, offset.data(), &mask, job.stored.data()) < 0)
      return chunk_read::failed;
    // Only the two filters can have been skipped.
    if ((mask & ~(SHUFFLE_SKIPPED | DEFLATE_SKIPPED)) != 0) return chunk_read::damaged;
    job.filter_mask = mask;
    job.element_size = s.element_size;
    job.chunk_bytes = d.chunk_bytes;
    job.array = values;
    job.array_length = d.piece.data();
    job.chunk_length = s.chunk.data();
    job.origin = offset;
    if (d.has_records) job.origin[0] = 0;
    // The next chunk of the piece, last dimension fastest.
    std::size_t i = rank;
    while (i-- > (d.has_records ? 1 : 0)) {
      offset[i] += s.chunk[i];
      if (offset[i] < d.piece[i]) break;
      offset[i] = 0;
    }
  }
  return chunk_read::stored;
}
