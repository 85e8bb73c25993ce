#pragma once

#include <cstdint>

#include "common/outcome.h"
#include "common/settings.h"
#include "ingest/file_desc.h"

/// Reads the value that -m puts into the holes of variable `v` of file
/// `ncid` into `cell` (8 bytes): its "missing_value", or without one its
/// "_FillValue", as one value of `var_type` (the first value when there are
/// several, converted when the attribute has another type). A "missing_value"
/// that cannot be read so gives way to the "_FillValue", with a warning
/// naming `var_name`. False when neither gives a value (holes left then are
/// told by the coverage report).
bool capture_hole_value(int ncid, int v, nc_type var_type, const char* var_name,
                        unsigned char* cell);

/// Checks that an output of the classic model's types (`classic_types`: every
/// format but the full netCDF-4 one) can hold the type of every variable of
/// `in`; failed after the message naming the first it cannot. Both the
/// definition and an estimating run, which defines nothing, refuse so.
outcome output_can_define(const file_desc& in, bool classic_types);

/// Defines the new output (open, empty, in define mode) from the first input
/// file: its dimensions in id order at full length (the record dimension
/// unlimited), its variables in order with their attributes in order but for
/// "domain_decomposition", its global attributes but for "NumFilesInSet" with
/// "filename" naming the output (attributes the format lacks carried as it can
/// hold them); a netCDF-4 output's variables stored as the settings say;
/// under -m it captures each variable's hole value in `out`. Then it leaves
/// define mode with the settings' header room. Goes on; ends the run (status
/// 1) after its message when the definition failed: what the output cannot
/// hold, no tile of the set can give it; failed after its message when the
/// definition stands but its header could not be written.
outcome define_output(const file_desc& in, file_desc& out, const run_settings& settings);
