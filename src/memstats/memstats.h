#pragma once

#include <cstdint>

/// A run's memory accounting, added to where the work happens.
struct mem_counters {
  std::uint64_t estimated_maxrss = 0;  // estimating run: slot table + would-be assembly buffers
  std::uint64_t mem_allocated = 0;     // real run: bytes of every assembly buffer created so far
};

/// Prints one resident-size sample line on standard output: the peak resident
/// size from getrusage, or the current one from /proc/self/statm when that
/// gives nothing, with the change since the previous sample. The samples are
/// the process's, whichever run takes them, so the last one is kept by the
/// process.
void sample_rss();

/// Prints the estimate gathered in `estimated_maxrss`: the two-line form at
/// -v, otherwise the whole number of MB, rounded up, alone on a line.
void print_estimated_mem_footprint(const mem_counters& mem, int verbosity);
