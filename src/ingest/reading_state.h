#pragma once

#include <netcdf.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ingest/attribute_values.h"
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

/// "NumFilesInSet" as a tile holds it.
struct set_size_attribute {
  attr_read read = attr_read::absent;
  long long value = 0;
};

/// What the first reading of a tile read whole learnt from its header, for
/// the later blocks. The description depends on nothing but the header's
/// bytes, so a tile whose header is the same byte for byte, in a file of the
/// same length, is described from here: no header walk and no lookup by name
/// in the library, which normalises every name it is asked for and costs more
/// than reading a small tile's values.
struct known_tile {
  std::vector<unsigned char> header;
  std::size_t file_size = 0;
  set_size_attribute set_size;
  int dim_count = 0, var_count = 0, gatt_count = 0, rec_dim = -1;
  struct dim {
    std::string name;
    long size, full_size, start, end;
  };
  struct var {
    std::string name;
    nc_type type;
    int natts;
    std::uint8_t decomposed;
    std::vector<int> dims;
  };
  std::vector<dim> dims;
  std::vector<var> vars;
};

/// What the reading keeps from tile to tile and block to block.
struct reading_state {
  // The set's size as the first input that told it gave it, for the warning
  // about tiles that disagree; -1 until then.
  int first_set_size = -1;
  // Tiles up to the size of the library's read buffer are read whole, in one
  // call, and handed to the library in memory: opening them by name, the
  // library would probe the file through a second open and several seeks
  // and reads before reading it. The bytes of the last one are kept for the
  // next.
  std::vector<unsigned char> tile_image;
  std::unordered_map<std::string, known_tile> known_tiles;
  std::size_t known_bytes = 0;
  // The reading cost of the costliest tile so far, in the estimate: tiles
  // are read one at a time, so only the largest counts.
  std::uint64_t counted_reading = 0;
  // The input record of the previous tile, kept for the next one: every
  // tile needs one, and obtaining 36 MB afresh for each of thousands of
  // small files costs more than reading them.
  file_desc_ptr spare_input_record;
  // The last input handed to process_file was read and joined (its records
  // may still have failed): the first such input of a group supplies the
  // variables that only one file supplies.
  bool input_accepted = false;
  // A tile refused (damaged, unopenable, or unlike the output) is told of
  // once, and refused again silently in later blocks.
  std::unordered_set<std::string> refused;
  record_reference reference;  // block 0's first accepted tile's record coordinate
};
