#pragma once

#include <cstdint>

#include "ingest/file_desc.h"

/// How variable `v` of an open netCDF-4 tile is stored in chunks.
struct input_chunk {
  bool chunked = false;          // false: contiguous, compact or scalar
  std::uint64_t bytes = 0;       // of one chunk, expanded
  bool filtered = false;         // its chunks pass through filters (compression)
  bool spans_records = false;    // one chunk holds several records
  std::uint64_t per_record = 0;  // chunks that hold a part of one record
};

/// Whether the open file `ncid` is a netCDF-4 (HDF5) file.
bool is_netcdf4_file(int ncid);

/// Whether variable v of the netCDF-4 file `ncid` passes through a filter.
bool is_filtered(int ncid, int v);

/// Whether variable `v` of the netCDF-4 tile described in `fd` bears a
/// dimension's name without being its coordinate variable (its first
/// dimension is another or it has none): the library stores such a variable
/// under another name, and a change of its chunk cache reopens the dataset of
/// the dimension's name instead, after which no variable of the file can be
/// read ("NetCDF: HDF error").
bool named_like_a_dimension(const file_desc& fd, int v);

/// The chunks of variable `v` of the open netCDF-4 file `ncid` described in
/// `fd` (in the file under the id fd.var_id[v]); not chunked when the
/// library cannot tell or the file lacks the variable.
input_chunk inquire_chunk(int ncid, const file_desc& fd, int v);

/// The memory that reading the open tile `ncid` (described in `fd`) takes
/// beyond its pieces, for the estimate: nothing for a classic-format tile;
/// for a netCDF-4 one the library's structures of the open file, the chunk
/// buffers of the largest filtered chunk, and the chunks of one record of
/// every variable whose chunks hold several records, which stay cached. With
/// `threads` of 1 or more, the deflated pieces read ahead of their turn and
/// expanded on that many threads too (0: every piece read by the library).
std::uint64_t reading_memory(int ncid, const file_desc& fd, int threads = 0);
