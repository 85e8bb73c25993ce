#pragma once

#include <netcdf.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "common/outcome.h"
#include "ingest/file_desc.h"
#include "ingest/set_facts.h"
#include "transfer/assembly_buffer.h"

struct join_state;

/// Bytes the table is accounted at per slot: a row pointer and one entry per
/// variable the record can describe.
inline constexpr std::uint64_t SLOT_TABLE_BYTES_PER_SLOT = 8 + 8 * MAX_NC_VARS;

/// An assembly buffer released at the end of a block, kept for the next one.
struct spare_buffer {
  assembly_buffer buffer;
  std::size_t size = 0;
};

/// The slot table: for each slot (record number mod k) one row of
/// MAX_NC_VARS entries, each empty or owning one assembly buffer. Created once
/// per run and kept to its end; the entries are released after every block.
/// Their memory is not given back, though: the next block needs buffers of
/// the same sizes again, and obtaining them afresh costs the kernel's clearing
/// of fresh pages and, between the library's own allocations, leaves the heap
/// fragmented (a resident buffer more, block after block).
struct slot_table {
  int slots = 0;
  std::unique_ptr<assembly_buffer[]> entries;  // slot-major, all empty at creation
  int vars_in_use = 0;  // entries of variables from this id on have never held a buffer
  std::vector<std::uint8_t> counted;              // estimating run: entries already counted
  std::vector<std::vector<spare_buffer>> spares;  // by variable id, from earlier blocks

  assembly_buffer& entry(int slot, int v) {
    return entries[static_cast<std::size_t>(slot) * MAX_NC_VARS + static_cast<std::size_t>(v)];
  }
};

/// Settles the run's record count, blocking factor and number of blocks in
/// `facts` from the first file read, and checks every later file's record
/// count against it; the message names `in_name` when given. A set without
/// records is joined in one block of one call. Failed on a mismatch, after
/// its message.
outcome settle_record_count(set_facts& facts, const file_desc& in, std::uint8_t verbosity,
                            const char* in_name = nullptr);

/// Creates the run's slot table (`varbuf`) for `blocking_factor` slots
/// unless it exists. A failed allocation ends the process with status 1.
void ensure_slot_table(join_state& st, int blocking_factor);

/// Releases every assembly buffer of the run's table, leaving every entry
/// empty; the buffers are kept as spares of their variables for the next
/// block.
void release_assembly_buffers(join_state& st);

/// A spare buffer of variable `v` of exactly `size` bytes, as an earlier block
/// left it (not cleared), or null when there is none.
assembly_buffer take_spare_buffer(slot_table& table, int v, std::size_t size);
