#pragma once

#include <netcdf.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/outcome.h"
#include "ingest/file_desc.h"
#include "ingest/output_shape.h"
#include "ingest/reading_state.h"
#include "ingest/set_facts.h"

struct join_state;

/// Reads one input file for one block: describes it in a fresh input record,
/// works out where its piece lies along every dimension and which variables
/// are decomposed, keeps the output record up to date in block 0, defines the
/// output when the walk's append mode is 0, and, with `transfer_records`,
/// transfers every record of the block (without, it reads the file only to
/// learn what the walk learns from it: a process of a parallel join does so
/// for a block whose records another process joins). In an estimating run
/// the output is never touched. Goes on, failed once when the file could not
/// be read, or failed for each record whose transfer failed (once more when
/// the output's header could not be written); ends the run (status 1) when
/// the output cannot be defined from the set. A tile refused is told of once
/// and refused silently in later blocks; a tile whose record coordinate
/// differs from that of block 0's first accepted tile at any record is
/// refused in every block, before anything of it is written.
outcome process_file(join_state& st, set_facts& facts, const join_position& at, const char* in_name,
                     bool transfer_records);

/// What the -a check found in one tile.
enum class appended_records {
  agree,       // its record coordinate holds the output's values, or it has nothing to compare
  differ,      // it holds other values, or cannot be read (after the error line)
  unreadable,  // its reading will refuse it before its records, and report it
};

/// With -a, before anything is written: whether tile `in_name` holds in its
/// record coordinate (the variable named after its record dimension) the
/// output's values at the same record numbers. A "NumFilesInSet" the tile
/// gives goes into `files_in_set`.
appended_records appended_records_agree(const output_shape& shape, const char* in_name,
                                        int out_ncid, int& files_in_set);
