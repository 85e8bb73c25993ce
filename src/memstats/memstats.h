#pragma once

#include <cstdint>

// Process-wide memory accounting, set while the command line is read and
// added to where the work happens.
extern int print_mem_usage;             // -M: print memory statistics
extern std::uint64_t estimated_maxrss;  // estimating run: slot table + would-be assembly buffers
extern std::uint64_t mem_allocated;     // real run: bytes of every assembly buffer created so far

/// Prints one resident-size sample line on standard output: the peak resident
/// size from getrusage, or the current one from /proc/self/statm when that
/// gives nothing, with the change since the previous sample.
void sample_rss();

/// Prints the estimate gathered in `estimated_maxrss`: the two-line form at
/// -v, otherwise the whole number of MB, rounded up, alone on a line.
void print_estimated_mem_footprint(int verbosity);
