#include "transfer/slot_table.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>

#include "memstats/memstats.h"
#include "tilestitch/settings.h"

std::unique_ptr<slot_table> varbuf;

namespace {
// Layouts live for the whole run, apart from the table that may not exist yet
// when the first file is checked.
std::vector<buffer_layout>& run_layouts() {
  static std::vector<buffer_layout> layouts(MAX_NC_VARS);
  return layouts;
}

// One past the highest variable id with a known layout, so that checking a
// file does not walk all of the table's capacity.
int known_end = 0;
}  // namespace

int settle_record_count(const file_desc& in, int& record_count, int& block_count,
                        int& blocking_factor, std::uint8_t verbosity) {
  if (in.rec_dim != -1 && in.dim_size[in.rec_dim] > INT_MAX) {
    std::fprintf(stderr,
                 "Error: the record dimension \"%s\" holds more records than can be counted!\n",
                 in.dim_name[in.rec_dim]);
    return 1;
  }
  const int records = in.rec_dim == -1 ? 1 : static_cast<int>(in.dim_size[in.rec_dim]);
  if (record_count == 1) {
    if (records < 1) {
      // No block count can be formed from an empty record dimension.
      std::fprintf(stderr, "Error: the record dimension \"%s\" holds no records!\n",
                   in.dim_name[in.rec_dim]);
      return 1;
    }
    record_count = records;
    if (blocking_factor < 1) {
      blocking_factor = records < BLOCKING_FACTOR_LIMIT ? records : BLOCKING_FACTOR_LIMIT;
    } else if (records < blocking_factor) {
      std::fprintf(stderr,
                   "blocking factor (k) > total records (%d). Setting blocking factor to %d.\n",
                   records, records);
      blocking_factor = records;
    }
    block_count =
        static_cast<int>((static_cast<long long>(records) + blocking_factor - 1) / blocking_factor);
    if (verbosity != 0)
      std::fprintf(stderr, "blocking factor=%d, num. blocks=%d, num. records=%d\n", blocking_factor,
                   block_count, record_count);
    return 0;
  }
  if (records != record_count) {
    std::fprintf(stderr, "Error: different number of records than the first input file!\n");
    return 1;
  }
  return 0;
}

void ensure_slot_table(int blocking_factor, std::uint8_t verbosity) {
  if (varbuf) return;
  const std::uint64_t size =
      static_cast<std::uint64_t>(blocking_factor) * SLOT_TABLE_BYTES_PER_SLOT;
  if (verbosity != 0 || print_mem_usage)
    std::fprintf(stderr,
                 "allocating a buffer of %d bytes for the multi-dimensional pointer array\n",
                 static_cast<int>(size));
  if (mem_dry_run) estimated_maxrss += size;
  try {
    auto table = std::make_unique<slot_table>();
    const std::size_t n = static_cast<std::size_t>(blocking_factor) * MAX_NC_VARS;
    table->slots = blocking_factor;
    table->entries = std::make_unique<assembly_buffer[]>(n);
    if (mem_dry_run) table->counted.assign(n, 0);
    varbuf = std::move(table);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "Could not allocate a memory of size %lu bytes\n",
                 static_cast<unsigned long>(size));
    std::exit(1);
  }
}

namespace {

// What every buffer of variable `v` was sized for: its type's width times its
// full lengths. A buffer is only made after its file matched the layout.
std::size_t layout_bytes(int v) {
  const buffer_layout& layout = run_layouts()[v];
  std::size_t bytes = static_cast<std::size_t>(nctypelen(layout.type));
  for (long length : layout.full_lengths) bytes *= static_cast<std::size_t>(length);
  return bytes;
}

}  // namespace

void release_assembly_buffers() {
  if (!varbuf) return;
  for (int slot = 0; slot < varbuf->slots; ++slot)
    for (int v = 0; v < MAX_NC_VARS; ++v) {
      assembly_buffer& entry = varbuf->entry(slot, v);
      if (!entry) continue;
      // Keeping a spare is only a saving: without room to note it, the
      // buffer is given back.
      try {
        if (varbuf->spares.empty()) varbuf->spares.resize(MAX_NC_VARS);
        varbuf->spares[v].push_back({std::move(entry), layout_bytes(v)});
      } catch (const std::bad_alloc&) {
      }
      entry.reset();
    }
}

assembly_buffer take_spare_buffer(int v, std::size_t size) {
  if (!varbuf || varbuf->spares.empty()) return nullptr;
  std::vector<spare_buffer>& spares = varbuf->spares[v];
  while (!spares.empty()) {
    spare_buffer spare = std::move(spares.back());
    spares.pop_back();
    if (spare.size == size) return std::move(spare.buffer);
  }
  return nullptr;
}

void reset_transfer_state() {
  varbuf.reset();
  for (buffer_layout& layout : run_layouts()) layout = buffer_layout{};
  known_end = 0;
}

const buffer_layout& layout_of(int v) {
  return run_layouts()[v];
}

std::vector<long> full_lengths_of(const file_desc& fd, int v) {
  std::vector<long> lengths;
  for (int i = 0; i < fd.var_rank[v]; ++i) {
    const int d = fd.var_dims[v][i];
    if (d != fd.rec_dim) lengths.push_back(fd.dim_full_size[d]);
  }
  return lengths;
}

int find_layout_mismatch(const file_desc& in) {
  const std::vector<buffer_layout>& layouts = run_layouts();
  for (int v = 0; v < in.var_count; ++v) {
    const buffer_layout& layout = layouts[v];
    if (!layout.known) continue;
    if (!in.var_decomposed[v] || layout.type != in.var_type[v] || layout.name != in.var_name[v] ||
        layout.full_lengths != full_lengths_of(in, v))
      return v;
  }
  // A file that lacks a variable others decomposed would leave it unwritten.
  for (int v = in.var_count; v < known_end; ++v)
    if (layouts[v].known) return v;
  return -1;
}

void record_buffer_layouts(const file_desc& in) {
  std::vector<buffer_layout>& layouts = run_layouts();
  for (int v = 0; v < in.var_count; ++v) {
    buffer_layout& layout = layouts[v];
    if (!in.var_decomposed[v] || layout.known) continue;
    layout.known = true;
    layout.type = in.var_type[v];
    layout.full_lengths = full_lengths_of(in, v);
    layout.name = in.var_name[v];
    if (v >= known_end) known_end = v + 1;
  }
}
