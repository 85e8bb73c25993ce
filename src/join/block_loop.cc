#include "join/block_loop.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <unordered_set>

#include "common/exit_status.h"
#include "common/interruption.h"
#include "common/messages.h"
#include "ingest/output_shape.h"
#include "ingest/process_file.h"
#include "join/join_state.h"
#include "memstats/memstats.h"
#include "transfer/coverage.h"
#include "transfer/flush_decomp.h"
#include "transfer/slot_table.h"

namespace {

// At a safe point of the walk: the status a signal that came ends the run
// with, or -1 to go on.
outcome interrupted(const input_walk& t) {
  return t.interruptible && interruption() != 0 ? outcome::end(interrupted_status(interruption()))
                                                : outcome::ok();
}

// No input could define the output: an empty file would only block the next
// run. Ends the run.
outcome no_output(input_walk& t) {
  const run_settings& s = t.st.settings;
  // An estimating run made no output to remove.
  if (s.mem_dry_run)
    std::fprintf(stderr, msg::nothing_joined);
  else
    std::fprintf(stderr, msg::nothing_joined_removed);
  discard_output(t.st.sink.out);
  return outcome::end(STATUS_FAILURE);
}

// The blocks of the set, once the first tile read settled its records; 0 before.
int known_blocks(const input_walk& t) {
  return t.facts.records_settled ? t.facts.block_count : 0;
}

// The files a block hands to the reader, where the walk knows them before
// it has walked the block; 0 otherwise.
int files_of_block(const input_walk& t) {
  const run_settings& s = t.st.settings;
  const set_facts& f = t.facts;
  switch (t.mode) {
    case walk_mode::listed:
      return static_cast<int>(s.in_names.size());
    case walk_mode::numbered_set:
      return f.set_size_known && f.width != 0
                 ? static_cast<int>(f.set_end - std::max<long long>(s.start_number, f.first_found))
                 : 0;
    case walk_mode::numbered_range:
      return 0;
  }
  return 0;
}

// Hands one input to the reader and does the bookkeeping that follows every
// call. Goes on, or ends the run.
outcome read_input(input_walk& t, const std::string& name) {
  if (const outcome o = interrupted(t); o.ends_run()) return o;
  join_state& st = t.st;
  if (t.checking) {
    ++t.group;
    const appended_records found =
        appended_records_agree(st.shape, name.c_str(), st.sink.out.file.id, t.facts.files_in_set);
    st.progress.file_done(0, files_of_block(t));
    // An input the join cannot read sends its walk further: this walk follows.
    t.last_failed = found == appended_records::unreadable;
    return found == appended_records::differ ? outcome::end(STATUS_FAILURE) : outcome::ok();
  }
  const outcome read =
      process_file(st, t.facts, {t.block, t.group_accepted, 0}, name.c_str(), t.transfer_records);
  st.progress.file_done(known_blocks(t), files_of_block(t));
  if (!st.progress.has_total() && st.shape.known && t.facts.records_settled)
    st.progress.set_total(values_bytes(st.shape, t.facts.record_count));
  if (t.read_set.insert(name).second) t.tally.read_inputs.push_back(name);
  ++t.group;
  if (st.reading.input_accepted) ++t.group_accepted;
  t.last_failed = read.failed_any() || read.ends_run();
  if (t.last_failed) t.tally.failure_flag = 1;
  // The output cannot be defined from this set: nothing will be joined.
  if (read.ends_run()) return no_output(t);
  // Until an input has defined the output, the next one that reads does: a
  // damaged first tile must not leave the others nothing to join into.
  if (st.shape.known) t.facts.append_mode = 1;
  return outcome::ok();
}

// The group is complete: the block's records go to the sink. Goes on, or
// ends the run (an estimating run ends here).
outcome flush_point(input_walk& t) {
  if (const outcome o = interrupted(t); o.ends_run()) return o;
  join_state& st = t.st;
  set_facts& f = t.facts;
  f.flushed = true;
  if (t.checking) {
    t.group = 0;
    return outcome::ok();
  }
  if (st.settings.mem_dry_run) {
    // A join that no input can make has no estimate either.
    if (!st.shape.known) return no_output(t);
    print_estimated_mem_footprint(st.mem, t.verbosity);
    // The estimate is all this run gives: a reader that cannot take it has none.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      std::fprintf(stderr, msg::estimate_not_written);
      return outcome::end(STATUS_FAILURE);
    }
    return outcome::end(STATUS_OK);
  }
  if (t.verbosity == 2) std::printf(msg::write_previous_files, t.group);
  // 64-bit bounds: the block's end may lie beyond the int range near its top.
  // A set without records still has its variables without records to write,
  // which go out with record 0.
  const long long records = f.record_count > 0 ? f.record_count : 1;
  for (long long r = static_cast<long long>(t.block) * f.blocking_factor;
       r < records && r < (t.block + 1LL) * f.blocking_factor; ++r) {
    if (const outcome o = interrupted(t); o.ends_run()) return o;
    t.tally.flush_failures += flush_decomp(st, static_cast<int>(r), f.blocking_factor).failures;
  }
  t.group = 0;
  t.group_accepted = 0;
  return outcome::ok();
}

// A missing input ends the run unless -f.
outcome missing_input(input_walk& t, const std::string& name) {
  if (t.checking) return outcome::ok();  // the walk itself reports it
  const run_settings& s = t.st.settings;
  if (!s.force) {
    std::printf(msg::missing_input, name.c_str());
    discard_output(t.st.sink.out);
    return outcome::end(STATUS_MISSING_INPUT);
  }
  t.tally.failure_flag = 1;
  return outcome::ok();
}

// Forms the name of number n into in_name, fixing the width with the first
// number that exists in four or six digits. False: n is passed over, as are
// the numbers before that first one in every later block, which would
// otherwise count as missing there.
bool locate_numbered(input_walk& t, long long n) {
  const std::string& out_name = t.st.settings.out_name;
  set_facts& f = t.facts;
  if (f.width == 0) {
    if (name_exists(numbered_input(out_name, 4, n)))
      f.width = 4;
    else if (name_exists(numbered_input(out_name, 6, n)))
      f.width = 6;
    else
      return false;
    f.first_found = n;
  }
  if (n < f.first_found) return false;
  t.in_name = numbered_input(out_name, f.width, n);
  return true;
}

// The steps of a located number in both numbered walks: a missing input,
// the progress line (`to_go` files left, or "n" while the count is
// `unknown`) and the read.
outcome read_numbered(input_walk& t, int to_go, bool unknown) {
  if (!name_exists(t.in_name)) {
    if (const outcome o = missing_input(t, t.in_name); o.ends_run()) return o;
  }
  if (t.verbosity >= 1) {
    if (unknown)
      std::printf(msg::unknown_files_to_go);
    else
      std::printf(msg::files_to_go, to_go);
    std::printf(msg::processing_input, t.in_name.c_str());
  }
  return read_input(t, t.in_name);
}

outcome walk_listed(input_walk& t) {
  const std::vector<std::string>& names = t.st.settings.in_names;
  const int n = static_cast<int>(names.size());
  for (int i = 0; i < n; ++i) {
    const std::string& name = names[i];
    if (t.verbosity >= 1) {
      if (n - i == 1)
        std::printf(msg::one_file_to_go);
      else
        std::printf(msg::files_to_go, n - i);
      std::printf(msg::processing_input, name.c_str());
    }
    if (!name_exists(name)) {
      if (const outcome o = missing_input(t, name); o.ends_run()) return o;
    }
    if (const outcome o = read_input(t, name); o.ends_run()) return o;
    if (t.group == t.facts.files_in_set || i == n - 1) {
      if (const outcome o = flush_point(t); o.ends_run()) return o;
    }
  }
  return outcome::ok();
}

outcome walk_numbered_set(input_walk& t) {
  const run_settings& s = t.st.settings;
  set_facts& f = t.facts;
  long long& set_end = f.set_end;
  const long long start = s.start_number;
  for (long long n = start; n < set_end; ++n) {
    if (!locate_numbered(t, n)) continue;
    if (const outcome o =
            read_numbered(t, static_cast<int>(set_end - n), t.block == 0 && n == start);
        o.ends_run())
      return o;
    // The first input that tells the set's size sets it; past an unreadable
    // first number the walk looks for the next one.
    if (!f.set_size_known) {
      if (f.files_in_set > 0) {
        set_end = start + f.files_in_set;
        f.set_size_known = true;
      } else if (n + 1 == set_end) {
        // Reading an accepted input's records may fail, which would have
        // sent the walk further.
        if (t.st.reading.input_accepted) t.steered_by_reads = true;
        if (t.last_failed && name_exists(numbered_input(s.out_name, f.width, n + 1)))
          set_end = n + 2;
      }
    }
    if (t.group == f.files_in_set || n == set_end - 1) {
      if (const outcome o = flush_point(t); o.ends_run()) return o;
    }
  }
  return outcome::ok();
}

outcome walk_numbered_range(input_walk& t) {
  const run_settings& s = t.st.settings;
  set_facts& f = t.facts;
  for (long long n = s.start_number; n <= s.end_number; ++n) {
    if (!locate_numbered(t, n)) continue;
    if (const outcome o = read_numbered(t, f.last_group - t.group, t.block == 0); o.ends_run())
      return o;
    if (t.group == f.files_in_set || n == s.end_number) {
      f.last_group = t.group;
      if (const outcome o = flush_point(t); o.ends_run()) return o;
      break;  // each block reads the range only up to its first flush point
    }
  }
  return outcome::ok();
}

// One pass over the inputs of the walk's kind.
outcome walk_inputs(input_walk& t) {
  switch (t.mode) {
    case walk_mode::listed:
      return walk_listed(t);
    case walk_mode::numbered_set:
      return walk_numbered_set(t);
    case walk_mode::numbered_range:
      return walk_numbered_range(t);
  }
  return outcome::ok();
}

walk_mode mode_of(const run_settings& s) {
  return !s.in_names.empty() ? walk_mode::listed
         : s.end_number < 0  ? walk_mode::numbered_set
                             : walk_mode::numbered_range;
}

// With -a, before anything is written: compares every tile's records with
// the output's, walking the inputs as the first block does (a tile of other
// records found half way would leave the output changed). Goes on when all
// agree, else ends the run.
outcome check_appended_records(join_state& st) {
  walk_tally unused;
  input_walk t = begin_walk(st, unused);
  t.verbosity = 0;
  t.facts.append_mode = 1;
  t.checking = true;
  return walk_inputs(t);
}

}  // namespace

input_walk begin_walk(join_state& st, walk_tally& tally) {
  const run_settings& s = st.settings;
  input_walk t{.st = st, .tally = tally, .mode = mode_of(s), .facts = {}, .verbosity = s.verbosity};
  t.facts.append_mode = s.append_mode;
  t.facts.blocking_factor = s.blocking_factor;
  t.facts.set_end = s.start_number + 1LL;
  return t;
}

outcome walk_block(input_walk& t, int block) {
  const run_settings& s = t.st.settings;
  t.block = block;
  if (t.verbosity >= 1) std::printf(msg::block_number, t.block);
  t.st.progress.begin_block(block, known_blocks(t), files_of_block(t));
  coverage_begin_block(t.st.coverage);
  t.group = 0;
  t.group_accepted = 0;
  if (const outcome o = walk_inputs(t); o.ends_run()) return o;
  if (t.mode == walk_mode::numbered_set && t.facts.width == 0) {
    // Not one file of the set exists: say what was looked for.
    std::fprintf(stderr, msg::no_first_input, numbered_input(s.out_name, 4, s.start_number).c_str(),
                 numbered_input(s.out_name, 6, s.start_number).c_str());
    discard_output(t.st.sink.out);
    return outcome::end(STATUS_FAILURE);
  }
  if (t.mode == walk_mode::numbered_range && !t.facts.flushed) {
    std::fprintf(stderr, msg::empty_range);
    discard_output(t.st.sink.out);
    return outcome::end(STATUS_FAILURE);
  }
  return outcome::ok();
}

outcome end_walk(input_walk& t) {
  join_state& st = t.st;
  const output_file& out = st.sink.out;
  if (out.created && !st.shape.known) return no_output(t);
  // After a failed input the output is known to be incomplete; what the
  // inputs covered is worth telling only of a run that read them all.
  if (!t.tally.failure_flag) {
    // -m fills only the holes of variables that have a value for them.
    const std::uint8_t* hole_value =
        st.settings.use_missing && out.record ? out.record->var_has_missing : nullptr;
    st.input_warnings += report_coverage(st.coverage, st.shape, t.facts.record_count, hole_value,
                                         st.settings.verbosity);
  }
  t.tally.input_warnings = st.input_warnings;
  return outcome::ok();
}

std::string numbered_input(const std::string& base, int width, long long n) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%0*lld", width, n);
  return base + "." + digits;
}

outcome prepare_for_writing(join_state& st, outcome opened) {
  outcome checked = opened;
  if (!opened.ends_run() && st.shape.existing && !st.settings.mem_dry_run) {
    // Until every tile's records agree with the output's, nothing is written.
    st.sink.out.unchanged = true;
    checked = check_appended_records(st);
    if (!checked.ends_run()) st.sink.out.unchanged = false;
  }
  return st.sink.start_writing(st, checked);
}

outcome every_block::walk_round(input_walk& w, int round) {
  return walk_block(w, round);
}

outcome every_block::end_round(input_walk& w, int, outcome walked) {
  if (walked.ends_run()) return walked;
  const run_settings& s = w.st.settings;
  w.tally.flush_failures += w.st.sink.end_block(w.st).failures;
  if (s.verbosity >= 1 && s.print_mem_usage) std::printf(msg::freeing_block);
  release_assembly_buffers(w.st);
  return outcome::ok();
}

outcome join_blocks(input_walk& w, block_plan& plan) {
  for (int round = 0; static_cast<long long>(round) * plan.blocks_per_round() < w.facts.block_count;
       ++round) {
    if (const outcome o = plan.end_round(w, round, plan.walk_round(w, round)); o.ends_run())
      return o;
  }
  return outcome::ok();
}
