#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ingest/file_desc.h"
#include "ingest/heap.h"

/// What the reading of one input file holds for its block: the block's
/// records of its small record variables, each read in one call at the first
/// record that needs it and then handed out record by record, and what the
/// selection of its variables asks at every record. With many small tiles a
/// library call per record costs more than the values it reads.
struct block_reads {
  struct run {
    long first = 0;    // record number of the first record held
    long records = 0;  // records held
    std::size_t record_bytes = 0;
    heap_ptr<std::byte[]> data;
  };
  std::vector<run> runs;  // by variable id
  std::size_t held = 0;   // bytes of all runs
  // By variable id: the dimension named like the variable, -1 for none, -2
  // until asked. The selection asks it at every record but the first.
  std::vector<int> named_dim;
};

/// Moves one record of every variable of one input file toward the output:
/// settles or checks the record count and makes the slot table first, then,
/// for each variable the selection rule gives this file at this record, reads
/// its piece and writes it to the output at once (not decomposed) or places it
/// into the record's assembly buffer (decomposed, and every variable in an
/// estimating run, when `out` is null). `reads`, when given, holds what this
/// file's earlier calls of the block read ahead. Returns 0, or 1 at the first
/// failure.
int process_vars(const file_desc& in, file_desc* out, std::uint8_t append_flag, int& record_count,
                 int& block_count, int& blocking_factor, int record, int file_index,
                 std::uint8_t verbosity, std::uint8_t use_missing, block_reads* reads = nullptr);
