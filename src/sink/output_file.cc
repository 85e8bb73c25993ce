#include "sink/output_file.h"

#include <netcdf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "common/exit_status.h"
#include "common/interruption.h"
#include "common/messages.h"

bool name_exists(const std::string& name) {
  struct stat st;
  return stat(name.c_str(), &st) == 0;
}

outcome prepare_output_record(output_file& out) {
  out.record = allocate_file_desc(true);
  if (out.record) return outcome::ok();
  std::fprintf(stderr, msg::no_memory);
  return outcome::end(STATUS_FAILURE);
}

namespace {

// A name of no file yet, ".NAME.XXXXXX" beside `out_name`: in its directory,
// so that the rename stays within one file system. The library creates it
// as it creates any new output (with the umask's permissions, and failing
// should another file take the name meanwhile).
std::string temporary_name(const std::string& out_name) {
  const std::string::size_type slash = out_name.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : out_name.substr(0, slash + 1);
  const std::string base = "." + out_name.substr(dir.size()) + ".";
  constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937 pick(seed());
  std::uniform_int_distribution<std::size_t> letter(0, sizeof letters - 2);
  std::string name;
  for (int tries = 0; tries < 100 && (name.empty() || name_exists(name)); ++tries) {
    name = dir + base;
    for (int i = 0; i < 6; ++i) name += letters[letter(pick)];
  }
  return name;
}

}  // namespace

outcome name_new_output(output_file& out, const std::string& out_name, bool exists,
                        std::uint8_t overwrite) {
  out.name = out_name;
  out.replaces.clear();
  if (!exists) return outcome::ok();
  if (!overwrite) {
    std::fprintf(stderr, msg::output_exists, out_name.c_str());
    out.record.reset();
    return outcome::end(STATUS_FAILURE);
  }
  out.name = temporary_name(out_name);
  out.replaces = out_name;
  return outcome::ok();
}

outcome take_created_output(output_file& out, int rc, const char* reason, int id,
                            bool remove_leftover) {
  if (rc != NC_NOERR) {
    // The create may fail after making the file (nothing could be written
    // into it). A file someone else made in the meantime fails with
    // NC_EEXIST: never ours.
    if (remove_leftover && rc != NC_EEXIST && name_exists(out.name)) unlink(out.name.c_str());
    if (out.replaces.empty())
      std::fprintf(stderr, msg::create_failed, reason);
    else
      std::fprintf(stderr, msg::temporary_create_failed, out.name.c_str(), out.replaces.c_str(),
                   reason);
    out.record.reset();
    return outcome::end(STATUS_FAILURE);
  }
  out.file.id = id;
  out.record->ncid = id;
  ncsetfill(id, NC_NOFILL);
  out.created = true;
  return outcome::ok();
}

outcome take_opened_output(output_file& out, bool opened, int id, const char* reason) {
  if (!opened) {
    std::fprintf(stderr, msg::append_open_failed, reason);
    out.record.reset();
    return outcome::end(STATUS_FAILURE);
  }
  out.file.id = id;
  out.record->ncid = id;
  return outcome::ok();
}

outcome write_values(const file_desc& out, int v, const long* start, const long* count,
                     const void* values) {
  if (ncvarput(out.ncid, v, start, count, values) != -1) return outcome::ok();
  std::fprintf(stderr, msg::write_failed, out.var_name[v], nc_reason());
  return outcome::failed();
}

outcome read_output_values(const file_desc& out, int v, const long* start, const long* count,
                           void* values) {
  if (ncvarget(out.ncid, v, start, count, values) != -1) return outcome::ok();
  std::fprintf(stderr, msg::output_values_unreadable, out.var_name[v], nc_reason());
  return outcome::failed();
}

std::string write_failure(const file_desc& out, int v) {
  return msg::formatted(msg::write_failed, out.var_name[v], nc_reason());
}

outcome refuse_assembled_mismatch(const file_desc& out, int v) {
  std::fprintf(stderr, msg::assembled_mismatch, out.var_name[v]);
  return outcome::failed();
}

void tell_close_failure(output_file& out, const char* reason) {
  std::fprintf(stderr, msg::close_failed, reason);
  out.close_failed = true;
}

void discard_output(const output_file& out) {
  if (out.created) unlink(out.name.c_str());
}

int end_interrupted(const output_file& out, int signal) {
  discard_output(out);
  const char* what = out.created && !out.replaces.empty() ? msg::interrupted_output_not_replaced
                     : out.created                        ? msg::interrupted_output_removed
                     : out.unchanged                      ? msg::interrupted_output_unchanged
                     : out.file.is_open()                 ? msg::interrupted_output_kept
                                                          : "";
  std::fprintf(stderr, msg::interrupted, signal, signal_name(signal), what);
  return interrupted_status(signal);
}

namespace {

int output_status(const output_file& out, const walk_tally& tally, std::uint8_t warnings_fatal,
                  bool replacing) {
  if (tally.flush_failures != 0 || tally.failure_flag || out.close_failed) {
    // Under -O the incomplete output is the new one, which goes.
    std::fprintf(stderr, replacing ? msg::new_output_incomplete : msg::output_incomplete);
    return STATUS_FAILURE;
  }
  // The output is what the inputs give, but the inputs were not what a
  // clean set is, and the caller asked to be told by the status.
  if (warnings_fatal && tally.input_warnings > 0) {
    std::fprintf(stderr, msg::warnings_made_errors, tally.input_warnings);
    return STATUS_FAILURE;
  }
  return STATUS_OK;
}

}  // namespace

int finish_output(const output_file& out, const walk_tally& tally, const run_settings& s,
                  bool settles) {
  // -O: the old output gives way only to a complete new one, and the inputs
  // go only once it has.
  const bool replacing = out.created && !out.replaces.empty();
  int status = output_status(out, tally, s.warnings_fatal, replacing);
  if (replacing && (status != STATUS_OK || !settles)) discard_output(out);
  if (status != STATUS_OK || !settles) return status;
  if (replacing && std::rename(out.name.c_str(), out.replaces.c_str()) != 0) {
    std::fprintf(stderr, msg::replace_failed, out.name.c_str(), out.replaces.c_str(),
                 std::strerror(errno));
    discard_output(out);
    return STATUS_FAILURE;
  }
  if (s.remove_inputs) {
    for (const std::string& name : tally.read_inputs) {
      if (!name_exists(name)) continue;
      if (s.verbosity >= 1) std::printf(msg::removing_input, name.c_str());
      unlink(name.c_str());
    }
  }
  return STATUS_OK;
}
