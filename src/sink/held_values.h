#pragma once

#include <cstddef>
#include <vector>

#include "common/outcome.h"
#include "ingest/file_desc.h"

/// Values of variables that are not decomposed, kept until the flush point of
/// their record (or, in a parallel join, until the round's writes), in the
/// order they came.
struct held_value {
  int v;
  int record;
  std::vector<long> start, count;
  std::vector<std::byte> values;
};

struct held_values_store {
  std::vector<held_value> entries;
  std::size_t cost = 0;  // what they cost, as held_value_cost counts it
};

/// What holding `bytes` bytes of one record of a variable of `rank`
/// dimensions costs: the values, the entry that keeps them and the
/// allocations of both. Bounded and estimated (-x) in these terms.
std::size_t held_value_cost(int rank, std::size_t bytes);

/// Keeps the values of variable `v` at `record`, placed by `start` and
/// `count` (`rank` entries each). `bounded`: only while what is held costs at
/// most 4 MiB, entries included: the values worth holding are a record
/// coordinate and other small ones, and what is held must neither grow with
/// the data nor escape the estimate. False when they could not be kept:
/// write them now.
bool hold_record_values(held_values_store& held, int v, int record, int rank, const long* start,
                        const long* count, const std::byte* values, std::size_t bytes,
                        bool bounded);

/// The values held last for variable `v` at `record`, or null.
const std::byte* held_values_of(const held_values_store& held, int v, int record);

/// Writes the values held for `record` into the output `out`, in the order
/// they were held, and forgets them. As when written at once, the record's
/// values after a failed write are not tried.
outcome write_held(held_values_store& held, const file_desc& out, int record);

/// Forgets every value held.
void drop_held_values(held_values_store& held);
