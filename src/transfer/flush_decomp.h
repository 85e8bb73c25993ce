#pragma once

#include "common/outcome.h"

struct join_state;

/// Sends record `record` to the sink at its flush point: first the values
/// held for it, then every decomposed variable from its assembly buffer
/// (slot record mod k). A variable without the record dimension goes out at
/// record 0 only. Failed after a failed write of a held value (the record's
/// later held values are not tried; its decomposed variables still are) or
/// at the first failed write of a decomposed variable. Variables with no
/// buffer for the record (no file supplied them) and a run without a slot
/// table yet are passed over.
outcome flush_decomp(join_state& st, int record, int blocking_factor);
