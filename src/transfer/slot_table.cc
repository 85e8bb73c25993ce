/*
 * Settles how records are split into blocks, then owns the buffers in which a block's records are
 * assembled. The order matters: the table is sized by the blocking factor, so that must be settled
 * before the table is made, and later calls leave an existing table as it is. Between blocks,
 * buffers move from the entries to per-variable spares, from which they are taken again by exact
 * size.
 */
#include "transfer/slot_table.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>

#include "common/messages.h"
#include "common/shared_settings.h"
#include "ingest/output_shape.h"
#include "join/join_state.h"
#include "memstats/memstats.h"

outcome settle_record_count(set_facts& facts, const file_desc& in, std::uint8_t verbosity,
                            const char* in_name) {
  int& record_count = facts.record_count;
  int& block_count = facts.block_count;
  int& blocking_factor = facts.blocking_factor;
  // Checked before the narrowing to int below, which could not hold a larger count.
  if (in.rec_dim != -1 && in.dim_size[in.rec_dim] > INT_MAX) {
    std::fprintf(stderr, msg::records_uncountable, in.dim_name[in.rec_dim]);
    return outcome::failed();
  }
  // A file without a record dimension counts as one record, so it agrees with files that have
  // exactly one.
  const int records = in.rec_dim == -1 ? 1 : static_cast<int>(in.dim_size[in.rec_dim]);
  // The record count is settled by the first file whose records are read; a
  // later file must have as many.
  if (!facts.records_settled) {
    facts.records_settled = true;
    record_count = records;
    // Tested first because a count of 0 would otherwise become the blocking factor, and slot
    // numbers are taken modulo that factor.
    if (records == 0) {
      // Only the variables without records are joined: one block of one call.
      blocking_factor = 1;
    } else if (blocking_factor < 1) {
      blocking_factor = records < BLOCKING_FACTOR_LIMIT ? records : BLOCKING_FACTOR_LIMIT;
    } else if (records < blocking_factor) {
      std::fprintf(stderr, msg::k_above_records, records, records);
      blocking_factor = records;
    }
    // Rounds up, so a last partial block counts: 10 records by 4 give (10 + 3) / 4 = 3 blocks. The
    // sum is made in long long because it can exceed an int.
    block_count = records == 0
                      ? 1
                      : static_cast<int>((static_cast<long long>(records) + blocking_factor - 1) /
                                         blocking_factor);
    if (verbosity != 0)
      std::fprintf(stderr, msg::blocking_note, blocking_factor, block_count, record_count);
    return outcome::ok();
  }
  if (records != record_count) {
    if (in_name != nullptr)
      std::fprintf(stderr, msg::records_differ_named, in_name, records, record_count);
    else
      std::fprintf(stderr, msg::records_differ);
    return outcome::failed();
  }
  return outcome::ok();
}

void ensure_slot_table(join_state& st, int blocking_factor) {
  if (st.varbuf) return;
  const bool mem_dry_run = st.settings.mem_dry_run != 0;
  const std::uint64_t size =
      static_cast<std::uint64_t>(blocking_factor) * SLOT_TABLE_BYTES_PER_SLOT;
  if (st.settings.verbosity != 0 || st.settings.print_mem_usage)
    std::fprintf(stderr, msg::pointer_array_note, static_cast<int>(size));
  if (mem_dry_run) st.mem.estimated_maxrss += size;
  try {
    // Built aside and moved into the state last, so varbuf is either null or a complete table.
    auto table = std::make_unique<slot_table>();
    const std::size_t n = static_cast<std::size_t>(blocking_factor) * MAX_NC_VARS;
    table->slots = blocking_factor;
    table->entries = std::make_unique<assembly_buffer[]>(n);
    if (mem_dry_run) table->counted.assign(n, 0);
    st.varbuf = std::move(table);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, msg::pointer_array_not_allocated, static_cast<unsigned long>(size));
    std::exit(1);
  }
}

namespace {

// What every buffer of variable `v` is sized for: its type's width times the
// full lengths of one record.
std::size_t buffer_bytes(const output_shape& join_shape, int v) {
  const var_shape& shape = join_shape.vars[static_cast<std::size_t>(v)];
  std::size_t bytes = static_cast<std::size_t>(nctypelen(shape.type));
  // Lengths 10 and 20 of a 4-byte type give 800 bytes; with no lengths, the width alone remains.
  for (long length : record_lengths(shape)) bytes *= static_cast<std::size_t>(length);
  return bytes;
}

}  // namespace

void release_assembly_buffers(join_state& st) {
  slot_table* const varbuf = st.varbuf.get();
  if (!varbuf) return;
  // Stopping at vars_in_use spares a scan of all MAX_NC_VARS entries in each slot.
  for (int slot = 0; slot < varbuf->slots; ++slot)
    for (int v = 0; v < varbuf->vars_in_use; ++v) {
      assembly_buffer& entry = varbuf->entry(slot, v);
      if (!entry) continue;
      // Keeping a spare is only a saving: without room to note it, the
      // buffer is given back.
      try {
        if (varbuf->spares.empty()) varbuf->spares.resize(MAX_NC_VARS);
        // The size is worked out again from the output's shape and stored beside the buffer, for
        // take_spare_buffer to compare.
        varbuf->spares[v].push_back({std::move(entry), buffer_bytes(st.shape, v)});
      } catch (const std::bad_alloc&) {
      }
      // Matters when making the spares list threw before the move: the entry then still owns its
      // buffer.
      entry.reset();
    }
}

assembly_buffer take_spare_buffer(slot_table& table, int v, std::size_t size) {
  // The list is first made by release_assembly_buffers, so during the first block there is nothing
  // to index.
  if (table.spares.empty()) return nullptr;
  std::vector<spare_buffer>& spares = table.spares[v];
  // Searches from the newest spare and frees those of another size on the way: with 800 and then
  // 400 bytes kept, asking for 800 drops the 400 and returns the 800.
  while (!spares.empty()) {
    spare_buffer spare = std::move(spares.back());
    spares.pop_back();
    if (spare.size == size) return std::move(spare.buffer);
  }
  return nullptr;
}
