#include "tilestitch/output_file.h"
#include "common/messages.h"
#include "common/nc_handle.h"

#include <netcdf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/interruption.h"
#include "common/shared_settings.h"
#include "ingest/output_shape.h"
#include "tilestitch/exit_status.h"

bool name_exists(const std::string& name) {
  struct stat st;
  return stat(name.c_str(), &st) == 0;
}

namespace {

// Creates the output in define mode without fill values; 0, or 1 after the
// message.
int create_output(const std::string& out_name, int create_mode, output_file& out) {
  std::size_t chunk_size_hint = 65536;
  int id = -1;
  // What errno says after a failure is this create's.
  errno = 0;
  const int rc = nc__create(out_name.c_str(), create_mode, 0, &chunk_size_hint, &id);
  if (rc != NC_NOERR) {
    const char* reason = nc_status_reason(rc);
    // The create may fail after making the file (nothing could be written
    // into it); such a file is this run's and would block the next run. A
    // file someone else made in the meantime fails with NC_EEXIST: never ours.
    if (rc != NC_EEXIST && name_exists(out_name)) unlink(out_name.c_str());
    std::fprintf(stderr, msg::create_failed, reason);
    return 1;
  }
  out.file.id = id;
  out.record->ncid = id;
  ncsetfill(id, NC_NOFILL);
  return 0;
}

}  // namespace

int open_output(const std::string& out_name, std::uint8_t append_mode, int create_mode,
                output_file& out) {
  ncopts = 0;
  if (mem_dry_run) return -1;

  out.record = allocate_file_desc(true);
  if (!out.record) {
    std::fprintf(stderr, msg::no_memory);
    return STATUS_FAILURE;
  }
  if (append_mode) {
    errno = 0;
    const int id = ncopen(out_name.c_str(), NC_WRITE);
    if (id == -1) {
      std::fprintf(stderr, msg::append_open_failed, nc_reason());
      out.record.reset();
      return STATUS_FAILURE;
    }
    out.file.id = id;
    out.record->ncid = id;
    // Every tile is checked against what the output already holds.
    if (!read_output_shape(id, out_name.c_str())) {
      out.file.close();
      out.record.reset();
      return STATUS_FAILURE;
    }
    return -1;
  }
  if (name_exists(out_name)) {
    std::fprintf(stderr, msg::output_exists);
    out.record.reset();
    return STATUS_FAILURE;
  }
  if (create_output(out_name, create_mode, out) != 0) {
    out.record.reset();
    return STATUS_FAILURE;
  }
  out.created = true;
  return -1;
}

void discard_output(const std::string& out_name, const output_file& out) {
  if (out.created) unlink(out_name.c_str());
}

int end_interrupted(const std::string& out_name, const output_file& out, int signal) {
  discard_output(out_name, out);
  const char* what = out.created          ? msg::interrupted_output_removed
                     : out.unchanged      ? msg::interrupted_output_unchanged
                     : out.file.is_open() ? msg::interrupted_output_kept
                                          : "";
  std::fprintf(stderr, msg::interrupted, signal, signal_name(signal), what);
  return interrupted_status(signal);
}

int finish_output(output_file& out, const run_outcome& outcome, std::uint8_t remove_inputs,
                  std::uint8_t verbosity, std::uint8_t warnings_fatal) {
  if (out.file.is_open()) {
    // The library writes what it buffered when it closes: a failure here means
    // the file on disk is not what was written into it.
    if (out.file.close() == -1) {
      std::fprintf(stderr, msg::close_failed, nc_reason());
      out.close_failed = true;
    }
  }
  out.record.reset();

  if (outcome.flush_failures != 0 || outcome.failure_flag || out.close_failed) {
    std::fprintf(stderr, msg::output_incomplete);
    return STATUS_FAILURE;
  }
  // The output is what the inputs give, but the inputs were not what a
  // clean set is, and the caller asked to be told by the status.
  if (warnings_fatal && outcome.input_warnings > 0) {
    std::fprintf(stderr, msg::warnings_made_errors, outcome.input_warnings);
    return STATUS_FAILURE;
  }
  if (remove_inputs) {
    for (const std::string& name : outcome.read_inputs) {
      if (!name_exists(name)) continue;
      if (verbosity >= 1) std::printf(msg::removing_input, name.c_str());
      unlink(name.c_str());
    }
  }
  return STATUS_OK;
}
