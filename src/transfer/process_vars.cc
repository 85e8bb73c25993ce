#include "transfer/process_vars.h"
#include "common/messages.h"
#include "common/nc_handle.h"

#include <netcdf.h>

#include <algorithm>
#include <cstdio>
#include <new>

#include "ingest/input_chunks.h"
#include "ingest/output_shape.h"
#include "join/join_state.h"
#include "transfer/assemble.h"

namespace {

// Which variables this file supplies at this record. At record 0 every file
// supplies its decomposed variables and the file that defines the output all
// others as well; later, only record variables take part: decomposed ones from
// every file of the group, the rest (and the record coordinate) from the
// group's first file only. A coordinate of another dimension that varies
// with the records too (depth(time, depth)) is a record variable like the
// others: passed over, its later records would stay zeros. Appending to an
// output without records, record 0 is a new record like the later ones.
bool selected(const output_shape& join_shape, const file_desc& in, int v, int record,
              bool has_record_dim, std::uint8_t append_flag, int file_index) {
  const bool decomposed = in.var_decomposed[v] != 0;
  if (record == 0 && !(has_record_dim && join_shape.existing && join_shape.existing_records == 0))
    return decomposed || append_flag == 0;
  if (!has_record_dim) return false;
  if (is_record_coordinate(in, v)) return file_index == 0;
  return decomposed || file_index == 0;
}

bool multiply(long long& total, long long factor) {
  return !__builtin_mul_overflow(total, factor, &total);
}

// Walks variable v's dimensions once per file: the counts and offsets of its
// piece, its element counts and its size.
const block_reads::walk& walk_of(const output_shape& shape, const file_desc& in, int v,
                                 block_reads& reads) {
  if (reads.walks.empty()) reads.walks.resize(static_cast<std::size_t>(in.var_count));
  block_reads::walk& w = reads.walks[static_cast<std::size_t>(v)];
  if (w.known) return w;
  const int rank = in.var_rank[v];
  w.count.resize(static_cast<std::size_t>(rank));
  w.outstart.resize(static_cast<std::size_t>(rank));
  bool fits = true;
  for (int i = 0; i < rank; ++i) {
    const int d = in.var_dims[v][i];
    if (d == in.rec_dim) {
      w.count[i] = 1;
      w.outstart[i] = 0;
      w.record_position = i;
    } else {
      w.count[i] = in.dim_size[d];
      w.outstart[i] = in.dim_start[d] - 1;
      fits = fits && multiply(w.local_elements, in.dim_size[d]) &&
             multiply(w.full_elements, in.dim_full_size[d]);
    }
  }
  const long long width = nctypelen(in.var_type[v]);
  long long bytes = w.local_elements;
  long long full_bytes = w.full_elements;
  if (fits && width > 0 && multiply(bytes, width) && multiply(full_bytes, width)) w.bytes = bytes;
  w.fits_output = fits_output_shape(shape, in, v);
  w.known = true;
  return w;
}

// Pieces up to this size share the kept buffer. Larger ones are obtained and
// given back each time, so that a large piece read once does not stay
// resident for the rest of the run.
constexpr std::size_t KEPT_PIECE_BYTES = std::size_t{256} << 10;

// A buffer of `bytes` bytes for one piece: the kept one, grown as needed, or
// `own` when the piece is too large to keep; null when the allocation fails.
std::byte* buffer_for_piece(piece_buffer& kept, std::size_t bytes, heap_ptr<std::byte[]>& own) {
  if (bytes > KEPT_PIECE_BYTES) {
    own = allocate_bytes(bytes, false);
    return own.get();
  }
  if (!kept.kept || bytes > kept.bytes) {
    kept.kept = allocate_bytes(bytes, false);
    kept.bytes = kept.kept ? bytes : 0;
  }
  return kept.kept.get();
}

// Records are read ahead only for small pieces, where the call costs more
// than the values; a run of large ones would only hold memory that grows with
// the blocking factor.
constexpr std::size_t RUN_BYTES = std::size_t{256} << 10;
constexpr std::size_t HELD_BYTES = std::size_t{1} << 20;

// The values of variable v (record dimension first) at start[0] from the
// file's read-ahead: when not held yet and small enough, the records from
// there to `end` are read in one call. Null when they are not held: the
// record is then read alone, as it would have been, and a failure of the
// run is told by that read.
const std::byte* read_ahead(const file_desc& in, int v, long* start, long* count, std::size_t bytes,
                            long end, block_reads& reads) {
  if (reads.runs.size() <= static_cast<std::size_t>(v)) reads.runs.resize(in.var_count);
  block_reads::run& run = reads.runs[v];
  const long record = start[0];
  if (run.data && run.record_bytes == bytes && record >= run.first &&
      record < run.first + run.records)
    return run.data.get() + static_cast<std::size_t>(record - run.first) * bytes;
  const long records = end - record;
  if (records < 2 || bytes == 0 || bytes > RUN_BYTES / static_cast<std::size_t>(records))
    return nullptr;
  const std::size_t total = bytes * static_cast<std::size_t>(records);
  const std::size_t old = run.data ? run.record_bytes * static_cast<std::size_t>(run.records) : 0;
  if (reads.held - old + total > HELD_BYTES) return nullptr;
  heap_ptr<std::byte[]> data = allocate_bytes(total, false);
  if (!data) return nullptr;
  count[0] = records;
  const int got = ncvarget(in.ncid, in.var_id[v], start, count, data.get());
  count[0] = 1;
  if (got == -1) return nullptr;
  reads.held = reads.held - old + total;
  run = {record, records, bytes, std::move(data)};
  return run.data.get();
}

#ifdef TILESTITCH_DIRECT_CHUNKS
// Reads pieces ahead from the cursor, in the order process_vars takes them,
// while fewer chunks than the window are in flight (at least one piece).
// `at` and `append_flag` are the current call's; later records are read
// with the append flag of every record after a file's first.
void read_ahead_chunks(join_state& st, const file_desc& in, const set_facts& facts,
                       const join_position& at, std::uint8_t append_flag, long end,
                       block_reads& reads) {
  block_reads::tile_decoding& dec = reads.decoding;
  const std::size_t window = dec.pool ? 3 * static_cast<std::size_t>(dec.pool->threads()) : 1;
  while (dec.next_record < end && (dec.ahead.empty() || dec.in_flight < window)) {
    const int v = dec.next_v;
    const long record = dec.next_record;
    if (++dec.next_v == in.var_count) {
      dec.next_v = 0;
      ++dec.next_record;
    }
    if (!dec.chunks.vars[v]) continue;
    const block_reads::walk& w = walk_of(st.shape, in, v, reads);
    const std::uint8_t flag = record == at.record ? append_flag : 1;
    if (!selected(st.shape, in, v, static_cast<int>(record), w.record_position != -1, flag,
                  at.file_index) ||
        (w.record_position != -1 && record >= facts.record_count) ||
        w.bytes != static_cast<long long>(dec.chunks.vars[v]->piece_bytes))
      continue;
    // A piece that cannot be held is read by the library in its turn.
    block_reads::decoded* ahead = nullptr;
    try {
      ahead = &dec.ahead.emplace_back();
    } catch (const std::bad_alloc&) {
      return;
    }
    block_reads::decoded& p = *ahead;
    p.v = v;
    p.record = record;
    p.values = allocate_bytes(static_cast<std::size_t>(w.bytes), false);
    if (!p.values) {
      p.allocated = false;
      continue;
    }
    try {
      p.read = read_piece_chunks(dec.chunks, v, record, p.values.get(), p.jobs);
    } catch (const std::bad_alloc&) {
      p.allocated = false;
    }
    if (!p.allocated || p.read != chunk_read::stored) {
      p.jobs.clear();
      continue;
    }
    for (chunk_job& job : p.jobs) {
      if (!dec.pool) {
        run_chunk_job(dec.scratch, job);
        job.done = true;
        continue;
      }
      try {
        dec.pool->submit(job);
      } catch (const std::bad_alloc&) {
        // Never queued: the piece fails in its turn as one not allocated.
        job.out_of_memory = true;
        job.done = true;
      }
    }
    dec.in_flight += p.jobs.size();
  }
}

// Takes the piece of variable v at `record` from those read ahead, once its
// chunks are expanded, into `taken`; false when it was not read ahead. The
// pieces before it, left by a call that failed, are dropped.
bool take_read_ahead(block_reads::tile_decoding& dec, int v, long record,
                     block_reads::decoded& taken) {
  const auto finish = [&dec](block_reads::decoded& p) {
    for (const chunk_job& job : p.jobs)
      if (dec.pool) dec.pool->wait(job);
    dec.in_flight -= p.jobs.size();
  };
  while (!dec.ahead.empty()) {
    block_reads::decoded& p = dec.ahead.front();
    if (p.record > record || (p.record == record && p.v > v)) return false;
    finish(p);
    const bool wanted = p.record == record && p.v == v;
    if (wanted) taken = std::move(p);
    dec.ahead.pop_front();
    if (wanted) return true;
  }
  return false;
}

// What the reading of a piece read ahead came to: its values, or null to
// read it through the library; failed after its message.
outcome values_read_ahead(const file_desc& in, int v, long long bytes,
                          const block_reads::decoded& p, const std::byte*& values) {
  const char* name = in.var_name[v];
  values = nullptr;
  bool no_memory = !p.allocated;
  bool damaged = p.read == chunk_read::damaged;
  for (const chunk_job& job : p.jobs) {
    no_memory = no_memory || job.out_of_memory;
    damaged = damaged || job.damaged;
  }
  if (no_memory) {
    std::fprintf(stderr, msg::decomposed_not_allocated, bytes, name, in.path);
    return outcome::failed();
  }
  // A chunk that does not expand is told as the library tells it, so that
  // both programs and both ways of reading say the same of a damaged tile.
  if (damaged || p.read == chunk_read::failed) {
    std::fprintf(stderr, msg::values_unreadable, name, in.path, nc_status_reason(NC_EHDFERR));
    return outcome::failed();
  }
  if (p.read == chunk_read::stored) values = p.values.get();
  return outcome::ok();
}
#endif

}  // namespace

#ifdef TILESTITCH_DIRECT_CHUNKS
block_reads::tile_decoding::~tile_decoding() {
  if (pool)
    for (const decoded& p : ahead)
      for (const chunk_job& job : p.jobs) pool->wait(job);
}
#endif

outcome begin_reading(join_state& st, const file_desc& in, long first_record, int blocking_factor,
                      block_reads& reads) {
#ifdef TILESTITCH_DIRECT_CHUNKS
  block_reads::tile_decoding& dec = reads.decoding;
  if (st.settings.mem_dry_run || !is_netcdf4_file(in.ncid)) return outcome::ok();
  if (!open_tile_chunks(dec.chunks, in)) {
    dec.chunks = tile_chunks{};
    return outcome::ok();
  }
  // The block's pieces of this tile are all the work there is at once.
  std::size_t chunks = 0;
  for (const auto& v : dec.chunks.vars)
    if (v) chunks += v->chunks_per_piece * static_cast<std::size_t>(blocking_factor);
  if (const outcome started = start_pool(st, chunks); started.ends_run()) return started;
  dec.usable = true;
  dec.pool = st.pool.get();
  dec.next_record = first_record;
#else
  (void)st, (void)in, (void)first_record, (void)blocking_factor, (void)reads;
#endif
  return outcome::ok();
}

outcome process_vars(join_state& st, const file_desc& in, const set_facts& facts,
                     const join_position& at, std::uint8_t append_flag, block_reads& reads) {
  const int record = at.record;
  const int record_count = facts.record_count;
  const int blocking_factor = facts.blocking_factor;
  const std::uint8_t verbosity = st.settings.verbosity;
  // The block's last record, plus one.
  const long block_end =
      std::min<long long>(record_count, (record / blocking_factor + 1LL) * blocking_factor);

#ifdef TILESTITCH_DIRECT_CHUNKS
  // A set without records still reads its other variables at record 0.
  const long decode_end = std::max<long>(block_end, record + 1L);
  if (reads.decoding.usable) read_ahead_chunks(st, in, facts, at, append_flag, decode_end, reads);
#endif

  long instart[MAX_VAR_DIMS];
  long outstart[MAX_VAR_DIMS];
  long count[MAX_VAR_DIMS];
  for (int v = 0; v < in.var_count; ++v) {
    // An output variable this tile lacks (it is not decomposed: another
    // file supplies it).
    if (in.var_id[v] == -1) continue;
    const char* name = in.var_name[v];
    const block_reads::walk& w = walk_of(st.shape, in, v, reads);
    const int rank = in.var_rank[v];
    const int record_position = w.record_position;
    if (verbosity >= 2) {
      std::printf(msg::variable_note, name);
      // The record number is stored below; until then the line shows 0 there.
      for (int i = 0; i < rank; ++i)
        std::printf(msg::read_dimension_note, i, 0L, w.outstart[i], w.count[i]);
    }

    if (!selected(st.shape, in, v, record, record_position != -1, append_flag, at.file_index))
      continue;
    // A set without records joins only its variables without records.
    if (record_position != -1 && record >= record_count) continue;

    const long long bytes = w.bytes;
    if (bytes < 0) {
      std::fprintf(stderr, msg::variable_too_large, name, in.path);
      return outcome::failed();
    }
    std::fill_n(instart, rank, 0L);
    std::copy(w.outstart.begin(), w.outstart.end(), outstart);
    std::copy(w.count.begin(), w.count.end(), count);
    if (record_position != -1) {
      instart[record_position] = record;
      outstart[record_position] = record;
    }
    const std::byte* values = nullptr;
#ifdef TILESTITCH_DIRECT_CHUNKS
    // Kept to the end of this variable's turn: `values` may point into it.
    block_reads::decoded taken;
    if (reads.decoding.usable && take_read_ahead(reads.decoding, v, record, taken)) {
      read_ahead_chunks(st, in, facts, at, append_flag, decode_end, reads);
      if (const outcome o = values_read_ahead(in, v, bytes, taken, values); o.failed_any())
        return o;
    }
#endif
    if (!values && record_position == 0)
      values = read_ahead(in, v, instart, count, static_cast<std::size_t>(bytes), block_end, reads);
    heap_ptr<std::byte[]> own;
    if (!values) {
      std::byte* const buffer = buffer_for_piece(st.piece, static_cast<std::size_t>(bytes), own);
      if (!buffer) {
        std::fprintf(stderr, msg::decomposed_not_allocated, bytes, name, in.path);
        return outcome::failed();
      }
      if (ncvarget(in.ncid, in.var_id[v], instart, count, buffer) == -1) {
        std::fprintf(stderr, msg::values_unreadable, name, in.path, nc_reason());
        return outcome::failed();
      }
      values = buffer;
    }
    st.progress.add_read(bytes);
    if (in.var_decomposed[v] || st.settings.mem_dry_run) {
      const piece p{v,        values,          w.local_elements,         w.full_elements,
                    outstart, record_position, record % blocking_factor, w.fits_output};
      if (const outcome o = assemble_piece(st, in, p); o.failed_any()) return o;
    } else {
      if (verbosity >= 2) std::printf(msg::writing_to_file, bytes);
      // Record values of a block of several records go out with their
      // record at its flush point.
      const bool with_its_record = record_position != -1 && blocking_factor > 1;
      if (const outcome o = st.sink.put_values(st, v, record, outstart, count, values,
                                               static_cast<std::size_t>(bytes), with_its_record);
          o.failed_any())
        return o;
      st.progress.add_written(bytes);
    }
  }
  return outcome::ok();
}
