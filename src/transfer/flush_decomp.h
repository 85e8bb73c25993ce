#pragma once

#include <cstdint>

#include "ingest/file_desc.h"

/// Writes record `record` of every decomposed variable from its assembly
/// buffer (slot record mod k) to the output. A variable without the record
/// dimension is written at record 0 only. Returns 0, or 1 at the first failed
/// write. Variables with no buffer for the record (no file supplied them) and
/// a run without a slot table yet are passed over.
int flush_decomp(const file_desc& out, int record, int blocking_factor, std::uint8_t verbosity);
