#pragma once

#include <string>
#include <unordered_set>

#include "common/outcome.h"
#include "ingest/set_facts.h"
#include "sink/output_file.h"

struct join_state;

enum class walk_mode { listed, numbered_set, numbered_range };

/// A walk over the input set, from one file and block to the next. What it
/// learns of the set is in `facts`; the rest is this process's own.
struct input_walk {
  join_state& st;
  walk_tally& tally;
  walk_mode mode;
  set_facts facts;
  int verbosity = 0;  // of its progress lines: none in -a's check
  int block = 0;
  int group = 0;           // files handed over since the last flush point of this block
  int group_accepted = 0;  // of them, the files that were read and joined
  std::string in_name = {};
  bool last_failed = false;       // the last input handed over failed
  bool checking = false;          // -a: only the tiles' records are compared with the output's
  bool steered_by_reads = false;  // a failed read of records could have changed which inputs follow
  // A caught signal ends the walk before the next input or record (with the
  // status of an interrupted run). A parallel join clears it where its
  // processes must walk alike.
  bool interruptible = true;
  // The records of the block's files are read and joined; without, only
  // their headers are read (see process_file).
  bool transfer_records = true;
  std::unordered_set<std::string> read_set = {};
};

/// "BASE.NNNN": the numbered input `n` of the output BASE in `width` digits.
std::string numbered_input(const std::string& base, int width, long long n);

/// A walk over the inputs of the run's settings (listed, or numbered from
/// the output name as a set or a range), gathering `tally`.
input_walk begin_walk(join_state& st, walk_tally& tally);

/// Hands every input of block `block` to the reader, in order, sending the
/// block's records to the sink at each flush point. The block count is
/// known once block 0 has been walked. Goes on, or ends the run: status 9 on
/// a missing input, 1 when no numbered input exists, 0 after an estimate,
/// that of an interrupted run after a signal (interruption.h; nothing is
/// printed or removed then).
outcome walk_block(input_walk& t, int block);

/// After the last block: removes an output that no input could define
/// (status 1), or tells what the inputs covered unless an input failed.
outcome end_walk(input_walk& t);

/// After the sink opened the output, which came to `opened`: with -a, the
/// comparison of every tile's records with the output's, before anything is
/// written (the output is marked unchanged meanwhile); then the sink makes
/// the output ready for the writes (the processes of a parallel join agree
/// there on what each found). Goes on, or ends the run.
outcome prepare_for_writing(join_state& st, outcome opened);

/// Which blocks this process walks, round by round, and what follows each
/// round. One plan walks every block in turn; a parallel join's gives each
/// process one block of each round.
class block_plan {
 public:
  virtual ~block_plan() = default;
  /// The blocks of one round.
  virtual int blocks_per_round() const = 0;
  /// Walks this process's blocks of round `round`.
  virtual outcome walk_round(input_walk& w, int round) = 0;
  /// After the round's walks, which came to `walked`: what the sink left for
  /// the end of the round, and the release of the round's buffers.
  virtual outcome end_round(input_walk& w, int round, outcome walked) = 0;
};

/// Every block in order, by this process alone.
class every_block : public block_plan {
 public:
  int blocks_per_round() const override { return 1; }
  outcome walk_round(input_walk& w, int round) override;
  outcome end_round(input_walk& w, int round, outcome walked) override;
};

/// Walks the rounds of `plan` until the set's blocks are all walked (their
/// number is known once block 0 has been). Goes on, or ends the run.
outcome join_blocks(input_walk& w, block_plan& plan);
