#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/outcome.h"
#include "common/shared_settings.h"

inline constexpr const char* version = TILESTITCH_VERSION;  // from CMakeLists.txt
inline constexpr const char* last_updated = "Mar-02-2012";

/// Whether this build reads and writes deflated chunks itself, on -j
/// threads: the serial HDF5 has the calls, the parallel one does not.
#ifdef TILESTITCH_DIRECT_CHUNKS
inline constexpr bool handles_chunks_directly = true;
#else
inline constexpr bool handles_chunks_directly = false;
#endif

/// Whether a run shows its progress line: on a terminal without -v (the
/// default), wherever standard error goes (-p), or never (-q).
enum class progress_choice : std::uint8_t { on_terminal, always, never };

/// The settings of one run, as the command line gives them.
struct run_settings {
  std::uint8_t verbosity = 0;       // -v: 1, -vv: 2
  std::uint8_t append_mode = 0;     // -a
  std::uint8_t remove_inputs = 0;   // -r
  std::uint8_t overwrite = 0;       // -O: replace an existing output
  int force = 0;                    // -f
  int start_number = 0;             // -n #
  int blocking_factor = 1;          // -k #; below 1 asks for the largest allowed
  int end_number = -1;              // -e #; negative: no -e
  int header_pad = 16384;           // -h #
  int create_mode = 0;              // set from NC_NOCLOBBER by parse_command_line
  std::uint8_t use_missing = 0;     // -m
  std::uint8_t warnings_fatal = 0;  // -W: warnings about the inputs end the run with status 1
  int print_mem_usage = 0;          // -M: memory statistics lines
  // -x: an estimating run. It reads one record of every input at k = 1, adds
  // up the memory a join would take (memstats.h) and creates no output.
  int mem_dry_run = 0;
  progress_choice progress = progress_choice::on_terminal;  // -p, -q
  int threads = 1;  // -j #: the threads that encode and decode chunks; settled by the command line
  storage_settings storage;           // how a new netCDF-4 output stores its variables
  std::string out_name;               // the output name, less a trailing ".0000"
  std::vector<std::string> in_names;  // the arguments after the output name, verbatim
};

/// Prints the usage text on standard output.
void usage();

/// Reads the command line into `settings`. Goes on, or ends the run: after
/// the usage text (status 1, or 0 when --help asked for it) or the version
/// lines (0).
outcome parse_command_line(int argc, const char* const* argv, run_settings& settings);

/// Settles an estimating run right after the command line: blocking factor 1
/// (saying so when -k asked for another), and the announcement at -v.
void adjust_for_estimating_run(run_settings& settings);
