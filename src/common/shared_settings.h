#pragma once

// The limits and storage settings that every layer of a run reads, not just
// the command line's own code: common/settings.h sets them and is where
// they are described to the user.

inline constexpr int BLOCKING_FACTOR_LIMIT = 100;  // the largest blocking factor (-k)

// The most bytes of a chunk of a netCDF-4 output unless -c says otherwise.
// Readers take one horizontal field at a time, or a time series at a point:
// a chunk of one level of one record serves both (bench/README.md), and 2 MiB
// holds the level of a 720 x 720 float field whole.
inline constexpr long long DEFAULT_CHUNK_LIMIT = 2LL << 20;

/// How a new netCDF-4 output stores its variables. The output's definition
/// applies it; an estimating run counts what it costs.
struct storage_settings {
  bool netcdf4 = false;                         // the output is a netCDF-4 file
  int deflate_level = 0;                        // -d: 1 to 9, with the shuffle filter; 0: none
  long long chunk_limit = DEFAULT_CHUNK_LIMIT;  // -c: the most bytes of a chunk
  // The new output holds only the classic model's types: every format but
  // the full netCDF-4 one.
  bool classic_types = true;
};
