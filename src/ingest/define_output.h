#pragma once

#include <cstdint>

#include "ingest/file_desc.h"

/// Reads variable `v`'s "missing_value" in file `ncid` as one value of
/// `var_type` into `cell` (8 bytes): the first value when there are several,
/// converted when the attribute has another type. False when it is absent or
/// cannot be read so.
bool capture_missing_value(int ncid, int v, nc_type var_type, unsigned char* cell);

/// Says that variable `var_name`'s "missing_value" cannot serve -m.
void warn_unreadable_missing_value(const char* var_name);

/// Defines the new output (open, empty, in define mode) from the first input
/// file: its dimensions in id order at full length (the record dimension
/// unlimited), its variables in order with their attributes in order but for
/// "domain_decomposition", its global attributes but for "NumFilesInSet" with
/// "filename" naming the output; under -m it captures each "missing_value" in
/// `out`. Then it leaves define mode with `header_pad` bytes of header room.
/// Returns 0; 1 after its message when the definition failed (the output is
/// then abandoned for the next input to define); 2 after its message when
/// the definition stands but its header could not be written.
int define_output(const file_desc& in, file_desc& out, const char* out_name, int header_pad,
                  std::uint8_t verbosity, std::uint8_t use_missing);
