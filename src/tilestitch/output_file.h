#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/nc_handle.h"
#include "ingest/file_desc.h"

/// The output of a run: its record and its open netCDF id (the record's
/// `ncid` mirrors `file`). Neither exists in an estimating run.
struct output_file {
  file_desc_ptr record;
  nc_handle file;
  bool created = false;       // this run created the file (and so may remove it)
  bool close_failed = false;  // its close failed (see run_end in run.h)
  bool unchanged = false;     // -a: nothing has been written into it yet
};

/// What the traversal of the inputs gathers for the end of the run.
struct run_outcome {
  int failure_flag = 0;
  int flush_failures = 0;                // records whose write failed
  std::vector<std::string> read_inputs;  // every input handed to the reader, once, in order
  int input_warnings = 0;                // warnings about the inputs (-W makes them fatal)
};

/// True when the name is that of an existing file (or of anything else).
bool name_exists(const std::string& name);

/// Sets the library's error mode, then creates the output (or opens it for
/// appending with -a) unless this is an estimating run. Returns -1 when the
/// run goes on, else the exit status after its one error line.
int open_output(const std::string& out_name, std::uint8_t append_mode, int create_mode,
                output_file& out);

/// Removes the output when this run created it; used on the fatal input
/// errors, right before the run ends.
void discard_output(const std::string& out_name, const output_file& out);

/// Ends a run that the signal `signal` interrupted before its output was
/// complete, as a failed run ends: removes the output when this run created
/// it, keeps one it appends to, and says which in one line. The inputs stay
/// as they are. Returns the status of an interrupted run.
int end_interrupted(const std::string& out_name, const output_file& out, int signal);

/// Closes the output, reports an incomplete one, removes the inputs that were
/// read on -r after a clean run, and returns the exit status; with
/// `warnings_fatal` (-W) a warning about the inputs fails the run too. A
/// failed close also sets `out.close_failed`.
int finish_output(output_file& out, const run_outcome& outcome, std::uint8_t remove_inputs,
                  std::uint8_t verbosity, std::uint8_t warnings_fatal);
