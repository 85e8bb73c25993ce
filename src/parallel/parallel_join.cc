#include "parallel/parallel_join.h"

#include <netcdf.h>
#include <netcdf_filter.h>
#include <netcdf_par.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "common/interruption.h"
#include "common/messages.h"
#include "common/nc_handle.h"
#include "common/shared_settings.h"
#include "ingest/input_chunks.h"
#include "ingest/output_shape.h"
#include "ingest/process_file.h"
#include "memstats/memstats.h"
#include "parallel/rank_output.h"
#include "tilestitch/block_loop.h"
#include "tilestitch/exit_status.h"
#include "tilestitch/output_file.h"
#include "tilestitch/run.h"
#include "tilestitch/settings.h"
#include "transfer/assembly_buffer.h"
#include "transfer/coverage.h"
#include "transfer/flush_decomp.h"
#include "transfer/slot_table.h"

namespace {

struct processes {
  MPI_Comm comm;
  int rank = 0;
  int size = 1;
};

int max_of(const processes& p, int value) {
  MPI_Allreduce(MPI_IN_PLACE, &value, 1, MPI_INT, MPI_MAX, p.comm);
  return value;
}

int sum_of(const processes& p, int value) {
  MPI_Allreduce(MPI_IN_PLACE, &value, 1, MPI_INT, MPI_SUM, p.comm);
  return value;
}

int from_first(const processes& p, int value) {
  MPI_Bcast(&value, 1, MPI_INT, 0, p.comm);
  return value;
}

// The first process, in rank order, whose step ended the run, or -1.
int first_to_end(const processes& p, int status, int& end_status) {
  std::vector<int> all(static_cast<std::size_t>(p.size));
  MPI_Allgather(&status, 1, MPI_INT, all.data(), 1, MPI_INT, p.comm);
  for (int j = 0; j < p.size; ++j)
    if (all[j] != -1) {
      end_status = all[j];
      return j;
    }
  return -1;
}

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

// Whether a variable of the netCDF-4 file `ncid` passes through a filter
// (compression): the parallel library reads and writes those only with all
// processes taking part in every call.
bool has_filtered_variable(int ncid) {
  int vars = 0;
  if (!is_netcdf4_file(ncid) || nc_inq_nvars(ncid, &vars) != NC_NOERR) return false;
  for (int v = 0; v < vars; ++v)
    if (is_filtered(ncid, v)) return true;
  return false;
}

// What -a checks before anything is written (a compressed output, the
// output's shape, the tiles' records against its own), every process with
// the output opened read-only: a netCDF-4 file opened for writing in
// parallel is rewritten when it is closed, even unchanged, and a refused run
// must leave the output as it was. A compressed output is refused: where the
// tiles leave points uncovered its records are read back by the one process
// that joins them, which the parallel library allows only of all processes
// together. Returns -1 when the run goes on, else its status.
int check_before_appending(const processes& p, const run_settings& s, output_file& out) {
  int id = -1;
  errno = 0;
  const int rc = nc_open(s.out_name.c_str(), NC_NOWRITE, &id);
  int status = -1;
  if (rc != NC_NOERR) {
    std::fprintf(stderr, msg::append_open_failed, nc_status_reason(rc));
    status = STATUS_FAILURE;
  } else {
    out.file.id = id;
    out.record->ncid = id;
    if (has_filtered_variable(id)) {
      std::fprintf(stderr, msg::compressed_append_refused);
      status = STATUS_FAILURE;
    } else if (!read_output_shape(id, s.out_name.c_str())) {
      status = STATUS_FAILURE;
    } else {
      out.unchanged = true;
      status = check_appended_records(s, out);
      if (status == -1) out.unchanged = false;
    }
    out.file.close();
  }
  int end_status = -1;
  first_to_end(p, status, end_status);
  return end_status;
}

// Whether every process opened (or created) the output, `rc` being this
// one's result. A process that has it open while another has not could not
// close it with the others: it ends the run of all.
bool opened_by_all(const processes& p, int rc) {
  if (max_of(p, rc != NC_NOERR ? 1 : 0) == 0) return true;
  if (rc == NC_NOERR) {
    std::fprintf(stderr, msg::opened_by_some_only);
    print_own();
    MPI_Abort(p.comm, STATUS_FAILURE);
  }
  return false;
}

// Opens the output for appending with every process (-a), once it has
// passed the checks, and reads its shape. Returns -1 when the run goes on,
// else the status after the message.
int open_parallel_output(const processes& p, const run_settings& s, output_file& out) {
  if (const int status = check_before_appending(p, s, out); status != -1) {
    out.record.reset();
    return status;
  }
  int id = -1;
  errno = 0;
  const int rc = nc_open_par(s.out_name.c_str(), NC_WRITE, p.comm, MPI_INFO_NULL, &id);
  const char* reason = nc_status_reason(rc);
  if (!opened_by_all(p, rc)) {
    std::fprintf(stderr, msg::append_open_failed, reason);
    out.record.reset();
    return STATUS_FAILURE;
  }
  out.file.id = id;
  out.record->ncid = id;
  if (max_of(p, read_output_shape(id, s.out_name.c_str()) ? 0 : 1) == 0) return -1;
  out.file.close();
  out.record.reset();
  return STATUS_FAILURE;
}

// Creates the output with every process, in define mode without fill
// values, or opens it for appending. Returns -1 when the run goes on, else
// the status after the message.
int create_parallel_output(const processes& p, const run_settings& s, output_file& out) {
  ncopts = 0;
  out.record = allocate_file_desc(true);
  if (max_of(p, out.record ? 0 : 1) != 0) {
    std::fprintf(stderr, msg::no_memory);
    out.record.reset();
    return STATUS_FAILURE;
  }
  if (s.append_mode) return open_parallel_output(p, s, out);
  // One process looks: the others may find the file it has just created.
  if (from_first(p, p.rank == 0 && name_exists(s.out_name) ? 1 : 0) != 0) {
    std::fprintf(stderr, msg::output_exists);
    out.record.reset();
    return STATUS_FAILURE;
  }
  int id = -1;
  // What errno says after a failure is this create's.
  errno = 0;
  const int rc = nc_create_par(s.out_name.c_str(), s.create_mode, p.comm, MPI_INFO_NULL, &id);
  const char* reason = nc_status_reason(rc);
  if (!opened_by_all(p, rc)) {
    // As in tilestitch: a file the create left is this run's.
    if (p.rank == 0 && rc != NC_EEXIST && name_exists(s.out_name)) unlink(s.out_name.c_str());
    std::fprintf(stderr, msg::create_failed, reason);
    out.record.reset();
    return STATUS_FAILURE;
  }
  out.file.id = id;
  out.record->ncid = id;
  ncsetfill(id, NC_NOFILL);
  out.created = true;
  return -1;
}

// The blocks of one round: process j walks block round * N + j.
struct round_plan {
  int round = 0;
  int blocking_factor = 1;
  int block_count = 1;
  int records = 1;       // records written: those of the set, or record 0 of a set without any
  bool netcdf4 = false;  // the output is a netCDF-4 file
};

// After a failed write into a netCDF-4 output the parallel HDF5 library may
// leave its processes in different calls that each wait for the others, so
// the run cannot go on, nor close the file: it ends with the last words the
// serial tool would print, and status 1. Every process whose write failed
// comes here with `what` (its error line, empty where its count was 0) and
// tells the others, which may still be inside the library: after a while the
// first of those that failed, one with an error line before any without,
// prints its lines and ends the run of all; the others wait for that end.
[[noreturn]] void end_after_failed_write(const processes& p, const std::string& what) {
  constexpr int failed_tag = 20011;
  const int mine = what.empty() ? p.size + p.rank : p.rank;
  std::vector<MPI_Request> told(static_cast<std::size_t>(p.size), MPI_REQUEST_NULL);
  for (int j = 0; j < p.size; ++j)
    if (j != p.rank) MPI_Isend(&mine, 1, MPI_INT, j, failed_tag, p.comm, &told[j]);
  bool first = true;
  for (int waits = 0; waits < 200;) {
    int arrived = 0;
    MPI_Status from;
    MPI_Iprobe(MPI_ANY_SOURCE, failed_tag, p.comm, &arrived, &from);
    if (!arrived) {
      usleep(10000);
      ++waits;
      continue;
    }
    int theirs = 0;
    MPI_Recv(&theirs, 1, MPI_INT, from.MPI_SOURCE, failed_tag, p.comm, MPI_STATUS_IGNORE);
    if (theirs < mine) first = false;
  }
  if (first) {
    std::fprintf(stderr, "%s%s", what.c_str(), msg::output_incomplete);
    print_own();
    MPI_Abort(p.comm, STATUS_FAILURE);
    std::_Exit(STATUS_FAILURE);
  }
  for (;;) pause();
}

// What the room check found: the bytes the output's file system has free
// (-1: it cannot tell) and those a step needs.
struct room {
  long long free = -1;
  long long needed = 0;
};

// When all processes found that the output cannot take what comes, process
// 0 tells it (after what the others had to tell), then they end.
[[noreturn]] void end_for_want_of_room(const processes& p, const std::string& out_name,
                                       const room& r) {
  char what[512 + FILENAME_MAX];
  std::snprintf(what, sizeof what, msg::no_room, out_name.c_str(), r.free, r.needed);
  print_gathered(p.comm, -1);
  if (p.rank == 0) {
    std::fprintf(stderr, "%s%s", what, msg::output_incomplete);
    print_own();
  }
  MPI_Barrier(p.comm);
  MPI_Abort(p.comm, STATUS_FAILURE);
  std::_Exit(STATUS_FAILURE);
}

// The record that process `j` writes at position q of its block in this
// round, or -1.
long record_of(const processes& p, const round_plan& r, int j, int q) {
  const long long block = static_cast<long long>(r.round) * p.size + j;
  if (block >= r.block_count) return -1;
  const long long record = block * r.blocking_factor + q;
  return record < r.records ? static_cast<long>(record) : -1;
}

// Whether any process writes a record at position q of this round, and
// whether one of them is record 0, where the variables without records go.
bool any_record(const processes& p, const round_plan& r, int q, bool& has_first) {
  bool any = false;
  has_first = false;
  for (int j = 0; j < p.size; ++j) {
    const long record = record_of(p, r, j, q);
    any = any || record >= 0;
    has_first = has_first || record == 0;
  }
  return any;
}

// The parallel HDF5 library cannot take a write that fails on some
// processes only (see end_after_failed_write), which is what a full file
// system does. So a netCDF-4 output is only given bytes where its file
// system has room for them, and for this much of the library's own.
constexpr long long LIBRARY_MARGIN = 1LL << 20;

// The room for `bytes` more of the output (the sum over the processes) and
// the margin, on its file system.
room room_for(const processes& p, const std::string& out_name, long long bytes) {
  MPI_Allreduce(MPI_IN_PLACE, &bytes, 1, MPI_LONG_LONG, MPI_SUM, p.comm);
  room r{.needed = bytes + LIBRARY_MARGIN};
  if (p.rank == 0) {
    const std::filesystem::path dir = std::filesystem::path(out_name).parent_path();
    struct statvfs st;
    if (statvfs(dir.empty() ? "." : dir.c_str(), &st) == 0)
      r.free = static_cast<long long>(st.f_bavail) * static_cast<long long>(st.f_frsize);
  }
  MPI_Bcast(&r.free, 1, MPI_LONG_LONG, 0, p.comm);
  return r;
}

// Whether the room suffices; when the file system cannot tell, it does.
bool enough(const room& r) {
  return r.free < 0 || r.free >= r.needed;
}

// Bytes of one record of output variable v (all of it, without records).
long long record_bytes(const file_desc& out, int v) {
  long long bytes = nctypelen(out.var_type[v]);
  for (int i = 0; i < out.var_rank[v]; ++i)
    if (out.var_dims[v][i] != out.rec_dim) bytes *= out.dim_full_size[out.var_dims[v][i]];
  return bytes;
}

bool has_records(const file_desc& out, int v) {
  for (int i = 0; i < out.var_rank[v]; ++i)
    if (out.var_dims[v][i] == out.rec_dim) return true;
  return false;
}

// The bytes this process writes in the round, at most.
long long round_bytes(const processes& p, const file_desc& out, const round_plan& r) {
  long long bytes = 0;
  for (int q = 0; q < r.blocking_factor; ++q) {
    const long record = record_of(p, r, p.rank, q);
    if (record < 0) continue;
    for (int v = 0; v < out.var_count; ++v)
      if (has_records(out, v) || record == 0) bytes += record_bytes(out, v);
  }
  return bytes;
}

// Writes what this process holds of variable v at `record` (none: a count
// of 0) in one call that every process makes. False when the write failed.
bool write_shared(const file_desc& out, int v, long record, const std::byte* values) {
  long start[MAX_VAR_DIMS];
  long count[MAX_VAR_DIMS];
  for (int i = 0; i < out.var_rank[v]; ++i) {
    const int d = out.var_dims[v][i];
    const bool is_record = d == out.rec_dim;
    start[i] = values && is_record ? record : 0;
    count[i] = !values ? 0 : is_record ? 1 : out.dim_full_size[d];
  }
  static const std::byte nothing{};
  return ncvarput(out.ncid, v, start, count, values ? values : &nothing) != -1;
}

// The error line of a failed write of variable v.
std::string write_error(const file_desc& out, int v) {
  return msg::formatted(msg::write_failed, out.var_name[v], nc_reason());
}

// A scalar has no count that could say "nothing": the process that holds
// its value (with record 0, at position q) hands it to the others, and all
// write the same. Returns `cell` filled, or null when no process holds one.
const std::byte* shared_scalar(const processes& p, const round_plan& r, int q, int width,
                               const std::byte* values, std::byte* cell) {
  int root = 0;
  while (root < p.size && record_of(p, r, root, q) != 0) ++root;
  int held = values ? 1 : 0;
  MPI_Bcast(&held, 1, MPI_INT, root, p.comm);
  if (!held) return nullptr;
  if (values) std::memcpy(cell, values, static_cast<std::size_t>(width));
  MPI_Bcast(cell, width, MPI_BYTE, root, p.comm);
  return cell;
}

// Writes the round's records, each process its own: at each position of the
// blocks, the values held (variables not decomposed), then the assembled
// records, variable by variable, each in one call of all processes. As at a
// flush point of tilestitch, a failed write of an assembled variable leaves
// the rest of its record unwritten. Returns the records whose write failed.
int write_round(const processes& p, const file_desc& out, const std::string& out_name,
                const round_plan& r) {
  if (r.netcdf4) {
    if (const room room = room_for(p, out_name, round_bytes(p, out, r)); !enough(room))
      end_for_want_of_room(p, out_name, room);
  }
  int failures = 0;
  for (int q = 0; q < r.blocking_factor; ++q) {
    bool has_first = false;
    if (!any_record(p, r, q, has_first)) continue;
    const long record = record_of(p, r, p.rank, q);
    const int slot = q;  // record mod k: blocks start at multiples of k
    bool failed = false;
    bool assembled_failed = false;
    for (int pass = 0; pass < 2; ++pass) {
      const bool decomposed_pass = pass == 1;
      for (int v = 0; v < out.var_count; ++v) {
        if ((out.var_decomposed[v] != 0) != decomposed_pass) continue;
        // Variables without records are written with record 0 only.
        const bool with_records = has_records(out, v);
        if (!with_records && !has_first) continue;
        const bool mine = record >= 0 && (with_records || record == 0);
        const std::byte* values = nullptr;
        if (mine && !decomposed_pass) values = held_values_of(v, static_cast<int>(record));
        if (mine && decomposed_pass && varbuf && !assembled_failed) {
          values = varbuf->entry(slot, v).get();
          if (values && !fits_output_shape(out, v)) {
            std::fprintf(stderr, msg::assembled_mismatch, out.var_name[v]);
            values = nullptr;
            assembled_failed = failed = true;
          }
        }
        const bool own = values != nullptr;
        std::byte cell[8];
        if (out.var_rank[v] == 0) {
          values = shared_scalar(p, r, q, nctypelen(out.var_type[v]), values, cell);
          if (!values) continue;
        }
        if (!write_shared(out, v, record, values)) {
          // The process that owns the values reports them.
          const std::string what = own ? write_error(out, v) : std::string();
          if (r.netcdf4) end_after_failed_write(p, what);
          std::fputs(what.c_str(), stderr);
          failed = true;
          if (decomposed_pass) assembled_failed = true;
        }
      }
    }
    if (failed) ++failures;
  }
  return failures;
}

// Every process takes part in each write of every variable; between the
// writes, with -a, each process reads the output's records it joins on its
// own. (For a classic or 64-bit offset output the mode is the file's, and
// changing it a step all processes take together.)
void set_access(int ncid, int var_count, int mode) {
  for (int v = 0; v < var_count; ++v) nc_var_par_access(ncid, v, mode);
}

// The variables of the output's shape (none until it is known).
int shape_vars() {
  return static_cast<int>(join_shape.vars.size());
}

// Process 0 takes the first overlap with different values that each process
// noted in its blocks, in the order of the blocks.
void gather_conflicts(const processes& p, int var_count) {
  const std::vector<int> mine = coverage_conflicts(var_count);
  std::vector<int> all(p.rank == 0 ? mine.size() * static_cast<std::size_t>(p.size) : 0);
  MPI_Gather(mine.data(), static_cast<int>(mine.size()), MPI_INT, all.data(),
             static_cast<int>(mine.size()), MPI_INT, 0, p.comm);
  if (p.rank != 0) return;
  for (int j = 1; j < p.size; ++j)
    for (int v = 0; v < var_count; ++v) {
      const std::size_t at =
          mine.size() * static_cast<std::size_t>(j) + 2 * static_cast<std::size_t>(v);
      if (all[at] != -1) take_coverage_conflict(v, all[at], all[at + 1]);
    }
}

// Where a failed transfer could tell the walk of a numbered set to look
// further, only the process that walked a block knows where the next block
// starts: the others go on from where its walk ended.
void follow_walk(const processes& p, input_walk& w, int root) {
  long long state[] = {w.files_in_set, w.record_count, w.block_count, w.blocking_factor,
                       w.width,        w.first_found,  w.set_end,     w.set_size_known,
                       w.last_group,   w.flushed,      w.append_mode};
  MPI_Bcast(state, static_cast<int>(std::size(state)), MPI_LONG_LONG, root, p.comm);
  w.files_in_set = static_cast<int>(state[0]);
  w.record_count = static_cast<int>(state[1]);
  w.block_count = static_cast<int>(state[2]);
  w.blocking_factor = static_cast<int>(state[3]);
  w.width = static_cast<int>(state[4]);
  w.first_found = state[5];
  w.set_end = state[6];
  w.set_size_known = state[7] != 0;
  w.last_group = static_cast<int>(state[8]);
  w.flushed = state[9] != 0;
  w.append_mode = static_cast<std::uint8_t>(state[10]);
}

// "NAME.NNNN": the numbered input `n` of output NAME in `width` digits.
std::string numbered_input(const std::string& out_name, int width, long long n) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%0*lld", width, n);
  return out_name + "." + digits;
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
  if (p.rank == view) {
    reset_run_state();
    end = run_tilestitch(argc, argv);
  }
  print_gathered(p.comm, -1);
  int ended[] = {end.status, end.skip_exit_cleanup ? 1 : 0};
  MPI_Bcast(ended, 2, MPI_INT, view, p.comm);
  return {ended[0], p.rank == view && ended[1] != 0};
}

// The estimate reads one record of the first inputs and writes nothing:
// process 0 makes it as tilestitch does, which is what each process holds.
int estimate(const processes& p, run_settings& s) {
  int status = STATUS_OK;
  if (p.rank == 0) {
    output_file out;
    run_outcome outcome;
    status = open_output(s.out_name, s.append_mode, s.create_mode, out);
    if (status == -1) status = walk_input_set(s, out, outcome);
    if (const int signal = signal_of_status(step_status(status)); signal != 0)
      status = end_interrupted(s.out_name, out, signal);
    if (status == -1) status = finish_output(out, outcome, 0, s.verbosity, s.warnings_fatal);
  }
  return from_first(p, status);
}

// A netCDF-4 output made by a serial program (tilestitch, nccopy) gets its
// chunks on disk as they are first written, which the parallel library
// cannot do: a write of records -a adds failed. Its file closed, process 0
// opens it alone and writes the fill value of each record variable into
// the first record of every chunk that the records from `existing` up to
// `records` lie in; the join writes every one of them afterwards, and the
// rest of a last chunk lies beyond the records. Returns -1, or the status 1
// after the message.
int allocate_added_chunks(const std::string& out_name, long existing, long records) {
  int id = -1;
  int rc = nc_open(out_name.c_str(), NC_WRITE, &id);
  if (rc != NC_NOERR) {
    std::fprintf(stderr, msg::append_open_failed, nc_strerror(rc));
    return STATUS_FAILURE;
  }
  nc_id file(id);
  int vars = 0;
  int rec_dim = -1;
  nc_inq_nvars(id, &vars);
  nc_inq_unlimdim(id, &rec_dim);
  for (int v = 0; v < vars && rec_dim >= 0; ++v) {
    char name[NC_MAX_NAME + 1];
    nc_type type = NC_NAT;
    int rank = 0;
    int dims[NC_MAX_VAR_DIMS];
    if (nc_inq_var(id, v, name, &type, &rank, dims, nullptr) != NC_NOERR) continue;
    const int at = static_cast<int>(std::find(dims, dims + rank, rec_dim) - dims);
    // Only numbers and characters are joined (strings own their memory).
    if (at == rank || type < NC_BYTE || type > NC_UINT64) continue;
    int storage = NC_CONTIGUOUS;
    std::size_t chunks[NC_MAX_VAR_DIMS] = {};
    nc_inq_var_chunking(id, v, &storage, chunks);
    const std::size_t per_chunk = storage == NC_CHUNKED && chunks[at] > 0 ? chunks[at] : 1;
    std::size_t start[NC_MAX_VAR_DIMS] = {};
    std::size_t count[NC_MAX_VAR_DIMS];
    std::size_t values = 1;
    for (int i = 0; i < rank; ++i) {
      count[i] = 1;
      if (i != at) nc_inq_dimlen(id, dims[i], &count[i]);
      values *= count[i];
    }
    if (values == 0) continue;
    unsigned char fill[8] = {};
    int no_fill = 0;
    nc_inq_var_fill(id, v, &no_fill, fill);
    const std::size_t width = static_cast<std::size_t>(nctypelen(type));
    std::vector<unsigned char> record(values * width);
    for (std::size_t i = 0; i < values; ++i) std::memcpy(&record[i * width], fill, width);
    const std::size_t first = (static_cast<std::size_t>(existing) + per_chunk - 1) / per_chunk;
    for (std::size_t r = first * per_chunk; r < static_cast<std::size_t>(records); r += per_chunk) {
      start[at] = r;
      if ((rc = nc_put_vara(id, v, start, count, record.data())) != NC_NOERR) {
        std::fprintf(stderr, msg::write_failed, name, nc_strerror(rc));
        std::fprintf(stderr, msg::output_incomplete);
        return STATUS_FAILURE;
      }
    }
  }
  if ((rc = file.close()) != NC_NOERR) {
    std::fprintf(stderr, msg::close_failed, nc_strerror(rc));
    std::fprintf(stderr, msg::output_incomplete);
    return STATUS_FAILURE;
  }
  return -1;
}

// Before the first writes of records -a adds to a netCDF-4 output: the
// processes close it, process 0 gives it the chunks (above), and they open
// it again. Returns -1 when the run goes on, else its status.
int make_room_for_added_records(const processes& p, const run_settings& s, output_file& out,
                                long records) {
  const long existing = join_shape.existing_records;
  if (records <= existing) return -1;
  int status = -1;
  if (out.file.close() == -1) {
    std::fprintf(stderr, msg::close_failed, nc_reason());
    status = STATUS_FAILURE;
  }
  status = max_of(p, status == -1 ? -1 : STATUS_FAILURE);
  if (status == -1 && p.rank == 0) status = allocate_added_chunks(s.out_name, existing, records);
  if ((status = from_first(p, status)) != -1) return status;
  int id = -1;
  const int rc = nc_open_par(s.out_name.c_str(), NC_WRITE, p.comm, MPI_INFO_NULL, &id);
  if (!opened_by_all(p, rc)) {
    std::fprintf(stderr, msg::append_open_failed, nc_strerror(rc));
    return STATUS_FAILURE;
  }
  out.file.id = id;
  out.record->ncid = id;
  return -1;
}

// Walks the blocks round by round, writing each round's records. Returns -1
// when the run goes on to finish the output, else its status.
int walk_rounds(const processes& p, input_walk& walk, output_file& out) {
  const run_settings& s = walk.s;
  // Block 0 defines the output and settles the records, the blocking and
  // what is known of every tile: every process reads it, process 0 joins it.
  const bool appending = join_shape.existing;
  if (!appending && (s.create_mode & NC_NETCDF4) != 0) {
    if (const room room = room_for(p, s.out_name, s.header_pad); !enough(room))
      end_for_want_of_room(p, s.out_name, room);
  }
  if (appending) set_access(out.file.id, shape_vars(), NC_INDEPENDENT);
  // A walk that ends the run removes the output it created, but the other
  // processes may still be inside the library with it, which may open it
  // again by name: no walk removes it, process 0 does once all have stopped.
  const bool created = out.created;
  out.created = false;
  const auto end_walks = [&](int ender, int end_status) {
    out.created = created && p.rank == 0;
    if (ender != -1) {
      const int signal = signal_of_status(end_status);
      if (signal == 0) discard_output(s.out_name, out);
      print_gathered(p.comm, ender);
      if (signal != 0 && p.rank == 0) end_interrupted(s.out_name, out, signal);
    }
    return end_status;
  };
  // Block 0 defines the output, with every process taking part in each
  // definition: none leaves its walk for a signal; the step after it does.
  transfer_records = p.rank == 0;
  walk.interruptible = false;
  int status = walk_block(walk, 0);
  walk.interruptible = true;
  transfer_records = true;
  if (p.rank != 0) drop_captured();
  int end_status = -1;
  int ender = -1;
  // What the headers of block 0 told every process alike, the others need
  // not wait for: they join their blocks of the first round while process 0
  // transfers block 0's records, and block 0's status is gathered with the
  // round's, where process 0 comes first. Where the reads can steer the walk
  // (decided by the headers, so alike everywhere), the blocks are walked in
  // turn instead, each from where the one before it ended.
  const bool in_turn = walk.steered_by_reads;
  if (in_turn) {
    ender = first_to_end(p, step_status(status), end_status);
    if (ender != -1) return end_walks(ender, end_status);
    follow_walk(p, walk, 0);
  }

  round_plan plan;
  plan.blocking_factor = walk.blocking_factor;
  plan.block_count = walk.block_count;
  plan.records = walk.record_count > 0 ? walk.record_count : 1;
  plan.netcdf4 = is_netcdf4_file(out.file.id);
  for (plan.round = 0; static_cast<long long>(plan.round) * p.size < plan.block_count;
       ++plan.round) {
    const long long block = static_cast<long long>(plan.round) * p.size + p.rank;
    const bool walks = block < plan.block_count;
    if (appending && plan.round > 0) set_access(out.file.id, shape_vars(), NC_INDEPENDENT);
    if (!in_turn) {
      if (status == -1 && walks && block != 0) status = walk_block(walk, static_cast<int>(block));
    } else {
      for (int j = 0; j < p.size; ++j) {
        const long long b = static_cast<long long>(plan.round) * p.size + j;
        if (b == 0) continue;
        if (b >= plan.block_count) break;
        if (p.rank == j && status == -1) status = walk_block(walk, static_cast<int>(b));
        follow_walk(p, walk, j);
      }
    }
    ender = first_to_end(p, step_status(status), end_status);
    if (ender != -1) return end_walks(ender, end_status);
    if (join_shape.known && appending && plan.netcdf4 && plan.round == 0) {
      const int status = make_room_for_added_records(p, s, out, walk.record_count);
      if (status != -1) {
        print_gathered(p.comm, -1);
        return status;
      }
    }
    if (join_shape.known) {
      set_access(out.file.id, shape_vars(), NC_COLLECTIVE);
      walk.outcome.flush_failures += write_round(p, *out.record, s.out_name, plan);
    }
    if (walks && s.verbosity >= 1 && print_mem_usage) std::printf(msg::freeing_block);
    release_assembly_buffers();
    drop_held_values();
    gather_conflicts(p, out.record->var_count);
    print_gathered(p.comm, -1);
  }
  // There is always a round (a set has at least one block): block 0's status
  // was gathered in it.
  return end_walks(-1, -1);
}

// Closes the output with every process and tells whether it failed anywhere.
void close_shared(const processes& p, output_file& out) {
  if (!out.file.is_open()) return;
  const int failed = out.file.close() == -1 ? 1 : 0;
  const char* reason = failed ? nc_reason() : "";
  const int first_failed = max_of(p, failed ? p.size - p.rank : 0);
  if (first_failed == 0) return;
  out.close_failed = true;
  if (p.size - first_failed == p.rank) std::fprintf(stderr, msg::close_failed, reason);
}

}  // namespace

run_end run_parallel_join(int argc, const char* const* argv, MPI_Comm comm) {
  processes p{comm};
  MPI_Comm_rank(comm, &p.rank);
  MPI_Comm_size(comm, &p.size);

  // The command line is the whole configuration, the same in every process.
  run_settings settings;
  if (const int status = parse_command_line(argc, argv, settings); status != -1) return {status};
  adjust_for_estimating_run(settings.blocking_factor, settings.verbosity);
  keep_chunk_buffers_in_heap(output_storage);
  if (mem_dry_run) return {estimate(p, settings)};
  const input_views views = compare_input_views(p, settings);
  if (views.lacking != -1) return run_in_view_of(p, views.lacking, argc, argv);
  if (!views.differing.empty()) {
    // No process can tell which copy is the tile: nothing is joined.
    if (p.rank == 0)
      std::fprintf(stderr, msg::input_sizes_differ, views.differing.c_str(), views.smallest,
                   views.largest);
    return {STATUS_FAILURE};
  }

  output_file out;
  if (const int status = create_parallel_output(p, settings, out); status != -1) {
    // A signal during -a's checks, which left the output as it was.
    if (const int signal = signal_of_status(status); signal != 0 && p.rank == 0)
      end_interrupted(settings.out_name, out, signal);
    return {status};
  }

  // The processes keep every value until the round's writes, which they make together.
  hold_every_value = true;
  run_outcome outcome;
  input_walk walk = begin_walk(settings, out, outcome, true);
  if (const int status = walk_rounds(p, walk, out); status != -1) return {status};

  // The outcome of all blocks decides what the end of the walk tells; what
  // the tiles covered only process 0 has seen whole.
  outcome.failure_flag = max_of(p, outcome.failure_flag);
  outcome.flush_failures = sum_of(p, outcome.flush_failures);
  const int ended = from_first(p, end_walk(walk));
  if (p.rank != 0) drop_captured();
  if (ended != -1) return {ended};
  if (const int status = interrupted_anywhere(p); status != -1) {
    if (p.rank == 0) end_interrupted(settings.out_name, out, signal_of_status(status));
    return {status};
  }
  outcome.input_warnings = from_first(p, outcome.input_warnings);

  // Any process may be the one whose close failed and that says so.
  close_shared(p, out);
  print_gathered(p.comm, -1);
  // Once mpirun has been told to end the job it ends with status 1, whatever
  // the processes do: inputs removed then would go with a failed run. So a
  // signal that came by now, even after the close, keeps them.
  const int late = settings.remove_inputs ? interrupted_anywhere(p) : -1;
  int status = finish_output(out, outcome, p.rank == 0 && late == -1 ? settings.remove_inputs : 0,
                             settings.verbosity, settings.warnings_fatal);
  if (late != -1 && from_first(p, status) == STATUS_OK) {
    if (p.rank == 0)
      std::fprintf(stderr, msg::interrupted_after_output, signal_of_status(late),
                   signal_name(signal_of_status(late)));
    status = late;
  }
  return {from_first(p, status), out.close_failed};
}
