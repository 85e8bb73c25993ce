#include "tilestitch/block_loop.h"

#include <cstdio>
#include <string>
#include <unordered_set>

#include "common/interruption.h"
#include "common/messages.h"
#include "common/shared_settings.h"
#include "ingest/output_shape.h"
#include "ingest/process_file.h"
#include "memstats/memstats.h"
#include "tilestitch/exit_status.h"
#include "transfer/coverage.h"
#include "transfer/flush_decomp.h"
#include "transfer/slot_table.h"

namespace {

// The output name, a point and `n` padded with zeros to `width` digits.
std::string numbered_name(const std::string& base, int width, long long n) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%0*lld", width, n);
  return base + "." + digits;
}

// At a safe point of the walk: the status a signal that came ends the run
// with, or -1 to go on.
int interrupted(const input_walk& t) {
  return t.interruptible && interruption() != 0 ? interrupted_status(interruption()) : -1;
}

// No input could define the output: an empty file would only block the next
// run. Returns the status the run ends with.
int no_output(input_walk& t) {
  // An estimating run made no output to remove.
  if (mem_dry_run)
    std::fprintf(stderr, msg::nothing_joined);
  else
    std::fprintf(stderr, msg::nothing_joined_removed);
  discard_output(t.s.out_name, t.out);
  return STATUS_FAILURE;
}

// Hands one input to the reader and does the bookkeeping that follows every
// call. Returns -1 to go on, or the status the run ends with.
int read_input(input_walk& t, const std::string& name) {
  if (const int status = interrupted(t); status != -1) return status;
  if (t.checking) {
    ++t.group;
    const appended_records found =
        appended_records_agree(name.c_str(), t.out.file.id, t.files_in_set);
    // An input the join cannot read sends its walk further: this walk follows.
    t.last_failed = found == appended_records::unreadable;
    return found == appended_records::differ ? STATUS_FAILURE : -1;
  }
  const std::uint8_t failures = process_file(
      name.c_str(), t.append_mode, t.out.record.get(), t.s.out_name.c_str(), t.files_in_set,
      t.record_count, t.block_count, t.blocking_factor, t.block, t.group_accepted, t.s.header_pad,
      t.s.verbosity, t.s.use_missing, &t.refused, &t.reference);
  if (t.read_set.insert(name).second) t.outcome.read_inputs.push_back(name);
  ++t.group;
  if (input_accepted) ++t.group_accepted;
  t.last_failed = failures != 0;
  if (failures != 0) t.outcome.failure_flag = 1;
  // The output cannot be defined from this set: nothing will be joined.
  if (run_refused) return no_output(t);
  // Until an input has defined the output, the next one that reads does: a
  // damaged first tile must not leave the others nothing to join into.
  if (join_shape.known) t.append_mode = 1;
  return -1;
}

// The group is complete: write the block's records. Returns -1 to go on, or
// the status an estimating run ends with.
int flush_point(input_walk& t) {
  if (const int status = interrupted(t); status != -1) return status;
  t.flushed = true;
  if (t.checking) {
    t.group = 0;
    return -1;
  }
  if (mem_dry_run) {
    // A join that no input can make has no estimate either.
    if (!join_shape.known) return no_output(t);
    print_estimated_mem_footprint(t.s.verbosity);
    // The estimate is all this run gives: a reader that cannot take it has none.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      std::fprintf(stderr, msg::estimate_not_written);
      return STATUS_FAILURE;
    }
    return STATUS_OK;
  }
  if (t.s.verbosity == 2) std::printf(msg::write_previous_files, t.group);
  // 64-bit bounds: the block's end may lie beyond the int range near its top.
  // A set without records still has its variables without records to write,
  // which go out with record 0.
  const long long records = t.record_count > 0 ? t.record_count : 1;
  for (long long r = static_cast<long long>(t.block) * t.blocking_factor;
       r < records && r < (t.block + 1LL) * t.blocking_factor; ++r) {
    if (const int status = interrupted(t); status != -1) return status;
    t.outcome.flush_failures += flush_decomp(*t.out.record, static_cast<int>(r), t.blocking_factor,
                                             t.s.verbosity, !t.defer_writes);
  }
  t.group = 0;
  t.group_accepted = 0;
  return -1;
}

// A missing input ends the run unless -f; returns -1 to go on.
int missing_input(input_walk& t, const std::string& name) {
  if (t.checking) return -1;  // the walk itself reports it
  if (!t.s.force) {
    std::printf(msg::missing_input, name.c_str());
    discard_output(t.s.out_name, t.out);
    return STATUS_MISSING_INPUT;
  }
  t.outcome.failure_flag = 1;
  return -1;
}

// Forms the name of number n into in_name, fixing the width with the first
// number that exists in four or six digits. False: n is passed over, as are
// the numbers before that first one in every later block, which would
// otherwise count as missing there.
bool locate_numbered(input_walk& t, long long n) {
  if (t.width == 0) {
    if (name_exists(numbered_name(t.s.out_name, 4, n)))
      t.width = 4;
    else if (name_exists(numbered_name(t.s.out_name, 6, n)))
      t.width = 6;
    else
      return false;
    t.first_found = n;
  }
  if (n < t.first_found) return false;
  t.in_name = numbered_name(t.s.out_name, t.width, n);
  return true;
}

// What read_numbered returns for a number that is passed over.
constexpr int PASSED_OVER = -2;

// The steps of number n in both numbered walks: its name, a missing input,
// the progress line (`to_go` files left, or "n" while the count is `unknown`)
// and the read. Returns PASSED_OVER, -1 when the input was read and the walk
// goes on, or the status the run ends with.
int read_numbered(input_walk& t, long long n, int to_go, bool unknown) {
  if (!locate_numbered(t, n)) return PASSED_OVER;
  if (!name_exists(t.in_name)) {
    const int status = missing_input(t, t.in_name);
    if (status != -1) return status;
  }
  if (t.s.verbosity >= 1) {
    if (unknown)
      std::printf(msg::unknown_files_to_go);
    else
      std::printf(msg::files_to_go, to_go);
    std::printf(msg::processing_input, t.in_name.c_str());
  }
  return read_input(t, t.in_name);
}

int walk_listed(input_walk& t) {
  const std::vector<std::string>& names = t.s.in_names;
  const int n = static_cast<int>(names.size());
  for (int i = 0; i < n; ++i) {
    const std::string& name = names[i];
    if (t.s.verbosity >= 1) {
      if (n - i == 1)
        std::printf(msg::one_file_to_go);
      else
        std::printf(msg::files_to_go, n - i);
      std::printf(msg::processing_input, name.c_str());
    }
    if (!name_exists(name)) {
      const int status = missing_input(t, name);
      if (status != -1) return status;
    }
    if (const int status = read_input(t, name); status != -1) return status;
    if (t.group == t.files_in_set || i == n - 1) {
      const int status = flush_point(t);
      if (status != -1) return status;
    }
  }
  return -1;
}

int walk_numbered_set(input_walk& t) {
  long long& set_end = t.set_end;
  bool& set_size_known = t.set_size_known;
  const long long start = t.s.start_number;
  for (long long n = start; n < set_end; ++n) {
    const int step = read_numbered(t, n, static_cast<int>(set_end - n), t.block == 0 && n == start);
    if (step == PASSED_OVER) continue;
    if (step != -1) return step;
    // The first input that tells the set's size sets it; past an unreadable
    // first number the walk looks for the next one.
    if (!set_size_known) {
      if (t.files_in_set > 0) {
        set_end = start + t.files_in_set;
        set_size_known = true;
      } else if (n + 1 == set_end) {
        // Reading an accepted input's records may fail, which would have
        // sent the walk further.
        if (input_accepted) t.steered_by_reads = true;
        if (t.last_failed && name_exists(numbered_name(t.s.out_name, t.width, n + 1)))
          set_end = n + 2;
      }
    }
    if (t.group == t.files_in_set || n == set_end - 1) {
      const int status = flush_point(t);
      if (status != -1) return status;
    }
  }
  return -1;
}

int walk_numbered_range(input_walk& t) {
  int& last_group = t.last_group;
  for (long long n = t.s.start_number; n <= t.s.end_number; ++n) {
    const int step = read_numbered(t, n, last_group - t.group, t.block == 0);
    if (step == PASSED_OVER) continue;
    if (step != -1) return step;
    if (t.group == t.files_in_set || n == t.s.end_number) {
      last_group = t.group;
      const int status = flush_point(t);
      if (status != -1) return status;
      break;  // each block reads the range only up to its first flush point
    }
  }
  return -1;
}

// One pass over the inputs of the walk's kind.
int walk_inputs(input_walk& t) {
  switch (t.mode) {
    case walk_mode::listed:
      return walk_listed(t);
    case walk_mode::numbered_set:
      return walk_numbered_set(t);
    case walk_mode::numbered_range:
      return walk_numbered_range(t);
  }
  return -1;
}

walk_mode mode_of(const run_settings& s) {
  return !s.in_names.empty() ? walk_mode::listed
         : s.end_number < 0  ? walk_mode::numbered_set
                             : walk_mode::numbered_range;
}

}  // namespace

input_walk begin_walk(run_settings& s, output_file& out, run_outcome& outcome, bool defer_writes) {
  return {.s = s,
          .out = out,
          .outcome = outcome,
          .mode = mode_of(s),
          .append_mode = s.append_mode,
          .blocking_factor = s.blocking_factor,
          .set_end = s.start_number + 1LL,
          .defer_writes = defer_writes};
}

int walk_block(input_walk& t, int block) {
  const run_settings& s = t.s;
  t.block = block;
  if (s.verbosity >= 1) std::printf(msg::block_number, t.block);
  coverage_begin_block();
  t.group = 0;
  t.group_accepted = 0;
  const int status = walk_inputs(t);
  if (status != -1) return status;
  if (t.mode == walk_mode::numbered_set && t.width == 0) {
    // Not one file of the set exists: say what was looked for.
    std::fprintf(stderr, msg::no_first_input, numbered_name(s.out_name, 4, s.start_number).c_str(),
                 numbered_name(s.out_name, 6, s.start_number).c_str());
    discard_output(s.out_name, t.out);
    return STATUS_FAILURE;
  }
  if (t.mode == walk_mode::numbered_range && !t.flushed) {
    std::fprintf(stderr, msg::empty_range);
    discard_output(s.out_name, t.out);
    return STATUS_FAILURE;
  }
  return -1;
}

int end_walk(input_walk& t) {
  if (t.out.created && !join_shape.known) return no_output(t);
  // After a failed input the output is known to be incomplete; what the
  // inputs covered is worth telling only of a run that read them all.
  if (!t.outcome.failure_flag) {
    // -m fills only the holes of variables that have a value for them.
    const std::uint8_t* hole_value =
        t.s.use_missing && t.out.record ? t.out.record->var_has_missing : nullptr;
    input_warnings += report_coverage(t.record_count, hole_value, t.s.verbosity);
  }
  t.outcome.input_warnings = input_warnings;
  return -1;
}

int check_appended_records(const run_settings& s, output_file& out) {
  run_settings quiet = s;
  quiet.verbosity = 0;
  run_outcome unused;
  input_walk t = begin_walk(quiet, out, unused, false);
  t.append_mode = 1;
  t.checking = true;
  return walk_inputs(t);
}

int walk_input_set(run_settings& s, output_file& out, run_outcome& outcome) {
  input_walk t = begin_walk(s, out, outcome, false);
  if (join_shape.existing && !mem_dry_run) {
    // Until every tile's records agree with the output's, nothing is written.
    out.unchanged = true;
    if (const int status = check_appended_records(s, out); status != -1) return status;
    out.unchanged = false;
  }
  for (int block = 0; block < t.block_count; ++block) {
    if (const int status = walk_block(t, block); status != -1) return status;
    if (s.verbosity >= 1 && print_mem_usage) std::printf(msg::freeing_block);
    release_assembly_buffers();
  }
  return end_walk(t);
}
