/*
 * Gives every sink a default, overridable output definition.
 */
#include "sink/record_sink.h"

#include "ingest/define_output.h"
#include "join/join_state.h"

outcome record_sink::define(join_state& st, const file_desc& in) {
  // `out.record` must already be allocated here.
  return define_output(in, *out.record, st.settings);
}
