#include "transfer/flush_decomp.h"
#include "common/messages.h"
#include "common/nc_handle.h"

#include <netcdf.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <vector>

#include "ingest/input_chunks.h"
#include "ingest/output_shape.h"
#include "transfer/slot_table.h"

namespace {

struct held_values {
  int v;
  int record;
  std::vector<long> start, count;
  std::vector<std::byte> values;
};

// The most bytes held at once, entries included. The values worth holding
// are a record coordinate and other small ones; larger ones are written at
// once, so that what is held neither grows with the data nor escapes the
// estimate. Thousands of one-number variables cost far more in entries than
// in values: the bound counts both.
constexpr std::size_t HELD_LIMIT = std::size_t{4} << 20;

// In the order they were held; a flush point writes them all.
std::vector<held_values> held;
std::size_t held_total = 0;  // what they cost, as held_value_cost counts it

// What the allocator takes for `bytes` bytes: a header of 8, rounded up to
// 16, never less than 32.
std::size_t allocated(std::size_t bytes) {
  return bytes == 0 ? 0 : std::max<std::size_t>(32, (bytes + 8 + 15) / 16 * 16);
}

// Writes the values held for `record` and forgets them; 0, or 1 when a
// write failed (after its message). As when written at once, the record's
// values after a failed write are not tried.
int write_held(const file_desc& out, int record) {
  int failed = 0;
  for (const held_values& h : held) {
    if (h.record != record || failed) continue;
    if (ncvarput(out.ncid, h.v, h.start.data(), h.count.data(), h.values.data()) == -1) {
      std::fprintf(stderr, msg::write_failed, out.var_name[h.v], nc_reason());
      failed = 1;
    }
  }
  std::erase_if(held, [record](const held_values& h) {
    if (h.record != record) return false;
    held_total -= held_value_cost(static_cast<int>(h.start.size()), h.values.size());
    return true;
  });
  return failed;
}

}  // namespace

bool hold_every_value = false;

std::size_t held_value_cost(int rank, std::size_t bytes) {
  const std::size_t place = allocated(static_cast<std::size_t>(rank) * sizeof(long));
  return sizeof(held_values) + 2 * place + allocated(bytes);
}

std::size_t held_cost() {
  return held_total;
}

bool hold_record_values(int ncid, int v, int record, int rank, const long* start, const long* count,
                        const std::byte* values, std::size_t bytes) {
  const std::size_t cost = held_value_cost(rank, bytes);
  // A netCDF-4 file places each chunk where it is first written: there the
  // writes keep their order, and the file its layout.
  if (!hold_every_value && (is_netcdf4_file(ncid) || held_total + cost > HELD_LIMIT)) return false;
  try {
    held.push_back({v, record, std::vector<long>(start, start + rank),
                    std::vector<long>(count, count + rank),
                    std::vector<std::byte>(values, values + bytes)});
  } catch (const std::bad_alloc&) {
    return false;
  }
  held_total += cost;
  return true;
}

const std::byte* held_values_of(int v, int record) {
  for (auto h = held.rbegin(); h != held.rend(); ++h)
    if (h->v == v && h->record == record) return h->values.data();
  return nullptr;
}

void drop_held_values() {
  held.clear();
  held_total = 0;
}

int flush_decomp(const file_desc& out, int record, int blocking_factor, std::uint8_t verbosity,
                 bool write) {
  const int held_failed = write ? write_held(out, record) : 0;
  // No file of the run got as far as its records: nothing was assembled.
  if (!varbuf) return held_failed;
  if (verbosity >= 2) std::printf(msg::variable_count_note, out.var_count);

  long outstart[MAX_VAR_DIMS];
  long count[MAX_VAR_DIMS];
  const int slot = record % blocking_factor;
  for (int v = 0; v < out.var_count; ++v) {
    if (!out.var_decomposed[v]) continue;
    if (verbosity >= 2) std::printf(msg::variable_number_note, v, out.var_name[v]);
    int record_position = -1;
    for (int i = 0; i < out.var_rank[v]; ++i) {
      const int d = out.var_dims[v][i];
      outstart[i] = 0;
      if (d == out.rec_dim) {
        count[i] = 1;
        record_position = i;
      } else {
        count[i] = out.dim_full_size[d];
      }
      if (verbosity >= 2) std::printf(msg::write_dimension_note, i, outstart[i], count[i]);
    }
    if (record_position != -1)
      outstart[record_position] = record;
    else if (record != 0)
      continue;

    const assembly_buffer& buffer = varbuf->entry(slot, v);
    if (!buffer) continue;
    // The buffer was sized from the output's shape; never let a write read past it.
    if (!fits_output_shape(out, v)) {
      if (!write) return 0;  // the write tells it
      std::fprintf(stderr, msg::assembled_mismatch, out.var_name[v]);
      return 1;
    }
    if (verbosity >= 2) std::printf(msg::writing_to_disk);
    if (!write) continue;
    if (ncvarput(out.ncid, v, outstart, count, buffer.get()) == -1) {
      std::fprintf(stderr, msg::write_failed, out.var_name[v], nc_reason());
      return 1;
    }
  }
  return held_failed;
}
