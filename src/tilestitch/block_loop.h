#pragma once

#include <string>
#include <unordered_set>

#include "ingest/process_file.h"
#include "tilestitch/output_file.h"
#include "tilestitch/settings.h"

enum class walk_mode { listed, numbered_set, numbered_range };

/// Everything a walk over the input set keeps from one file and block to the
/// next.
struct input_walk {
  run_settings& s;
  output_file& out;
  run_outcome& outcome;
  walk_mode mode;
  std::uint8_t append_mode;
  int blocking_factor;
  int files_in_set = -1;
  int record_count = 1;
  int block_count = 1;
  int block = 0;
  int group = 0;              // files handed over since the last flush point of this block
  int group_accepted = 0;     // of them, the files that were read and joined
  int width = 0;              // digits of numbered names; 0 until found
  long long first_found = 0;  // the number that fixed the width
  long long set_end = 0;      // numbered set: one past the last number looked for
  bool set_size_known = false;
  int last_group = 0;  // numbered range: the files of the first block's group
  std::string in_name = {};
  bool flushed = false;           // a flush point was reached in the run
  bool last_failed = false;       // the last input handed over failed
  bool checking = false;          // -a: only the tiles' records are compared with the output's
  bool defer_writes = false;      // a flush point only traces the block's records, for the caller
  bool steered_by_reads = false;  // a failed read of records could have changed which inputs follow
  // A caught signal ends the walk before the next input or record (with the
  // status of an interrupted run). A parallel join clears it where its
  // processes must walk alike.
  bool interruptible = true;
  std::unordered_set<std::string> read_set = {};
  std::unordered_set<std::string> refused = {};  // inputs refused so far, told of once
  record_reference reference = {};  // block 0's first accepted tile's record coordinate
};

/// A walk over the inputs of `s` (listed, or numbered from the output name as
/// a set or a range) into `out`, gathering `outcome`. With `defer_writes` its
/// flush points write nothing (they only trace, at -vv, what they would) and
/// keep the block's records assembled: the caller writes them after the block.
input_walk begin_walk(run_settings& s, output_file& out, run_outcome& outcome, bool defer_writes);

/// Hands every input of block `block` to the reader, in order, writing the
/// block's records at each flush point (unless deferred). The block count is
/// known once block 0 has been walked. Returns -1 when the walk goes on, else
/// the status the run ends with: 9 on a missing input, 1 when no numbered
/// input exists, 0 after an estimate, that of an interrupted run after a
/// signal (interruption.h; nothing is printed or removed then).
int walk_block(input_walk& t, int block);

/// After the last block: removes an output that no input could define (status
/// 1), or tells what the inputs covered unless an input failed. Returns -1
/// when the run goes on to finish the output.
int end_walk(input_walk& t);

/// With -a, before anything is written: compares every tile's records with
/// the output's, walking the inputs as the first block does (a tile of other
/// records found half way would leave the output changed). Returns -1 when
/// all agree, else the status the run ends with.
int check_appended_records(const run_settings& s, output_file& out);

/// Walks the input set block by block, releasing each block's buffers after
/// it, after comparing the tiles' records with the output's under -a. Fills
/// `outcome` for `finish_output`. Returns -1 when the run goes on to finish
/// the output, else the status it ends with.
int walk_input_set(run_settings& settings, output_file& out, run_outcome& outcome);
