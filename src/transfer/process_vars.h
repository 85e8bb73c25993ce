#pragma once

#include <cstdint>

#include "ingest/file_desc.h"

/// Moves one record of every variable of one input file toward the output:
/// settles or checks the record count and makes the slot table first, then,
/// for each variable the selection rule gives this file at this record, reads
/// its piece and writes it to the output at once (not decomposed) or places it
/// into the record's assembly buffer (decomposed, and every variable in an
/// estimating run, when `out` is null). Returns 0, or 1 at the first failure.
int process_vars(const file_desc& in, file_desc* out, std::uint8_t append_flag, int& record_count,
                 int& block_count, int& blocking_factor, int record, int file_index,
                 std::uint8_t verbosity, std::uint8_t use_missing);
