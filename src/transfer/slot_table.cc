#include "transfer/slot_table.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>

#include "common/messages.h"
#include "common/shared_settings.h"
#include "ingest/output_shape.h"
#include "memstats/memstats.h"
#include "transfer/coverage.h"
#include "transfer/flush_decomp.h"

std::unique_ptr<slot_table> varbuf;

namespace {
// The record count is settled by the first file whose records are read; a
// later file must have as many.
bool records_settled = false;
}  // namespace

int settle_record_count(const file_desc& in, int& record_count, int& block_count,
                        int& blocking_factor, std::uint8_t verbosity, const char* in_name) {
  if (in.rec_dim != -1 && in.dim_size[in.rec_dim] > INT_MAX) {
    std::fprintf(stderr, msg::records_uncountable, in.dim_name[in.rec_dim]);
    return 1;
  }
  const int records = in.rec_dim == -1 ? 1 : static_cast<int>(in.dim_size[in.rec_dim]);
  if (!records_settled) {
    records_settled = true;
    record_count = records;
    if (records == 0) {
      // Only the variables without records are joined: one block of one call.
      blocking_factor = 1;
    } else if (blocking_factor < 1) {
      blocking_factor = records < BLOCKING_FACTOR_LIMIT ? records : BLOCKING_FACTOR_LIMIT;
    } else if (records < blocking_factor) {
      std::fprintf(stderr, msg::k_above_records, records, records);
      blocking_factor = records;
    }
    block_count = records == 0
                      ? 1
                      : static_cast<int>((static_cast<long long>(records) + blocking_factor - 1) /
                                         blocking_factor);
    if (verbosity != 0)
      std::fprintf(stderr, msg::blocking_note, blocking_factor, block_count, record_count);
    return 0;
  }
  if (records != record_count) {
    if (in_name != nullptr)
      std::fprintf(stderr, msg::records_differ_named, in_name, records, record_count);
    else
      std::fprintf(stderr, msg::records_differ);
    return 1;
  }
  return 0;
}

void ensure_slot_table(int blocking_factor, std::uint8_t verbosity) {
  if (varbuf) return;
  const std::uint64_t size =
      static_cast<std::uint64_t>(blocking_factor) * SLOT_TABLE_BYTES_PER_SLOT;
  if (verbosity != 0 || print_mem_usage)
    std::fprintf(stderr, msg::pointer_array_note, static_cast<int>(size));
  if (mem_dry_run) estimated_maxrss += size;
  try {
    auto table = std::make_unique<slot_table>();
    const std::size_t n = static_cast<std::size_t>(blocking_factor) * MAX_NC_VARS;
    table->slots = blocking_factor;
    table->entries = std::make_unique<assembly_buffer[]>(n);
    if (mem_dry_run) table->counted.assign(n, 0);
    varbuf = std::move(table);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, msg::pointer_array_not_allocated, static_cast<unsigned long>(size));
    std::exit(1);
  }
}

namespace {

// What every buffer of variable `v` is sized for: its type's width times the
// full lengths of one record.
std::size_t buffer_bytes(int v) {
  const var_shape& shape = join_shape.vars[static_cast<std::size_t>(v)];
  std::size_t bytes = static_cast<std::size_t>(nctypelen(shape.type));
  for (long length : record_lengths(shape)) bytes *= static_cast<std::size_t>(length);
  return bytes;
}

}  // namespace

void release_assembly_buffers() {
  if (!varbuf) return;
  for (int slot = 0; slot < varbuf->slots; ++slot)
    for (int v = 0; v < varbuf->vars_in_use; ++v) {
      assembly_buffer& entry = varbuf->entry(slot, v);
      if (!entry) continue;
      // Keeping a spare is only a saving: without room to note it, the
      // buffer is given back.
      try {
        if (varbuf->spares.empty()) varbuf->spares.resize(MAX_NC_VARS);
        varbuf->spares[v].push_back({std::move(entry), buffer_bytes(v)});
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
  drop_held_values();
  hold_every_value = false;
  records_settled = false;
  reset_output_shape();
  reset_coverage();
}
