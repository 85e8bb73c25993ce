#include "parallel/collective_sink.h"

#include <netcdf.h>
#include <netcdf_filter.h>
#include <netcdf_par.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/exit_status.h"
#include "common/messages.h"
#include "common/nc_handle.h"
#include "ingest/input_chunks.h"
#include "join/join_state.h"
#include "parallel/rank_output.h"

namespace {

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
                                       long long free, long long needed) {
  char what[512 + FILENAME_MAX];
  std::snprintf(what, sizeof what, msg::no_room, out_name.c_str(), free, needed);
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

// A netCDF-4 output made by a serial program (tilestitch, nccopy) gets its
// chunks on disk as they are first written, which the parallel library
// cannot do: a write of records -a adds failed. Its file closed, process 0
// opens it alone and writes the fill value of each record variable into
// the first record of every chunk that the records from `existing` up to
// `records` lie in; the join writes every one of them afterwards, and the
// rest of a last chunk lies beyond the records. Goes on, or ends the run
// (status 1) after the message.
outcome allocate_added_chunks(const std::string& out_name, long existing, long records) {
  int id = -1;
  int rc = nc_open(out_name.c_str(), NC_WRITE, &id);
  if (rc != NC_NOERR) {
    std::fprintf(stderr, msg::append_open_failed, nc_strerror(rc));
    return outcome::end(STATUS_FAILURE);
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
        return outcome::end(STATUS_FAILURE);
      }
    }
  }
  if ((rc = file.close()) != NC_NOERR) {
    std::fprintf(stderr, msg::close_failed, nc_strerror(rc));
    std::fprintf(stderr, msg::output_incomplete);
    return outcome::end(STATUS_FAILURE);
  }
  return outcome::ok();
}

}  // namespace

// As at a flush point of tilestitch, a failed write of an assembled variable
// leaves the rest of its record unwritten.
outcome collective_sink::end_block(join_state& st) {
  // Until an input has defined the output there is nothing to write.
  if (!st.shape.known) return outcome::ok();
  set_access(st, true);
  const round_plan& r = round;
  const file_desc& out = *this->out.record;
  const std::string& out_name = st.settings.out_name;
  if (r.netcdf4) {
    if (const room room = room_for(p, out_name, round_bytes(p, out, r)); !enough(room))
      end_for_want_of_room(p, out_name, room.free, room.needed);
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
        if (mine && !decomposed_pass) values = held_values_of(held, v, static_cast<int>(record));
        if (mine && decomposed_pass && st.varbuf && !assembled_failed) {
          values = st.varbuf->entry(slot, v).get();
          if (values && !fits_output_shape(st.shape, out, v)) {
            refuse_assembled_mismatch(out, v);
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
          const std::string what = own ? write_failure(out, v) : std::string();
          if (r.netcdf4) end_after_failed_write(p, what);
          std::fputs(what.c_str(), stderr);
          failed = true;
          if (decomposed_pass) assembled_failed = true;
        }
      }
    }
    if (failed) ++failures;
  }
  return outcome::failed(failures);
}

outcome collective_sink::open_output(join_state& st) {
  const run_settings& s = st.settings;
  ncopts = 0;
  out.record = allocate_file_desc(true);
  if (max_of(p, out.record ? 0 : 1) != 0) {
    std::fprintf(stderr, msg::no_memory);
    out.record.reset();
    return outcome::end(STATUS_FAILURE);
  }
  if (s.append_mode) {
    // What -a checks before anything is written (a compressed output, the
    // output's shape, the tiles' records against its own), every process
    // does with the output opened read-only: a netCDF-4 file opened for
    // writing in parallel is rewritten when it is closed, even unchanged,
    // and a refused run must leave the output as it was. A compressed
    // output is refused: where the tiles leave points uncovered its records
    // are read back by the one process that joins them, which the parallel
    // library allows only of all processes together.
    int id = -1;
    errno = 0;
    const int rc = nc_open(s.out_name.c_str(), NC_NOWRITE, &id);
    if (const outcome o = take_opened_output(out, rc == NC_NOERR, id, nc_status_reason(rc));
        o.ends_run())
      return o;
    if (has_filtered_variable(id)) {
      std::fprintf(stderr, msg::compressed_append_refused);
      return outcome::end(STATUS_FAILURE);
    }
    return read_output_shape(st.shape, id, s.out_name.c_str());
  }
  // One process looks: the others may find the file it has just created.
  if (const outcome o = name_new_output(
          out, s.out_name, from_first(p, p.rank == 0 && name_exists(s.out_name) ? 1 : 0) != 0,
          s.overwrite);
      o.ends_run())
    return o;
  // All processes create the file of the name process 0 chose.
  out.name = text_from_first(p, out.name);
  int id = -1;
  // What errno says after a failure is this create's.
  errno = 0;
  const int rc = nc_create_par(out.name.c_str(), s.create_mode, p.comm, MPI_INFO_NULL, &id);
  const char* reason = nc_status_reason(rc);
  out.netcdf4 = s.storage.netcdf4;
  // As in tilestitch: a file the create left is this run's.
  return take_created_output(out, opened_by_all(p, rc) ? NC_NOERR : rc, reason, id, p.rank == 0);
}

outcome collective_sink::start_writing(join_state& st, outcome checked) {
  const run_settings& s = st.settings;
  if (!s.append_mode) {
    if (checked.ends_run()) return checked;
    // The header of a new netCDF-4 output needs room too.
    if (out.netcdf4) {
      if (const room room = room_for(p, s.out_name, s.header_pad); !enough(room))
        end_for_want_of_room(p, s.out_name, room.free, room.needed);
    }
    return outcome::ok();
  }
  out.file.close();
  int end_status = -1;
  first_to_end(p, checked.status, end_status);
  if (end_status != -1) {
    out.record.reset();
    return outcome::end(end_status);
  }
  int id = -1;
  errno = 0;
  const int rc = nc_open_par(s.out_name.c_str(), NC_WRITE, p.comm, MPI_INFO_NULL, &id);
  const char* reason = nc_status_reason(rc);
  if (const outcome o = take_opened_output(out, opened_by_all(p, rc), id, reason); o.ends_run())
    return o;
  out.netcdf4 = is_netcdf4_file(id);
  if (max_of(p, read_output_shape(st.shape, id, s.out_name.c_str()).ends_run() ? 1 : 0) == 0) {
    set_access(st, false);
    return outcome::ok();
  }
  out.file.close();
  out.record.reset();
  return outcome::end(STATUS_FAILURE);
}

outcome collective_sink::put_values(join_state&, int v, int record, const long* start,
                                    const long* count, const std::byte* values, std::size_t bytes,
                                    bool) {
  // Every value waits for the round's writes, which all processes make together.
  const file_desc& o = *out.record;
  if (hold_record_values(held, v, record, o.var_rank[v], start, count, values, bytes, false))
    return outcome::ok();
  return write_values(o, v, start, count, values);
}

outcome collective_sink::begin_record(join_state&, int) {
  return outcome::ok();
}

outcome collective_sink::put_assembled(join_state&, int, int, const long*, const long*,
                                       const std::byte*) {
  return outcome::ok();
}

void collective_sink::set_access(join_state& st, bool collective) {
  // (For a classic or 64-bit offset output the mode is the file's, and
  // changing it a step all processes take together.)
  const int vars = static_cast<int>(st.shape.vars.size());
  for (int v = 0; v < vars; ++v)
    nc_var_par_access(out.file.id, v, collective ? NC_COLLECTIVE : NC_INDEPENDENT);
}

outcome collective_sink::make_room_for_added_records(join_state& st, long records) {
  // The processes close the output, process 0 gives it the chunks, and they
  // open it again.
  const long existing = st.shape.existing_records;
  if (records <= existing) return outcome::ok();
  int status = -1;
  if (out.file.close() == -1) {
    tell_close_failure(out, nc_reason());
    status = STATUS_FAILURE;
  }
  status = max_of(p, status == -1 ? -1 : STATUS_FAILURE);
  const std::string& out_name = st.settings.out_name;
  if (status == -1 && p.rank == 0)
    status = allocate_added_chunks(out_name, existing, records).status;
  if ((status = from_first(p, status)) != -1) return outcome::end(status);
  int id = -1;
  const int rc = nc_open_par(out_name.c_str(), NC_WRITE, p.comm, MPI_INFO_NULL, &id);
  return take_opened_output(out, opened_by_all(p, rc), id, nc_strerror(rc));
}

void collective_sink::close(join_state&) {
  // Any process may be the one whose close failed and that says so.
  if (out.file.is_open()) {
    const int failed = out.file.close() == -1 ? 1 : 0;
    const char* reason = failed ? nc_reason() : "";
    const int first_failed = max_of(p, failed ? p.size - p.rank : 0);
    if (first_failed != 0) {
      if (p.size - first_failed == p.rank)
        tell_close_failure(out, reason);
      else
        out.close_failed = true;
    }
  }
  out.record.reset();
}
