#pragma once

#include <cstdint>

#include "common/outcome.h"
#include "ingest/file_desc.h"

/// One piece of a decomposed variable, as the transfer read it.
struct piece {
  int v;                     // variable id, the same in input and output
  const std::byte* data;     // the piece, last dimension fastest
  long long local_elements;  // elements of the piece (one record)
  long long full_elements;   // elements of the variable's full domain (one record)
  const long* outstart;      // per dimension; the record number at the record position
  int record_position;       // index of the record dimension among the variable's, or -1
  int slot;                  // record number mod k
  bool fits_output;          // the variable has the output's shape (fits_output_shape)
};

struct join_state;

/// Places `p` into its assembly buffer of the run's slot table, creating the
/// buffer (zero-filled, or filled with the captured missing value under -m)
/// at the first touch of its slot and variable. In an estimating run it only
/// counts the bytes the buffer would take, once per slot and variable.
/// Failed after its message.
outcome assemble_piece(join_state& st, const file_desc& in, const piece& p);
