#include "sink/deflate_sink.h"

#include <netcdf.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/exit_status.h"
#include "common/messages.h"
#include "common/nc_handle.h"
#include "ingest/input_chunks.h"
#include "ingest/output_storage.h"
#include "join/join_state.h"

h5_id& h5_id::operator=(h5_id&& o) noexcept {
  if (this != &o) {
    reset();
    id = o.id;
    close = o.close;
    o.id = -1;
  }
  return *this;
}

herr_t h5_id::reset() {
  herr_t rc = 0;
  if (id >= 0 && close) rc = close(id);
  id = -1;
  return rc;
}

namespace {

bool native_numeric(nc_type t) {
  switch (t) {
    case NC_BYTE:
    case NC_UBYTE:
    case NC_SHORT:
    case NC_USHORT:
    case NC_INT:
    case NC_UINT:
    case NC_INT64:
    case NC_UINT64:
    case NC_FLOAT:
    case NC_DOUBLE:
      return true;
    default:
      return false;
  }
}

// The dataset as the library made it, when its chunks can be written here:
// filters exactly shuffle then deflate, chunks as planned, stored in the
// machine's byte order. Null otherwise.
std::unique_ptr<direct_variable> open_direct(hid_t file, const file_desc& o, const file_desc& in,
                                             int v, const storage_settings& storage) {
  // A variable named like a dimension but not its coordinate is stored under
  // another name: it stays with the library. The output's record keeps no
  // dimension names; the tile that defined the output has them.
  if (!o.var_decomposed[v] || !native_numeric(o.var_type[v]) || named_like_a_dimension(in, v))
    return nullptr;
  const int rank = o.var_rank[v];
  if (rank < 2 || o.var_dims[v][0] != o.rec_dim) return nullptr;
  const chunk_plan plan = plan_chunks(o, v, storage);
  if (plan.lengths.empty() || plan.spans_records || plan.lengths[0] != 1) return nullptr;

  auto d = std::make_unique<direct_variable>();
  d->dataset = h5_id(H5Dopen2(file, o.var_name[v], H5P_DEFAULT), H5Dclose);
  if (!d->dataset.valid()) return nullptr;
  const h5_id dcpl(H5Dget_create_plist(d->dataset.id), H5Pclose);
  if (!dcpl.valid() || H5Pget_layout(dcpl.id) != H5D_CHUNKED || H5Pget_nfilters(dcpl.id) != 2)
    return nullptr;
  unsigned flags = 0;
  std::size_t values = 0;
  unsigned cd[8] = {};
  char name[64];
  values = 8;
  if (H5Pget_filter2(dcpl.id, 0, &flags, &values, cd, sizeof name, name, nullptr) !=
      H5Z_FILTER_SHUFFLE)
    return nullptr;
  values = 8;
  if (H5Pget_filter2(dcpl.id, 1, &flags, &values, cd, sizeof name, name, nullptr) !=
          H5Z_FILTER_DEFLATE ||
      values < 1 || static_cast<int>(cd[0]) != storage.deflate_level)
    return nullptr;
  d->chunk.assign(static_cast<std::size_t>(rank), 0);
  if (H5Pget_chunk(dcpl.id, rank, d->chunk.data()) != rank) return nullptr;
  for (int i = 0; i < rank; ++i)
    if (d->chunk[i] != plan.lengths[i]) return nullptr;

  const h5_id type(H5Dget_type(d->dataset.id), H5Tclose);
  d->element_size = static_cast<std::size_t>(nctypelen(o.var_type[v]));
  if (!type.valid() || H5Tget_size(type.id) != d->element_size ||
      (d->element_size > 1 && H5Tget_order(type.id) != H5Tget_order(H5T_NATIVE_INT)))
    return nullptr;
  const h5_id space(H5Dget_space(d->dataset.id), H5Sclose);
  d->extent.assign(static_cast<std::size_t>(rank), 0);
  if (!space.valid() || H5Sget_simple_extent_dims(space.id, d->extent.data(), nullptr) != rank)
    return nullptr;
  for (int i = 1; i < rank; ++i)
    if (d->extent[i] != static_cast<hsize_t>(o.dim_full_size[o.var_dims[v][i]])) return nullptr;
  return d;
}

// Copies the chunk at `offset` of one record (`extent` less its record
// dimension) into `raw`, full size, the part past the edges left zero as the
// library leaves it without fill values.
void gather_chunk(const std::byte* record, const direct_variable& d,
                  const std::vector<hsize_t>& offset, std::vector<std::byte>& raw) {
  const std::size_t rank = d.extent.size();
  std::size_t chunk_elements = 1;
  for (std::size_t i = 1; i < rank; ++i) chunk_elements *= d.chunk[i];
  raw.assign(chunk_elements * d.element_size, std::byte{0});
  const std::size_t last = rank - 1;
  const std::size_t run =
      std::min<hsize_t>(d.chunk[last], d.extent[last] - offset[last]) * d.element_size;
  // The index within the chunk of each dimension but the record's and the last.
  std::vector<hsize_t> at(rank, 0);
  for (;;) {
    std::size_t from = 0;
    std::size_t to = 0;
    for (std::size_t i = 1; i < rank; ++i) {
      const hsize_t within = i == last ? 0 : at[i];
      from = from * d.extent[i] + offset[i] + within;
      to = to * d.chunk[i] + within;
    }
    std::memcpy(raw.data() + to * d.element_size, record + from * d.element_size, run);
    std::size_t i = last;
    for (;;) {
      if (--i == 0) return;
      if (++at[i] < d.chunk[i] && offset[i] + at[i] < d.extent[i]) break;
      at[i] = 0;
    }
  }
}

}  // namespace

outcome deflate_sink::define(join_state& st, const file_desc& in) {
  const outcome defined = netcdf_sink::define(st, in);
  if (defined.ends_run() || defined.failed_any()) return defined;
  const run_settings& s = st.settings;
  const file_desc& o = *out.record;
  level = s.storage.deflate_level;
  // The library has written the header; HDF5 shares the file it holds open.
  file = h5_id(H5Fopen(s.out_name.c_str(), H5F_ACC_RDWR, H5P_DEFAULT), H5Fclose);
  direct.clear();
  direct.resize(static_cast<std::size_t>(o.var_count));
  bool any = false;
  for (int v = 0; v < o.var_count; ++v) {
    if (file.valid()) direct[v] = open_direct(file.id, o, in, v, s.storage);
    any = any || direct[v] != nullptr;
    if (s.verbosity < 1) continue;
    if (direct[v])
      std::printf(msg::chunks_encoded_note, o.var_name[v], s.threads);
    else
      std::printf(msg::chunks_through_library_note, o.var_name[v]);
  }
  if (any && s.threads > 1) {
    window = 3 * static_cast<std::size_t>(s.threads);
    pool = std::make_unique<chunk_pool>(s.threads, level, window);
    if (!pool->started()) {
      pool.reset();
      std::fprintf(stderr, msg::no_memory);
      return outcome::end(STATUS_FAILURE);
    }
  }
  return defined;
}

bool deflate_sink::write_chunk(int v, const std::vector<hsize_t>& offset, const chunk_job& job) {
  if (job.out_of_memory || out_of_memory) {
    // Told once: every record after it fails alike.
    if (!out_of_memory) std::fprintf(stderr, msg::no_memory);
    out_of_memory = true;
    return false;
  }
  // What errno says after a failure is this write's: the file system's reason.
  errno = 0;
  if (H5Dwrite_chunk(direct[v]->dataset.id, H5P_DEFAULT, 0, offset.data(), job.encoded.size(),
                     job.encoded.data()) >= 0)
    return true;
  std::fprintf(stderr, msg::write_failed, out.record->var_name[v], nc_status_reason(NC_EHDFERR));
  return false;
}

bool deflate_sink::write_oldest(int v, bool written_so_far) {
  pending_chunk& p = pending.front();
  pool->wait(p.job);
  // After a failed chunk the rest of the record is not tried.
  const bool written = written_so_far && write_chunk(v, p.offset, p.job);
  pending.pop_front();
  return written;
}

outcome deflate_sink::put_assembled(join_state& st, int v, int record, const long* start,
                                    const long* count, const std::byte* buffer) {
  if (!direct[v]) return netcdf_sink::put_assembled(st, v, record, start, count, buffer);
  const file_desc& o = *out.record;
  if (!fits_output_shape(st.shape, o, v)) return refuse_assembled_mismatch(o, v);
  direct_variable& d = *direct[v];
  // A chunk written past the dataset's extent crashes HDF5: extend first.
  if (d.extent[0] < static_cast<hsize_t>(record) + 1) {
    d.extent[0] = static_cast<hsize_t>(record) + 1;
    errno = 0;
    if (H5Dset_extent(d.dataset.id, d.extent.data()) < 0) {
      std::fprintf(stderr, msg::write_failed, o.var_name[v], nc_status_reason(NC_EHDFERR));
      return outcome::failed();
    }
  }
  const std::size_t rank = d.extent.size();
  std::vector<hsize_t> offset(rank, 0);
  offset[0] = static_cast<hsize_t>(record);
  bool written = true;
  while (written) {
    try {
      if (!pool) {
        chunk_job job;
        job.element_size = d.element_size;
        gather_chunk(buffer, d, offset, job.raw);
        encode_chunk(inline_scratch, level, job.raw.data(), job.raw.size(), d.element_size,
                     job.encoded);
        written = write_chunk(v, offset, job);
      } else {
        while (written && pending.size() >= window) written = write_oldest(v, written);
        if (!written) break;
        pending_chunk& p = pending.emplace_back();
        p.offset = offset;
        p.job.element_size = d.element_size;
        try {
          gather_chunk(buffer, d, offset, p.job.raw);
        } catch (const std::bad_alloc&) {
          pending.pop_back();
          throw;
        }
        pool->submit(p.job);
      }
    } catch (const std::bad_alloc&) {
      chunk_job failed;
      failed.out_of_memory = true;
      written = write_chunk(v, offset, failed);
    }
    // The next chunk in chunk order.
    std::size_t i = rank;
    while (--i > 0) {
      offset[i] += d.chunk[i];
      if (offset[i] < d.extent[i]) break;
      offset[i] = 0;
    }
    if (i == 0) break;
  }
  // The record's chunks are all written before the library writes anything
  // more: the file's layout follows the order of the writes, and so stays
  // the same at every thread count.
  while (!pending.empty()) written = write_oldest(v, written);
  return written ? outcome::ok() : outcome::failed();
}

outcome deflate_sink::end_block(join_state&) {
  // Every record went out whole in its put_assembled.
  return outcome::ok();
}

void deflate_sink::close(join_state& st) {
  pool.reset();
  direct.clear();
  // HDF5 writes what it holds of the file when the library's own close
  // comes, but a failure of this close is one of the output all the same.
  if (file.reset() < 0 && out.file.is_open()) {
    tell_close_failure(out, nc_strerror(NC_EHDFERR));
    out.file.close();
    out.record.reset();
    return;
  }
  netcdf_sink::close(st);
}
