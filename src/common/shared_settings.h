#pragma once

// The settings that every layer of a run reads, not just the command line's
// own code: tilestitch/settings.h sets them and is where they are described
// to the user.

inline constexpr int BLOCKING_FACTOR_LIMIT = 100;  // the largest blocking factor (-k)

// -x: an estimating run. It reads one record of every input at k = 1, adds up
// the memory a join would take (memstats.h) and creates no output.
inline int mem_dry_run = 0;
