#pragma once

#include "tilestitch/output_file.h"
#include "tilestitch/settings.h"

/// Walks the input set block by block: finds the inputs (listed, or numbered
/// from the output name as a set or a range), hands each to the reader, writes
/// the block's assembled records at every flush point and releases the
/// block's buffers. Fills `outcome` for `finish_output`. Returns -1 when the
/// run goes on to finish the output, else the status it ends with: 9 on a
/// missing input, 1 when no numbered input exists, 0 after an estimate.
int walk_input_set(run_settings& settings, output_file& out, run_outcome& outcome);
