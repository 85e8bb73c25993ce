#include "transfer/assemble.h"
#include "common/messages.h"
#include "common/nc_handle.h"

#include <netcdf.h>

#include <cstdio>
#include <cstring>

#include "ingest/output_shape.h"
#include "join/join_state.h"
#include "memstats/memstats.h"
#include "sink/held_values.h"
#include "sink/output_file.h"
#include "transfer/assembly_buffer.h"
#include "transfer/coverage.h"
#include "transfer/slot_table.h"

namespace {

const char* type_word(nc_type type) {
  switch (type) {
    case NC_BYTE:
    case NC_CHAR:
      return "byte/char";
    case NC_SHORT:
      return "short";
    case NC_INT:
      return "int";
    case NC_FLOAT:
      return "float";
    case NC_DOUBLE:
      return "double";
    default:
      return nullptr;
  }
}

// Writes the -vv placement lines: the lengths, full lengths and offsets of the
// variable's last four dimensions, 1 (or 0 for offsets) where it has fewer,
// and no length or offset for the record dimension.
void print_placement(const file_desc& in, const piece& p) {
  const int rank = in.var_rank[p.v];
  int len[4], full[4], off[4];
  for (int j = 0; j < 4; ++j) {
    const int pos = rank - 1 - j;
    len[j] = 1;
    full[j] = 1;
    off[j] = 0;
    if (pos < 0) continue;
    const int d = in.var_dims[p.v][pos];
    const bool is_record = d == in.rec_dim;
    if (!is_record) len[j] = static_cast<int>(in.dim_size[d]);
    if (j < 3 || !is_record) full[j] = static_cast<int>(in.dim_full_size[d]);
    if (!is_record) off[j] = static_cast<int>(p.outstart[pos]);
  }
  std::printf(msg::lengths_note, len[0], len[1], len[2], len[3]);
  std::printf(msg::full_lengths_note, full[0], full[1], full[2], full[3]);
  std::printf(msg::offsets_note, off[0], off[1], off[2], off[3]);
}

// Copies the piece into the buffer along every dimension but the record one,
// one run of the last dimension at a time. The reader has checked that every
// offset plus local length lies within the full length. Called for every piece
// of every record, so nothing here touches the heap.
void place(const file_desc& in, const piece& p, std::size_t width, std::byte* buffer) {
  long local[MAX_VAR_DIMS], full[MAX_VAR_DIMS], offset[MAX_VAR_DIMS];
  std::size_t n = 0;
  for (int i = 0; i < in.var_rank[p.v]; ++i) {
    const int d = in.var_dims[p.v][i];
    if (d == in.rec_dim) continue;
    local[n] = in.dim_size[d];
    full[n] = in.dim_full_size[d];
    offset[n] = p.outstart[i];
    ++n;
  }
  if (n == 0) {
    std::memcpy(buffer, p.data, width);
    return;
  }
  for (std::size_t i = 0; i < n; ++i)
    if (local[i] == 0) return;
  const std::size_t run = static_cast<std::size_t>(local[n - 1]) * width;
  if (n <= 2) {
    // One or two dimensions, as most pieces have: a row of runs, no odometer.
    const long rows = n == 2 ? local[0] : 1;
    const long row_length = n == 2 ? full[1] : 0;
    const long first = n == 2 ? offset[0] * full[1] + offset[1] : offset[0];
    std::byte* to = buffer + static_cast<std::size_t>(first) * width;
    const std::byte* src = p.data;
    for (long r = 0; r < rows; ++r, to += static_cast<std::size_t>(row_length) * width, src += run)
      std::memcpy(to, src, run);
    return;
  }

  // stride[i]: elements of the full domain between neighbours along dimension i.
  long long stride[MAX_VAR_DIMS];
  stride[n - 1] = 1;
  for (std::size_t i = n - 1; i > 0; --i) stride[i - 1] = stride[i] * full[i];
  long long base = 0;
  for (std::size_t i = 0; i < n; ++i) base += offset[i] * stride[i];

  long index[MAX_VAR_DIMS];  // position within the piece, dimensions 0 .. n-2
  for (std::size_t i = 0; i < n; ++i) index[i] = 0;
  const std::byte* src = p.data;
  long long dest = base;
  for (;;) {
    std::memcpy(buffer + static_cast<std::size_t>(dest) * width, src, run);
    src += run;
    // Step to the next run: count up dimensions n-2 .. 0 like an odometer.
    std::size_t i = n - 1;
    for (;;) {
      if (i == 0) return;
      --i;
      if (++index[i] < local[i]) {
        dest += stride[i];
        break;
      }
      dest -= (local[i] - 1) * stride[i];
      index[i] = 0;
    }
  }
}

// Fills every element with the captured missing value, one element's bytes.
void fill_missing(std::byte* buffer, long long elements, const unsigned char* value,
                  std::size_t width) {
  if (elements <= 0) return;
  std::memcpy(buffer, value, width);
  // Doubling copies keep the fill fast for large buffers.
  std::size_t filled = width;
  const std::size_t total = static_cast<std::size_t>(elements) * width;
  while (filled < total) {
    const std::size_t chunk = filled < total - filled ? filled : total - filled;
    std::memcpy(buffer + filled, buffer, chunk);
    filled += chunk;
  }
}

// The bytes of the buffer `p` is placed into, announced under -v -M at the
// buffer's first touch in a block.
long long announce_buffer(const run_settings& s, const file_desc& in, const piece& p,
                          std::size_t width) {
  const long long size = static_cast<long long>(width) * p.full_elements;
  if (s.verbosity != 0 && s.print_mem_usage)
    std::printf(msg::allocating_full_domain, size, in.var_name[p.v]);
  return size;
}

// Whether the output already held the record the piece belongs to when the
// run opened it (always, for a variable without records).
bool held_by_output(const output_shape& join_shape, const piece& p) {
  return p.record_position == -1 || p.outstart[p.record_position] < join_shape.existing_records;
}

// Reads the output's values of the piece's record of its variable into the
// assembly buffer; failed after its message.
outcome read_output_record(const file_desc& out, const file_desc& in, const piece& p,
                           std::byte* buffer) {
  long start[MAX_VAR_DIMS];
  long count[MAX_VAR_DIMS];
  for (int i = 0; i < in.var_rank[p.v]; ++i) {
    const bool is_record = i == p.record_position;
    start[i] = is_record ? p.outstart[i] : 0;
    count[i] = is_record ? 1 : in.dim_full_size[in.var_dims[p.v][i]];
  }
  return read_output_values(out, p.v, start, count, buffer);
}

}  // namespace

outcome assemble_piece(join_state& st, const file_desc& in, const piece& p) {
  const run_settings& s = st.settings;
  const std::uint8_t verbosity = s.verbosity;
  slot_table* const varbuf = st.varbuf.get();
  const bool mem_dry_run = s.mem_dry_run != 0;
  const nc_type type = in.var_type[p.v];
  const std::size_t width = static_cast<std::size_t>(nctypelen(type));
  assembly_buffer& entry = varbuf->entry(p.slot, p.v);
  const std::size_t index = static_cast<std::size_t>(p.slot) * MAX_NC_VARS + p.v;
  const bool first_touch = mem_dry_run ? varbuf->counted[index] == 0 : !entry;

  if (mem_dry_run) {
    if (first_touch) {
      const long long size = announce_buffer(s, in, p, width);
      st.mem.estimated_maxrss += static_cast<std::uint64_t>(size);
      // A record of a variable that is not decomposed is held until its
      // flush point instead, in an entry that may cost more than its values.
      if (!in.var_decomposed[p.v] && p.record_position != -1 && !s.storage.netcdf4)
        st.mem.estimated_maxrss +=
            held_value_cost(in.var_rank[p.v], static_cast<std::size_t>(size)) -
            static_cast<std::size_t>(size);
      varbuf->counted[index] = 1;
    }
    return outcome::ok();
  }

  // The reader's check of every tile against the output makes this hold; it
  // guards the buffer, which is sized from the output's shape.
  if (!p.fits_output) {
    std::fprintf(stderr, msg::full_domain_mismatch, in.var_name[p.v], in.path);
    return outcome::failed();
  }

  if (first_touch) {
    const long long size = announce_buffer(s, in, p, width);
    const file_desc& out = *st.sink.out.record;
    // Appending adds tiles to what the output holds: what no tile of this run
    // covers keeps the output's values, read in place of any fill.
    const bool from_output = st.shape.existing && held_by_output(st.shape, p);
    const bool fill = !from_output && s.use_missing && out.var_has_missing[p.v];
    entry = take_spare_buffer(*varbuf, p.v, static_cast<std::size_t>(size));
    if (entry) {
      if (!fill && !from_output) std::memset(entry.get(), 0, static_cast<std::size_t>(size));
    } else {
      entry = allocate_assembly_buffer(static_cast<std::size_t>(size));
      if (!entry) {
        std::fprintf(stderr, msg::full_domain_not_allocated, size, in.var_name[p.v]);
        return outcome::failed();
      }
    }
    st.mem.mem_allocated += static_cast<std::uint64_t>(size);
    if (p.v >= varbuf->vars_in_use) varbuf->vars_in_use = p.v + 1;
    if (fill) fill_missing(entry.get(), p.full_elements, out.var_missing[p.v], width);
    if (from_output) {
      if (const outcome o = read_output_record(out, in, p, entry.get()); o.failed_any()) {
        entry.reset();
        return o;
      }
    }
  }

  coverage_check_piece(st.coverage, in, p, width, entry.get());

  if (verbosity >= 2) {
    std::printf(msg::writing_to_memory, static_cast<long long>(width) * p.local_elements);
    print_placement(in, p);
  }
  const char* word = type_word(type);
  if (verbosity >= 2 && word) std::printf(msg::start_copying, word);
  place(in, p, width, entry.get());
  if (verbosity >= 2 && word) std::printf(msg::end_copying, word);
  return outcome::ok();
}
