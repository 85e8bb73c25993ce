#pragma once

#include "sink/held_values.h"
#include "sink/record_sink.h"

/// The sink of tilestitch: writes through the netCDF library as the values
/// come, from one process. Into a classic-format output the values of record
/// variables that are not decomposed are held until their record's flush
/// point (up to a bound): written at once they would carry the file to the
/// block's last record before its decomposed records are written below it,
/// and the library would read back every block of the file it then
/// overwrites. A netCDF-4 file places each chunk where it is first written:
/// there the writes keep their order, and the file its layout.
class netcdf_sink : public record_sink {
 public:
  outcome open_output(join_state& st) override;
  outcome start_writing(join_state& st, outcome checked) override;
  outcome put_values(join_state& st, int v, int record, const long* start, const long* count,
                     const std::byte* values, std::size_t bytes, bool with_its_record) override;
  outcome begin_record(join_state& st, int record) override;
  outcome put_assembled(join_state& st, int v, int record, const long* start, const long* count,
                        const std::byte* buffer) override;
  outcome end_block(join_state& st) override;
  void close(join_state& st) override;

  held_values_store held;
};
