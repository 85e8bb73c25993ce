#include "sink/netcdf_sink.h"

#include <netcdf.h>

#include <cerrno>

#include "common/exit_status.h"
#include "common/nc_handle.h"
#include "ingest/input_chunks.h"
#include "join/join_state.h"

outcome netcdf_sink::open_output(join_state& st) {
  const run_settings& s = st.settings;
  ncopts = 0;
  if (s.mem_dry_run) return outcome::ok();
  if (const outcome o = prepare_output_record(out); o.ends_run()) return o;
  if (s.append_mode) {
    errno = 0;
    const int id = ncopen(s.out_name.c_str(), NC_WRITE);
    const outcome opened = take_opened_output(out, id != -1, id, id == -1 ? nc_reason() : "");
    if (opened.ends_run()) return opened;
    out.netcdf4 = is_netcdf4_file(id);
    // Every tile is checked against what the output already holds.
    const outcome shape = read_output_shape(st.shape, id, s.out_name.c_str());
    if (shape.ends_run()) {
      out.file.close();
      out.record.reset();
    }
    return shape;
  }
  if (const outcome o = name_new_output(out, s.out_name, name_exists(s.out_name), s.overwrite);
      o.ends_run())
    return o;
  std::size_t chunk_size_hint = 65536;
  int id = -1;
  // What errno says after a failure is this create's.
  errno = 0;
  const int rc = nc__create(out.name.c_str(), s.create_mode, 0, &chunk_size_hint, &id);
  out.netcdf4 = s.storage.netcdf4;
  return take_created_output(out, rc, nc_status_reason(rc), id, true);
}

outcome netcdf_sink::start_writing(join_state&, outcome checked) {
  return checked;
}

outcome netcdf_sink::put_values(join_state&, int v, int record, const long* start,
                                const long* count, const std::byte* values, std::size_t bytes,
                                bool with_its_record) {
  const file_desc& o = *out.record;
  if (with_its_record && !out.netcdf4 &&
      hold_record_values(held, v, record, o.var_rank[v], start, count, values, bytes, true))
    return outcome::ok();
  return write_values(o, v, start, count, values);
}

outcome netcdf_sink::begin_record(join_state&, int record) {
  return write_held(held, *out.record, record);
}

outcome netcdf_sink::put_assembled(join_state& st, int v, int, const long* start, const long* count,
                                   const std::byte* buffer) {
  const file_desc& o = *out.record;
  if (!fits_output_shape(st.shape, o, v)) return refuse_assembled_mismatch(o, v);
  return write_values(o, v, start, count, buffer);
}

outcome netcdf_sink::end_block(join_state&) {
  // Everything went out at its flush point.
  return outcome::ok();
}

void netcdf_sink::close(join_state&) {
  // The library writes what it buffered when it closes: a failure here means
  // the file on disk is not what was written into it.
  if (out.file.is_open() && out.file.close() == -1) tell_close_failure(out, nc_reason());
  out.record.reset();
}
