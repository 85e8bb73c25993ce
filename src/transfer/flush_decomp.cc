#include "transfer/flush_decomp.h"
#include "common/nc_handle.h"

#include <netcdf.h>

#include <cstdio>

#include "ingest/output_shape.h"
#include "transfer/slot_table.h"

int flush_decomp(const file_desc& out, int record, int blocking_factor, std::uint8_t verbosity) {
  // No file of the run got as far as its records: nothing was assembled.
  if (!varbuf) return 0;
  if (verbosity >= 2) std::printf("    nvars=%d\n", out.var_count);

  long outstart[MAX_VAR_DIMS];
  long count[MAX_VAR_DIMS];
  const int slot = record % blocking_factor;
  for (int v = 0; v < out.var_count; ++v) {
    if (!out.var_decomposed[v]) continue;
    if (verbosity >= 2) std::printf("    v=%d (%s)\n", v, out.var_name[v]);
    int record_position = -1;
    for (int i = 0; i < out.var_rank[v]; ++i) {
      const int d = out.var_dims[v][i];
      outstart[i] = 0;
      if (d == out.rec_dim) {
        count[i] = 1;
        record_position = i;
      } else {
        count[i] = out.dim_full_size[d];
      }
      if (verbosity >= 2)
        std::printf("      d=%d:  outstart=%ld  count=%ld\n", i, outstart[i], count[i]);
    }
    if (record_position != -1)
      outstart[record_position] = record;
    else if (record != 0)
      continue;

    const assembly_buffer& buffer = varbuf->entry(slot, v);
    if (!buffer) continue;
    // The buffer was sized from the output's shape; never let a write read past it.
    if (!fits_output_shape(out, v)) {
      std::fprintf(stderr,
                   "Error: variable \"%s\" does not match the full domain it was assembled in!\n",
                   out.var_name[v]);
      return 1;
    }
    if (verbosity >= 2) std::printf("      writing to disk\n");
    if (ncvarput(out.ncid, v, outstart, count, buffer.get()) == -1) {
      std::fprintf(stderr, "Error: cannot write variable \"%s\"'s values! (%s)\n", out.var_name[v],
                   nc_reason());
      return 1;
    }
  }
  return 0;
}
