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

namespace {

// The dataset as the library made it, when its chunks can be written here:
// filters exactly shuffle then deflate, chunks as planned, stored in the
// machine's byte order. Null otherwise.
std::unique_ptr<deflated_dataset> open_direct(hid_t file, const file_desc& o, const file_desc& in,
                                              int v, const storage_settings& storage) {
  // A variable named like a dimension but not its coordinate is stored under
  // another name: it stays with the library. The output's record keeps no
  // dimension names; the tile that defined the output has them.
  if (!o.var_decomposed[v] || named_like_a_dimension(in, v)) return nullptr;
  const int rank = o.var_rank[v];
  if (rank < 2 || o.var_dims[v][0] != o.rec_dim) return nullptr;
  const chunk_plan plan = plan_chunks(o, v, storage);
  if (plan.lengths.empty() || plan.spans_records || plan.lengths[0] != 1) return nullptr;

  auto d = open_deflated(file, o.var_name[v], o.var_type[v], rank);
  if (!d || d->level != storage.deflate_level) return nullptr;
  for (int i = 0; i < rank; ++i)
    if (d->chunk[i] != plan.lengths[i]) return nullptr;
  for (int i = 1; i < rank; ++i)
    if (d->extent[i] != static_cast<hsize_t>(o.dim_full_size[o.var_dims[v][i]])) return nullptr;
  return d;
}

// The job that encodes the chunk at `offset` of one record: the record is
// the dataset less its record dimension.
void describe_chunk(const std::byte* record, const deflated_dataset& d, int level,
                    const std::vector<hsize_t>& offset, chunk_job& job) {
  const std::size_t rank = d.extent.size();
  std::size_t chunk_elements = 1;
  for (std::size_t i = 1; i < rank; ++i) chunk_elements *= d.chunk[i];
  job.kind = chunk_job::task::encode;
  job.element_size = d.element_size;
  job.chunk_bytes = chunk_elements * d.element_size;
  job.array_length = d.extent.data() + 1;
  job.chunk_length = d.chunk.data() + 1;
  job.origin.assign(offset.begin() + 1, offset.end());
  job.source = record;
  job.level = level;
}

std::size_t chunks_of_a_record(const deflated_dataset& d) {
  std::size_t chunks = 1;
  for (std::size_t i = 1; i < d.extent.size(); ++i)
    chunks *= static_cast<std::size_t>((d.extent[i] + d.chunk[i] - 1) / d.chunk[i]);
  return chunks;
}

}  // namespace

outcome deflate_sink::define(join_state& st, const file_desc& in) {
  const outcome defined = netcdf_sink::define(st, in);
  if (defined.ends_run() || defined.failed_any()) return defined;
  const run_settings& s = st.settings;
  const file_desc& o = *out.record;
  level = s.storage.deflate_level;
  // The library has written the header; HDF5 shares the file it holds open.
  file = h5_id(H5Fopen(out.name.c_str(), H5F_ACC_RDWR, H5P_DEFAULT), H5Fclose);
  direct.clear();
  direct.resize(static_cast<std::size_t>(o.var_count));
  // A record's chunks are all the work there is at once: more threads would idle.
  std::size_t record_chunks = 0;
  for (int v = 0; v < o.var_count; ++v) {
    if (file.valid()) direct[v] = open_direct(file.id, o, in, v, s.storage);
    if (direct[v]) record_chunks += chunks_of_a_record(*direct[v]);
  }
  if (record_chunks != 0)
    if (const outcome started = start_pool(st, record_chunks); started.ends_run()) return started;
  const int threads = st.pool ? st.pool->threads() : 1;
  for (int v = 0; v < o.var_count && s.verbosity >= 1; ++v) {
    if (direct[v])
      std::printf(msg::chunks_encoded_note, o.var_name[v], threads);
    else
      std::printf(msg::chunks_through_library_note, o.var_name[v]);
  }
  return defined;
}

bool deflate_sink::write_chunk(const pending_chunk& p) {
  const char* name = out.record->var_name[p.v];
  if (p.job.out_of_memory || out_of_memory) {
    // Told once: every record after it fails alike.
    if (!out_of_memory) std::fprintf(stderr, msg::no_memory);
    out_of_memory = true;
    return false;
  }
  const deflated_dataset& d = *direct[p.v];
  // What errno says after a failure is this write's: the file system's reason.
  errno = 0;
  if (p.extend_to != 0) {
    // A chunk written past the dataset's extent crashes HDF5: extend first.
    std::vector<hsize_t> extent = d.extent;
    extent[0] = p.extend_to;
    if (H5Dset_extent(d.dataset.id, extent.data()) < 0) {
      std::fprintf(stderr, msg::write_failed, name, nc_status_reason(NC_EHDFERR));
      return false;
    }
  }
  if (H5Dwrite_chunk(d.dataset.id, H5P_DEFAULT, 0, p.offset.data(), p.job.encoded.size(),
                     p.job.encoded.data()) >= 0)
    return true;
  std::fprintf(stderr, msg::write_failed, name, nc_status_reason(NC_EHDFERR));
  return false;
}

void deflate_sink::write_oldest(chunk_pool* pool) {
  pending_chunk& p = pending.front();
  if (pool) pool->wait(p.job);
  // After a failed chunk the rest of its record is not tried.
  if (p.record != failed_record && !write_chunk(p)) {
    failed_record = p.record;
    ++untold_failures;
  }
  pending.pop_front();
}

outcome deflate_sink::drain(join_state& st) {
  chunk_pool* const pool = st.pool.get();
  while (!pending.empty()) write_oldest(pool);
  return take_failures();
}

outcome deflate_sink::take_failures() {
  const int failures = untold_failures;
  untold_failures = 0;
  return failures != 0 ? outcome::failed(failures) : outcome::ok();
}

outcome deflate_sink::put_values(join_state& st, int v, int record, const long* start,
                                 const long* count, const std::byte* values, std::size_t bytes,
                                 bool with_its_record) {
  outcome o = drain(st);
  o += netcdf_sink::put_values(st, v, record, start, count, values, bytes, with_its_record);
  return o;
}

outcome deflate_sink::begin_record(join_state& st, int record) {
  outcome o = drain(st);
  failed_record = -1;
  o += netcdf_sink::begin_record(st, record);
  return o;
}

outcome deflate_sink::put_assembled(join_state& st, int v, int record, const long* start,
                                    const long* count, const std::byte* buffer) {
  if (!direct[v]) {
    outcome o = drain(st);
    o += netcdf_sink::put_assembled(st, v, record, start, count, buffer);
    return o;
  }
  const file_desc& o = *out.record;
  if (!fits_output_shape(st.shape, o, v)) return refuse_assembled_mismatch(o, v);
  deflated_dataset& d = *direct[v];
  // The chunks of every variable of the record are in flight together, and
  // written in the order they were handed over; every other write of the
  // file waits for them (drain). The file's layout follows the order of the
  // writes, which no thread count changes: the file is the same at every -j.
  chunk_pool* const pool = st.pool.get();
  const std::size_t window = pool ? 3 * static_cast<std::size_t>(pool->threads()) : 1;
  hsize_t extend_to = 0;
  if (d.extent[0] < static_cast<hsize_t>(record) + 1) {
    extend_to = static_cast<hsize_t>(record) + 1;
    d.extent[0] = extend_to;
  }
  const std::size_t rank = d.extent.size();
  std::vector<hsize_t> offset(rank, 0);
  offset[0] = static_cast<hsize_t>(record);
  while (failed_record != record) {
    while (pending.size() >= window) write_oldest(pool);
    if (failed_record == record) break;
    try {
      pending_chunk& p = pending.emplace_back();
      try {
        p.v = v;
        p.record = record;
        p.offset = offset;
        p.extend_to = extend_to;
        describe_chunk(buffer, d, level, offset, p.job);
        if (pool)
          pool->submit(p.job);
        else
          run_chunk_job(inline_scratch, p.job);
      } catch (const std::bad_alloc&) {
        pending.pop_back();
        throw;
      }
    } catch (const std::bad_alloc&) {
      // What is in flight goes out; this chunk cannot, nor the rest of the
      // record. Told once: every record after it fails alike.
      while (!pending.empty()) write_oldest(pool);
      if (!out_of_memory) std::fprintf(stderr, msg::no_memory);
      out_of_memory = true;
      if (failed_record != record) ++untold_failures;
      failed_record = record;
      break;
    }
    extend_to = 0;
    // The next chunk in chunk order.
    std::size_t i = rank;
    while (--i > 0) {
      offset[i] += d.chunk[i];
      if (offset[i] < d.extent[i]) break;
      offset[i] = 0;
    }
    if (i == 0) break;
  }
  return take_failures();
}

outcome deflate_sink::end_block(join_state& st) {
  // The chunks in flight read the block's buffers, which go after this.
  outcome o = drain(st);
  o += netcdf_sink::end_block(st);
  return o;
}

void deflate_sink::close(join_state& st) {
  // Nothing is in flight after the last block; what a run that ended before
  // it left is not written, but the pool may not hold it when it goes.
  for (const pending_chunk& p : pending)
    if (st.pool) st.pool->wait(p.job);
  pending.clear();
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
