#pragma once

#include <netcdf.h>

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "ingest/file_desc.h"

/// The record coordinate (the variable named after the record dimension,
/// with that dimension alone) of the first tile accepted in block 0, at every
/// record. Every other tile must hold the same values: a tile of another time
/// segment would have its records joined in under these times. A walk keeps
/// one from block to block.
struct record_reference {
  bool taken = false;     // block 0's first tile has been accepted
  std::string tile;       // its name
  nc_type type = NC_NAT;  // NC_NAT: it has no record coordinate, or the set no records
  std::vector<unsigned char> values;
};

/// Reads one input file for one block: describes it in a fresh input record,
/// works out where its piece lies along every dimension and which variables
/// are decomposed, keeps the output record up to date in block 0, defines the
/// output when `append_mode` is 0, and transfers every record of the block.
/// `out` is null in an estimating run and is then never touched. Returns 0 on
/// success, 1 when the file could not be read or the output not defined, and
/// otherwise the number of records whose transfer failed (one more when the
/// output's header could not be written). A tile refused (damaged,
/// unopenable, or unlike the output) is told of once: `refused` keeps the
/// names of the tiles refused so far, and refuses them again silently in
/// later blocks (null: read and tell every time). With `reference`, a tile whose
/// record coordinate differs from the reference's at any record is refused
/// (1) in every block, before anything of it is written; the first tile
/// accepted in block 0 fills it.
std::uint8_t process_file(const char* in_name, std::uint8_t append_mode, file_desc* out,
                          const char* out_name, int& files_in_set, int& record_count,
                          int& block_count, int& blocking_factor, int block, int file_index,
                          int header_pad, std::uint8_t verbosity, std::uint8_t use_missing,
                          std::unordered_set<std::string>* refused = nullptr,
                          record_reference* reference = nullptr);

/// Set when a tile showed that the run cannot go on: the output cannot be
/// defined from the set. The walk ends there.
extern bool run_refused;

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
appended_records appended_records_agree(const char* in_name, int out_ncid, int& files_in_set);

/// Whether the last input handed to process_file was read and joined (its
/// records may still have failed): the first such input of a group supplies
/// the variables that only one file supplies.
extern bool input_accepted;

/// Whether process_file transfers the records of the files it reads (true
/// unless cleared). A process of a parallel join clears it for a block whose
/// records another process joins: it reads that block only to learn what the
/// walk learns from it, as the other processes do.
extern bool transfer_records;

/// Forgets what the reading keeps from file to file (the set's size told
/// first, a refusal), so that one process can make several runs.
void reset_reading_state();
