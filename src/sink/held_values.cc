#include "sink/held_values.h"

#include <algorithm>
#include <new>

#include "sink/output_file.h"

namespace {

// The most bytes held at once, entries included. Thousands of one-number
// variables cost far more in entries than in values: the bound counts both.
constexpr std::size_t HELD_LIMIT = std::size_t{4} << 20;

// What the allocator takes for `bytes` bytes: a header of 8, rounded up to
// 16, never less than 32.
std::size_t allocated(std::size_t bytes) {
  return bytes == 0 ? 0 : std::max<std::size_t>(32, (bytes + 8 + 15) / 16 * 16);
}

}  // namespace

std::size_t held_value_cost(int rank, std::size_t bytes) {
  const std::size_t place = allocated(static_cast<std::size_t>(rank) * sizeof(long));
  return sizeof(held_value) + 2 * place + allocated(bytes);
}

bool hold_record_values(held_values_store& held, int v, int record, int rank, const long* start,
                        const long* count, const std::byte* values, std::size_t bytes,
                        bool bounded) {
  const std::size_t cost = held_value_cost(rank, bytes);
  if (bounded && held.cost + cost > HELD_LIMIT) return false;
  try {
    held.entries.push_back({v, record, std::vector<long>(start, start + rank),
                            std::vector<long>(count, count + rank),
                            std::vector<std::byte>(values, values + bytes)});
  } catch (const std::bad_alloc&) {
    return false;
  }
  held.cost += cost;
  return true;
}

const std::byte* held_values_of(const held_values_store& held, int v, int record) {
  for (auto h = held.entries.rbegin(); h != held.entries.rend(); ++h)
    if (h->v == v && h->record == record) return h->values.data();
  return nullptr;
}

outcome write_held(held_values_store& held, const file_desc& out, int record) {
  outcome result;
  for (const held_value& h : held.entries) {
    if (h.record != record || result.failed_any()) continue;
    result += write_values(out, h.v, h.start.data(), h.count.data(), h.values.data());
  }
  std::erase_if(held.entries, [&held, record](const held_value& h) {
    if (h.record != record) return false;
    held.cost -= held_value_cost(static_cast<int>(h.start.size()), h.values.size());
    return true;
  });
  return result;
}

void drop_held_values(held_values_store& held) {
  held.entries.clear();
  held.cost = 0;
}
