#include "parallel/parallel_join.h"

#include <netcdf.h>
#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/exit_status.h"
#include "common/interruption.h"
#include "common/messages.h"
#include "common/settings.h"
#include "join/block_loop.h"
#include "join/join_state.h"
#include "parallel/collective_sink.h"
#include "parallel/processes.h"
#include "parallel/rank_output.h"
#include "sink/output_file.h"
#include "transfer/assembly_buffer.h"
#include "transfer/coverage.h"
#include "transfer/slot_table.h"

namespace {

// A signal that reached any process ends the run of all of them at the same
// step: the status of an interrupted run, or -1.
int interrupted_anywhere(const processes& p) {
  const int signal = max_of(p, interruption());
  return signal != 0 ? interrupted_status(signal) : -1;
}

// What a process brings to the agreement at the end of a step: its status,
// or that of an interrupted run once a signal reached it.
int step_status(int status) {
  return status == -1 && interruption() != 0 ? interrupted_status(interruption()) : status;
}

// Process 0 takes the first overlap with different values that each process
// noted in its blocks, in the order of the blocks.
void gather_conflicts(const processes& p, coverage_record& coverage, int var_count) {
  const std::vector<int> mine = coverage_conflicts(coverage, var_count);
  std::vector<int> all(p.rank == 0 ? mine.size() * static_cast<std::size_t>(p.size) : 0);
  MPI_Gather(mine.data(), static_cast<int>(mine.size()), MPI_INT, all.data(),
             static_cast<int>(mine.size()), MPI_INT, 0, p.comm);
  if (p.rank != 0) return;
  for (int j = 1; j < p.size; ++j)
    for (int v = 0; v < var_count; ++v) {
      const std::size_t at =
          mine.size() * static_cast<std::size_t>(j) + 2 * static_cast<std::size_t>(v);
      if (all[at] != -1) take_coverage_conflict(coverage, v, all[at], all[at + 1]);
    }
}

// The inputs block 0 may look for, in the order it looks: the listed ones,
// or the numbered ones in both widths, from the first number up to the first
// that no process finds (or the end of the range).
std::vector<std::string> inputs_to_look_for(const processes& p, const run_settings& s) {
  if (!s.in_names.empty()) return s.in_names;
  const auto found = [&](long long n) {
    return name_exists(numbered_input(s.out_name, 4, n)) ||
           name_exists(numbered_input(s.out_name, 6, n));
  };
  const auto in_range = [&](long long n) { return s.end_number < 0 || n <= s.end_number; };
  long long last = s.start_number;
  while (in_range(last) && found(last)) ++last;
  MPI_Allreduce(MPI_IN_PLACE, &last, 1, MPI_LONG_LONG, MPI_MAX, p.comm);
  std::vector<std::string> names;
  for (long long n = s.start_number; n <= last && in_range(n); ++n)
    for (const int width : {4, 6}) names.push_back(numbered_input(s.out_name, width, n));
  return names;
}

// What the processes find of block 0's inputs, where they differ.
struct input_views {
  int lacking = -1;        // the first process that lacks the first input some find
  std::string differing;   // else an input they find at different sizes
  long long smallest = 0;  // its sizes
  long long largest = 0;
};

// With inputs staged on each node, a tile may exist for some processes and
// not for others, or be cut off for some (a copy that did not finish):
// their walks of block 0 would part, some defining the output with the
// others, or closing it, while the others have ended.
input_views compare_input_views(const processes& p, const run_settings& s) {
  const std::vector<std::string> names = inputs_to_look_for(p, s);
  const int count = static_cast<int>(names.size());
  // -1 for an input this process does not find, else its size.
  std::vector<long long> here(names.size(), -1), smallest, largest;
  for (std::size_t i = 0; i < names.size(); ++i) {
    struct stat st;
    if (stat(names[i].c_str(), &st) == 0) here[i] = st.st_size;
  }
  smallest = largest = here;
  MPI_Allreduce(MPI_IN_PLACE, smallest.data(), count, MPI_LONG_LONG, MPI_MIN, p.comm);
  MPI_Allreduce(MPI_IN_PLACE, largest.data(), count, MPI_LONG_LONG, MPI_MAX, p.comm);
  input_views views;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (smallest[i] == largest[i]) continue;
    if (smallest[i] == -1) {
      int lacking = here[i] != -1 ? p.size : p.rank;
      MPI_Allreduce(MPI_IN_PLACE, &lacking, 1, MPI_INT, MPI_MIN, p.comm);
      views.lacking = lacking;
    } else {
      views = {-1, names[i], smallest[i], largest[i]};
    }
    return views;
  }
  return views;
}

// Where the processes find different inputs, process `view` makes the run
// alone, as tilestitch would in its place (which ends at the first missing
// input unless -f), and the others wait for its status.
run_end run_in_view_of(const processes& p, int view, int argc, const char* const* argv) {
  drop_captured();
  run_end end;
  // Its progress would reach the user only with its other words, at the end.
  if (p.rank == view) end = run_tilestitch(argc, argv, -1);
  print_gathered(p.comm, -1);
  int ended[] = {end.status, end.skip_exit_cleanup ? 1 : 0};
  MPI_Bcast(ended, 2, MPI_INT, view, p.comm);
  return {ended[0], p.rank == view && ended[1] != 0};
}

// The estimate reads one record of the first inputs and writes nothing:
// process 0 makes it as tilestitch does, which is what each process holds.
int estimate(const processes& p, const run_settings& s) {
  int status = STATUS_OK;
  if (p.rank == 0) status = run_serial_join(s, -1).status;
  return from_first(p, status);
}

// Where a failed transfer could tell the walk of a numbered set to look
// further, only the process that walked a block knows where the next block
// starts: the others go on from where its walk ended, taking what it learnt
// of the set whole.
void share_facts(const processes& p, input_walk& w, int root) {
  MPI_Bcast(&w.facts, sizeof w.facts, MPI_BYTE, root, p.comm);
}

// Process 0's progress line counts the bytes of every process as of the
// last round's end.
void share_progress(const processes& p, progress_line& line) {
  long long mine[2] = {line.read_bytes(), line.written_bytes()};
  if (p.rank == 0) mine[0] = mine[1] = 0;
  long long others[2] = {0, 0};
  MPI_Reduce(mine, others, 2, MPI_LONG_LONG, MPI_SUM, 0, p.comm);
  if (p.rank == 0) line.set_others(others[0], others[1]);
}

// The rounds of a parallel join. Block 0 defines the output and settles the
// records, the blocking and what is known of every tile: every process reads
// it, process 0 joins it. Then process j walks block round * N + j of each
// round, and the processes write the round's records together.
class rounds : public block_plan {
 public:
  rounds(const processes& procs, collective_sink& to) : p(procs), sink(to) {}

  int blocks_per_round() const override { return p.size; }
  outcome walk_round(input_walk& w, int round) override;
  outcome end_round(input_walk& w, int round, outcome walked) override;

  // A walk that ends the run removes the output it created, but the other
  // processes may still be inside the library with it, which may open it
  // again by name: no walk removes it, process 0 does once all have stopped.
  void hold_removal() {
    created = sink.out.created;
    sink.out.created = false;
  }
  int end_walks(int ender, int end_status);

 private:
  const processes p;
  collective_sink& sink;
  bool created = false;
  bool in_turn = false;
  bool agreed_end = false;  // the processes agreed already that the run ends
};

int rounds::end_walks(int ender, int end_status) {
  sink.out.created = created && p.rank == 0;
  if (ender != -1) {
    const int signal = signal_of_status(end_status);
    if (signal == 0) discard_output(sink.out);
    print_gathered(p.comm, ender);
    if (signal != 0 && p.rank == 0) end_interrupted(sink.out, signal);
  }
  return end_status;
}

outcome rounds::walk_round(input_walk& w, int round) {
  outcome walked;
  if (round == 0) {
    // Block 0 defines the output, with every process taking part in each
    // definition: none leaves its walk for a signal; the step after it does.
    w.transfer_records = p.rank == 0;
    w.interruptible = false;
    walked = walk_block(w, 0);
    w.interruptible = true;
    w.transfer_records = true;
    if (p.rank != 0) drop_captured();
    // What the headers of block 0 told every process alike, the others need
    // not wait for: they join their blocks of the first round while process
    // 0 transfers block 0's records, and block 0's status is gathered with
    // the round's, where process 0 comes first. Where the reads can steer
    // the walk (decided by the headers, so alike everywhere), the blocks are
    // walked in turn instead, each from where the one before it ended.
    in_turn = w.steered_by_reads;
    if (in_turn) {
      int end_status = -1;
      const int ender = first_to_end(p, step_status(walked.status), end_status);
      if (ender != -1) {
        agreed_end = true;
        return outcome::end(end_walks(ender, end_status));
      }
      share_facts(p, w, 0);
    }
    sink.round.blocking_factor = w.facts.blocking_factor;
    sink.round.block_count = w.facts.block_count;
    sink.round.records = w.facts.record_count > 0 ? w.facts.record_count : 1;
    sink.round.netcdf4 = sink.out.netcdf4;
  }
  sink.round.round = round;
  const long long block = static_cast<long long>(round) * p.size + p.rank;
  if (w.st.shape.existing && round > 0) sink.set_access(w.st, false);
  if (!in_turn) {
    if (!walked.ends_run() && block < sink.round.block_count && block != 0)
      walked = walk_block(w, static_cast<int>(block));
    return walked;
  }
  for (int j = 0; j < p.size; ++j) {
    const long long b = static_cast<long long>(round) * p.size + j;
    if (b == 0) continue;
    if (b >= sink.round.block_count) break;
    if (p.rank == j && !walked.ends_run()) walked = walk_block(w, static_cast<int>(b));
    share_facts(p, w, j);
  }
  return walked;
}

outcome rounds::end_round(input_walk& w, int round, outcome walked) {
  if (agreed_end) return walked;
  join_state& st = w.st;
  int end_status = -1;
  const int ender = first_to_end(p, step_status(walked.status), end_status);
  if (ender != -1) return outcome::end(end_walks(ender, end_status));
  if (st.shape.known && st.shape.existing && sink.round.netcdf4 && round == 0) {
    if (const outcome o = sink.make_room_for_added_records(st, w.facts.record_count);
        o.ends_run()) {
      print_gathered(p.comm, -1);
      return o;
    }
  }
  w.tally.flush_failures += sink.end_block(st).failures;
  const long long block = static_cast<long long>(round) * p.size + p.rank;
  if (block < sink.round.block_count && st.settings.verbosity >= 1 && st.settings.print_mem_usage)
    std::printf(msg::freeing_block);
  release_assembly_buffers(st);
  drop_held_values(sink.held);
  gather_conflicts(p, st.coverage, sink.out.record->var_count);
  share_progress(p, st.progress);
  print_gathered(p.comm, -1);
  return outcome::ok();
}

// The progress line of process 0 is kept clear of what it prints, while
// the line lasts.
struct shown_progress {
  shown_progress(progress_line& line, bool out_with_err) {
    if (line.shown()) keep_line_clear(&line, out_with_err);
  }
  shown_progress(const shown_progress&) = delete;
  shown_progress& operator=(const shown_progress&) = delete;
  ~shown_progress() { keep_line_clear(nullptr, false); }
};

}  // namespace

run_end run_parallel_join(int argc, const char* const* argv, MPI_Comm comm) {
  processes p{comm};
  MPI_Comm_rank(comm, &p.rank);
  MPI_Comm_size(comm, &p.size);

  // The command line is the whole configuration, the same in every process.
  run_settings settings;
  if (const outcome parsed = parse_command_line(argc, argv, settings); parsed.ends_run())
    return {parsed.status};
  adjust_for_estimating_run(settings);
  keep_chunk_buffers_in_heap(settings.storage);
  if (settings.mem_dry_run) return {estimate(p, settings)};
  const input_views views = compare_input_views(p, settings);
  if (views.lacking != -1) return run_in_view_of(p, views.lacking, argc, argv);
  if (!views.differing.empty()) {
    // No process can tell which copy is the tile: nothing is joined.
    if (p.rank == 0)
      std::fprintf(stderr, msg::input_sizes_differ, views.differing.c_str(), views.smallest,
                   views.largest);
    return {STATUS_FAILURE};
  }

  // Process 0 alone shows the progress of its blocks, which walk in step
  // with everyone's, on a terminal that outlasts the line.
  std::optional<progress_terminal> terminal;
  if (p.rank == 0) terminal.emplace();
  collective_sink sink(p);
  join_state st(settings, sink);
  if (terminal) st.progress.start(settings.progress, settings.verbosity, terminal->target);
  const shown_progress shown(st.progress, terminal && terminal->out_with_err);
  const outcome opened = sink.open_output(st);
  // A failed create or open of a new output ends every process alike; with
  // -a the processes agree on what each found.
  if (opened.ends_run() && !settings.append_mode) return {opened.status};
  if (const outcome ready = prepare_for_writing(st, opened); ready.ends_run()) {
    // A signal during -a's checks, which left the output as it was.
    if (const int signal = signal_of_status(ready.status); signal != 0 && p.rank == 0)
      end_interrupted(sink.out, signal);
    return {ready.status};
  }

  walk_tally tally;
  input_walk walk = begin_walk(st, tally);
  rounds plan(p, sink);
  plan.hold_removal();
  if (const outcome o = join_blocks(walk, plan); o.ends_run()) return {o.status};
  // There is always a round (a set has at least one block): block 0's status
  // was gathered in it.
  plan.end_walks(-1, -1);

  // The outcome of all blocks decides what the end of the walk tells; what
  // the tiles covered only process 0 has seen whole.
  tally.failure_flag = max_of(p, tally.failure_flag);
  tally.flush_failures = sum_of(p, tally.flush_failures);
  const outcome ending = end_walk(walk);
  const int ended = from_first(p, ending.status);
  if (p.rank != 0) drop_captured();
  if (ended != -1) return {ended};
  if (const int status = interrupted_anywhere(p); status != -1) {
    if (p.rank == 0) end_interrupted(sink.out, signal_of_status(status));
    return {status};
  }
  tally.input_warnings = from_first(p, tally.input_warnings);

  sink.close(st);
  print_gathered(p.comm, -1);
  // Once mpirun has been told to end the job it ends with status 1, whatever
  // the processes do: inputs removed then, or an old output replaced (-O),
  // would go with a failed run. So a signal that came by now, even after the
  // close, keeps them.
  const bool replacing = !sink.out.replaces.empty();
  const int late = settings.remove_inputs || replacing ? interrupted_anywhere(p) : -1;
  int status = finish_output(sink.out, tally, settings, p.rank == 0 && late == -1);
  if (late != -1 && from_first(p, status) == STATUS_OK) {
    if (p.rank == 0)
      std::fprintf(stderr,
                   replacing ? msg::interrupted_after_new_output : msg::interrupted_after_output,
                   signal_of_status(late), signal_name(signal_of_status(late)));
    status = late;
  }
  status = from_first(p, status);
  // What the finish said comes before the summary that replaces the line.
  print_from_first(p.comm);
  st.progress.finish(status == STATUS_OK, tally.read_inputs.size());
  return {status, sink.out.close_failed};
}
