#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/outcome.h"
#include "ingest/file_desc.h"
#include "ingest/heap.h"
#include "ingest/set_facts.h"

/// What the reading of one input file holds for its block: the block's
/// records of its small record variables, each read in one call at the first
/// record that needs it and then handed out record by record, and what the
/// walk along each variable's dimensions and the selection give, which are
/// the same at every record. With many small tiles a library call per record
/// costs more than the values it reads.
struct block_reads {
  struct walk {
    bool known = false;
    int record_position = -1;  // of the record dimension among the variable's; -1: none
    long long local_elements = 1;
    long long full_elements = 1;
    long long bytes = -1;  // of a piece; -1: too large to be joined
    bool fits_output = false;
    std::vector<long> count, outstart;  // the record dimension's: 1 and 0
  };
  struct run {
    long first = 0;    // record number of the first record held
    long records = 0;  // records held
    std::size_t record_bytes = 0;
    heap_ptr<std::byte[]> data;
  };
  std::vector<walk> walks;  // by variable id
  std::vector<run> runs;    // by variable id
  std::size_t held = 0;     // bytes of all runs
};

struct join_state;

/// Moves one record (`at.record`) of every variable of one input file toward
/// the output, once the caller has settled the record count in `facts` and
/// checked this file's against it, and made the slot table: for each
/// variable the selection rule gives this file (`at.file_index` in its
/// group) at this record, reads its piece and hands it to the sink (not
/// decomposed) or places it into the record's assembly buffer (decomposed,
/// and every variable in an estimating run). `append_flag` is the walk's
/// append mode for the file's first record, 1 for the later ones. `reads`
/// belongs to this file's calls of the block, and keeps what they share.
/// Failed at the first failure, after its message.
outcome process_vars(join_state& st, const file_desc& in, const set_facts& facts,
                     const join_position& at, std::uint8_t append_flag, block_reads& reads);
