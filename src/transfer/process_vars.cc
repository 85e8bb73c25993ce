#include "transfer/process_vars.h"
#include "common/nc_handle.h"

#include <netcdf.h>

#include <cstdio>
#include <cstring>

#include "common/shared_settings.h"
#include "transfer/assemble.h"
#include "transfer/slot_table.h"

namespace {

// The id of the dimension called `name`, or -1. The names in the record are
// those the library returns, already normalised, so comparing them is what a
// lookup through the library would do, without its cost on every record.
int dimension_named(const file_desc& in, const char* name) {
  for (int d = 0; d < in.dim_count; ++d)
    if (std::strcmp(in.dim_name[d], name) == 0) return d;
  return -1;
}

// Which variables this file supplies at this record. At record 0 every file
// supplies its decomposed variables and the file that defines the output all
// others as well; later, only record variables take part: decomposed ones from
// every file of the group, the rest (and the record coordinate) from the
// group's first file only. A coordinate of another dimension that varies
// with the records too (depth(time, depth)) is a record variable like the
// others: passed over, its later records would stay zeros.
bool selected(const file_desc& in, int v, int record, bool has_record_dim, std::uint8_t append_flag,
              int file_index) {
  const bool decomposed = in.var_decomposed[v] != 0;
  if (record == 0) return decomposed || append_flag == 0;
  if (!has_record_dim) return false;
  if (dimension_named(in, in.var_name[v]) == in.rec_dim) return file_index == 0;
  return decomposed || file_index == 0;
}

bool multiply(long long& total, long long factor) {
  return !__builtin_mul_overflow(total, factor, &total);
}

}  // namespace

int process_vars(const file_desc& in, file_desc* out, std::uint8_t append_flag, int& record_count,
                 int& block_count, int& blocking_factor, int record, int file_index,
                 std::uint8_t verbosity, std::uint8_t use_missing) {
  if (settle_record_count(in, record_count, block_count, blocking_factor, verbosity) != 0) return 1;
  ensure_slot_table(blocking_factor, verbosity);

  long instart[MAX_VAR_DIMS];
  long outstart[MAX_VAR_DIMS];
  long count[MAX_VAR_DIMS];
  for (int v = 0; v < in.var_count; ++v) {
    const char* name = in.var_name[v];
    if (verbosity >= 2) std::printf("    variable = %s\n", name);

    int record_position = -1;
    long long local_elements = 1;
    long long full_elements = 1;
    bool fits = true;
    for (int i = 0; i < in.var_rank[v]; ++i) {
      const int d = in.var_dims[v][i];
      if (d == in.rec_dim) {
        count[i] = 1;
        record_position = i;
        // Shown as 0 until the record number is stored below.
        instart[i] = 0;
        outstart[i] = 0;
      } else {
        count[i] = in.dim_size[d];
        instart[i] = 0;
        outstart[i] = in.dim_start[d] - 1;
        fits = fits && multiply(local_elements, in.dim_size[d]) &&
               multiply(full_elements, in.dim_full_size[d]);
      }
      if (verbosity >= 2)
        std::printf("      dim %d:  instart=%ld  outstart=%ld  count=%ld\n", i, instart[i],
                    outstart[i], count[i]);
    }

    if (!selected(in, v, record, record_position != -1, append_flag, file_index)) continue;
    // A set without records joins only its variables without records.
    if (record_position != -1 && record >= record_count) continue;

    const long long width = nctypelen(in.var_type[v]);
    long long bytes = local_elements;
    long long full_bytes = full_elements;
    if (!fits || width <= 0 || !multiply(bytes, width) || !multiply(full_bytes, width)) {
      std::fprintf(stderr, "Error: variable \"%s\" is too large to be joined! (\"%s\")\n", name,
                   in.path);
      return 1;
    }
    heap_ptr<std::byte[]> values = allocate_bytes(static_cast<std::size_t>(bytes), false);
    if (!values) {
      std::fprintf(stderr,
                   "Error: cannot allocate %lld bytes for decomposed variable \"%s\"'s values! "
                   "(\"%s\")\n",
                   bytes, name, in.path);
      return 1;
    }
    if (record_position != -1) {
      instart[record_position] = record;
      outstart[record_position] = record;
    }
    if (ncvarget(in.ncid, v, instart, count, values.get()) == -1) {
      std::fprintf(stderr, "Error: cannot read variable \"%s\"'s values! (\"%s\": %s)\n", name,
                   in.path, nc_reason());
      return 1;
    }
    if (in.var_decomposed[v] || mem_dry_run) {
      const piece p{v,        values.get(),    local_elements,          full_elements,
                    outstart, record_position, record % blocking_factor};
      if (assemble_piece(in, out, p, verbosity, use_missing) != 0) return 1;
    } else {
      if (verbosity >= 2) std::printf("      writing %lld bytes to file\n", bytes);
      if (ncvarput(out->ncid, v, outstart, count, values.get()) == -1) {
        std::fprintf(stderr, "Error: cannot write variable \"%s\"'s values! (%s)\n", name,
                     nc_reason());
        return 1;
      }
    }
  }
  return 0;
}
