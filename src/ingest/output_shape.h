#pragma once

#include <netcdf.h>

#include <string>
#include <vector>

#include "common/outcome.h"
#include "ingest/file_desc.h"

/// One dimension of an output variable, in the variable's own order.
struct dim_shape {
  std::string name;
  bool is_record = false;
  long length = 0;  // the output's length; for the record dimension not compared
};

/// One output variable as every tile must describe its variable of the same id.
struct var_shape {
  std::string name;
  nc_type type = NC_NAT;
  std::vector<dim_shape> dims;
  int decomposed = -1;  // as the first accepted tile had it (1 or 0); -1 until then
};

/// The shape of the output the run joins into. Known once the first tile has
/// been accepted (it defines a new output, or is the first tile an estimating
/// run reads), or from the start with -a, read from the output that exists.
/// The transfer addresses output variables by the tile's ids, so a tile that
/// disagrees with it anywhere would write outside a variable or a buffer.
struct output_shape {
  bool known = false;
  bool existing = false;      // read from an output that existed before the run (-a)
  bool described = false;     // the output record has been filled from an accepted tile
  long existing_records = 0;  // records that output held when it was opened
  std::vector<var_shape> vars;
};

/// The bytes of values the output's variables hold over `records` records.
double values_bytes(const output_shape& shape, long records);

/// Takes the shape from tile `fd`, the first one accepted in a run without -a.
void take_output_shape(output_shape& shape, const file_desc& fd);

/// Reads the shape of the existing output `ncid`, named `out_name` (-a);
/// ends the run (status 1) after a message when it cannot.
outcome read_output_shape(output_shape& shape, int ncid, const char* out_name);

/// Compares every variable of tile `fd` with the output's of the same name,
/// in the order the tile lists them: that the output has it, its type, rank,
/// and for each dimension its name, record or not and its length (the full
/// length of a decomposed one), and whether it is decomposed. A tile without
/// a variable the output's tiles decompose (or, until that is known, without
/// any of the output's) disagrees too. Goes on when it agrees; failed after an
/// "Error: " line that names the file, the variable and what differs. A tile
/// that agrees but lists its variables in another order (as one re-saved by
/// another program may) is renumbered: entry v of `fd` then describes the
/// output's variable v, whose id in the file is fd.var_id[v], -1 where the
/// tile lacks it.
outcome tile_matches_output(const output_shape& shape, file_desc& fd, const char* in_name);

/// Whether variable `v` of `fd` has the output's type and the output's full
/// lengths in every dimension but the record one: what its buffers hold.
bool fits_output_shape(const output_shape& shape, const file_desc& fd, int v);

/// Notes which variables tile `fd`, accepted, decomposes, where not known yet.
void note_decomposition(output_shape& shape, const file_desc& fd);

/// The lengths of the variable's dimensions other than the record one: what
/// one record of its assembly buffer holds.
std::vector<long> record_lengths(const var_shape& shape);
