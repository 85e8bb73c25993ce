#pragma once

#include <cstdint>
#include <type_traits>

/// What a walk over the inputs has learnt of the set so far, from block to
/// block: the set's size, the records and their blocks, and where a numbered
/// walk stands. Plain bytes, so that the processes of a parallel join can
/// share it whole: a field added here is shared with the others.
struct set_facts {
  int files_in_set = -1;
  int record_count = 1;
  int block_count = 1;
  int blocking_factor = 1;
  bool records_settled = false;  // the first tile whose records are read settled them
  std::uint8_t append_mode = 0;  // 1 once an input has defined the output, or with -a
  int width = 0;                 // digits of numbered names; 0 until found
  long long first_found = 0;     // the number that fixed the width
  long long set_end = 0;         // numbered set: one past the last number looked for
  bool set_size_known = false;
  int last_group = 0;    // numbered range: the files of the first block's group
  bool flushed = false;  // a flush point was reached in the run
};
static_assert(std::is_trivially_copyable_v<set_facts>);

/// Where a step of the walk is: its block, the place of the file among the
/// files of its group accepted before it, and the record that a transfer
/// moves (process_file walks its block's records itself).
struct join_position {
  int block = 0;
  int file_index = 0;
  int record = 0;
};
