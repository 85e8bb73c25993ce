/*
 * Empties one slot of the table that process_vars fills: the record picks the slot, the output's
 * dimensions give start and counts, and each buffer found goes to the sink. The buffers stay in
 * their entries afterwards; release_assembly_buffers clears them.
 */
#include "transfer/flush_decomp.h"

#include <netcdf.h>

#include <cstdio>

#include "common/messages.h"
#include "join/join_state.h"

outcome flush_decomp(join_state& st, int record, int blocking_factor) {
  const outcome held = st.sink.begin_record(st, record);
  // No file of the run got as far as its records: nothing was assembled.
  if (!st.varbuf) return held;
  const file_desc& out = *st.sink.out.record;
  const std::uint8_t verbosity = st.settings.verbosity;
  if (verbosity >= 2) std::printf(msg::variable_count_note, out.var_count);

  long outstart[MAX_VAR_DIMS];
  long count[MAX_VAR_DIMS];
  // With a blocking factor of 4, record 6 is in slot 2, the same slot records 2 and 10 use in
  // their blocks.
  const int slot = record % blocking_factor;
  for (int v = 0; v < out.var_count; ++v) {
    if (!out.var_decomposed[v]) continue;
    if (verbosity >= 2) std::printf(msg::variable_number_note, v, out.var_name[v]);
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
      if (verbosity >= 2) std::printf(msg::write_dimension_note, i, outstart[i], count[i]);
    }
    // Set only after the loop, so the dimension notes above show 0 as the record's start.
    if (record_position != -1)
      outstart[record_position] = record;
    else if (record != 0)
      continue;

    const assembly_buffer& buffer = st.varbuf->entry(slot, v);
    if (!buffer) continue;
    if (verbosity >= 2) std::printf(msg::writing_to_disk);
    if (const outcome o = st.sink.put_assembled(st, v, record, outstart, count, buffer.get());
        o.failed_any())
      return o;
    long long bytes = nctypelen(out.var_type[v]);
    // The record dimension counts 1, so counts 1, 10, 20 of a 4-byte type add 800 bytes.
    for (int i = 0; i < out.var_rank[v]; ++i) bytes *= count[i];
    st.progress.add_written(bytes);
  }
  return held;
}
