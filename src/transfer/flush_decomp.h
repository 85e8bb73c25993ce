#pragma once

#include <cstddef>
#include <cstdint>

#include "ingest/file_desc.h"

/// Keeps the values of variable `v` (not decomposed, with the record
/// dimension) at `record`, which `start` and `count` (one entry per dimension,
/// `rank` of them) place in the output `ncid`, for flush_decomp of that
/// record to write. Written at once into a classic-format output, they would
/// carry it to the block's last record before its decomposed records are
/// written below, and the library would read back every block of the file it
/// then overwrites. False for a netCDF-4 output, and when there is no room to
/// keep them (what is held costs at most 4 MiB, entries included, but for a
/// parallel join): write them now.
bool hold_record_values(int ncid, int v, int record, int rank, const long* start, const long* count,
                        const std::byte* values, std::size_t bytes);

/// What holding `bytes` bytes of one record of a variable of `rank`
/// dimensions costs: the values, the entry that keeps them and the
/// allocations of both. Bounded and estimated (-x) in these terms.
std::size_t held_value_cost(int rank, std::size_t bytes);

/// What the values held now cost, as held_value_cost counts it.
std::size_t held_cost();

/// Set by a parallel join, which writes every value itself, with all its
/// processes taking part in each write: hold_record_values then keeps the
/// values of every format, and those of variables without records too
/// (at record 0).
extern bool hold_every_value;

/// The values held last for variable `v` at `record`, or null: the ones a
/// flush point would leave in the output.
const std::byte* held_values_of(int v, int record);

/// Forgets every value held, so that one process can make several runs.
void drop_held_values();

/// Writes the values held for record `record` (in the order they were held),
/// then record `record` of every decomposed variable from its assembly buffer
/// (slot record mod k) to the output. A variable without the record dimension
/// is written at record 0 only. Returns 0, or 1 after a failed write of a
/// held value (the record's later held values are not tried; its decomposed
/// variables still are) or at the first failed write of a decomposed
/// variable. Variables with no buffer for the record (no file
/// supplied them) and a run without a slot table yet are passed over.
/// With `write` false it writes nothing and keeps the values held: it only
/// traces (-vv) what it would write, for a parallel join, which writes the
/// records later with all its processes.
int flush_decomp(const file_desc& out, int record, int blocking_factor, std::uint8_t verbosity,
                 bool write = true);
