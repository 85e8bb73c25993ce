#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "common/outcome.h"
#include "ingest/file_desc.h"
#include "ingest/heap.h"
#include "ingest/set_facts.h"
#ifdef TILESTITCH_DIRECT_CHUNKS
#include "ingest/tile_chunks.h"
#endif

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
#ifdef TILESTITCH_DIRECT_CHUNKS
  // A piece whose stored chunks were read ahead of its turn, and are
  // expanded into `values` on the pool (or were, at -j 1).
  struct decoded {
    int v = 0;
    long record = 0;
    heap_ptr<std::byte[]> values;
    std::vector<chunk_job> jobs;
    chunk_read read = chunk_read::stored;
    bool allocated = true;
  };
  // The tile's pieces read through its chunks, in the order they are taken.
  struct tile_decoding {
    tile_decoding() = default;
    tile_decoding(const tile_decoding&) = delete;
    tile_decoding& operator=(const tile_decoding&) = delete;
    ~tile_decoding();  // waits for the pool's work on what is ahead
    tile_chunks chunks;
    bool usable = false;
    chunk_pool* pool = nullptr;  // null: expanded on this thread
    codec_scratch scratch;       // for that
    std::deque<decoded> ahead;
    std::size_t in_flight = 0;  // chunks of the pieces ahead
    long next_record = 0;       // the next piece to look at
    int next_v = 0;
  } decoding;
#endif
};

struct join_state;

/// Prepares the reading of the open tile `in` for its block's records, from
/// `first_record` on (at most `blocking_factor` of them): when the tile is
/// netCDF-4 and has variables whose chunks can be read directly, their
/// pieces are read and expanded ahead of their turn, on the run's pool from
/// -j 2 on. Ends the run, after its message, when the pool cannot start.
outcome begin_reading(join_state& st, const file_desc& in, long first_record, int blocking_factor,
                      block_reads& reads);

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
