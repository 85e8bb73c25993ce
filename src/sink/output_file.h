#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/nc_handle.h"
#include "common/outcome.h"
#include "common/settings.h"
#include "ingest/file_desc.h"

// The steps of the output's life that every sink takes alike, with their
// messages: the sinks differ only in the library calls that open, write and
// close the file.

/// The output of a run: its record and its open netCDF id (the record's
/// `ncid` mirrors `file`). Neither exists in an estimating run.
struct output_file {
  file_desc_ptr record;
  nc_handle file;
  // The name the library writes the output under: the output's own, or with
  // -O over an existing output a temporary one beside it, which `replaces`
  // (empty otherwise) names the output it is renamed over after a clean run.
  std::string name;
  std::string replaces;
  bool created = false;       // this run created the file (and so may remove it)
  bool close_failed = false;  // its close failed (see run_end in run.h)
  bool unchanged = false;     // -a: nothing has been written into it yet
  bool netcdf4 = false;       // a netCDF-4 file: as the settings create it, or as -a found it
};

/// What the walk over the inputs gathers for the end of the run.
struct walk_tally {
  int failure_flag = 0;
  int flush_failures = 0;                // records whose write failed
  std::vector<std::string> read_inputs;  // every input handed to the reader, once, in order
  int input_warnings = 0;                // warnings about the inputs (-W makes them fatal)
};

/// True when the name is that of an existing file (or of anything else).
bool name_exists(const std::string& name);

/// Obtains the output's record (cleared); ends the run after the message
/// when there is no memory for it.
outcome prepare_output_record(output_file& out);

/// Settles the name a new output `out_name` is written under. An existing
/// file of that name (`exists`) is replaced only with -O (`overwrite`), by a
/// temporary file beside it; without -O the run ends after the message.
outcome name_new_output(output_file& out, const std::string& out_name, bool exists,
                        std::uint8_t overwrite);

/// The create of the output under `out.name` gave the library's status `rc`
/// (`reason`, taken right after it) and, when it succeeded, the id `id`: the
/// output is kept in define mode without fill values, or the run ends after
/// the message. A file that a failed create made is this run's and would
/// block the next run: `remove_leftover` removes it (one process of several
/// does).
outcome take_created_output(output_file& out, int rc, const char* reason, int id,
                            bool remove_leftover);

/// The output `opened` for appending as `id`: kept, or the run ends after
/// the message (`reason` from the failed open).
outcome take_opened_output(output_file& out, bool opened, int id, const char* reason);

/// Writes the values of variable `v` of the output `out` that `start` and
/// `count` place; failed after the message.
outcome write_values(const file_desc& out, int v, const long* start, const long* count,
                     const void* values);

/// With -a, reads the values of variable `v` of the output `out` that
/// `start` and `count` place, where no tile of the run covers them; failed
/// after the message.
outcome read_output_values(const file_desc& out, int v, const long* start, const long* count,
                           void* values);

/// The message of a failed write of variable `v` of `out`, for a sink that
/// tells it later.
std::string write_failure(const file_desc& out, int v);

/// The assembled buffer of variable `v` is sized from the output's shape:
/// never let a write read past it. Failed after the message.
outcome refuse_assembled_mismatch(const file_desc& out, int v);

/// Tells that the close of the output failed, for `reason`.
void tell_close_failure(output_file& out, const char* reason);

/// Removes the output when this run created it (with -O, the temporary file:
/// the old output stays); used on the fatal input errors, right before the
/// run ends.
void discard_output(const output_file& out);

/// Ends a run that the signal `signal` interrupted before its output was
/// complete, as a failed run ends: removes the output when this run created
/// it, keeps one it appends to, and says which in one line. The inputs stay
/// as they are. Returns the status of an interrupted run.
int end_interrupted(const output_file& out, int signal);

/// After the output's close: reports an incomplete output and returns the
/// exit status; with -W a warning about the inputs fails the run too. When
/// `settles` (the process that settles the files, in a run not ended
/// meanwhile), a clean run then renames a temporary output of -O over the
/// old one and removes on -r the inputs that were read; otherwise, or when
/// the run failed, the temporary output is removed.
int finish_output(const output_file& out, const walk_tally& tally, const run_settings& s,
                  bool settles);
