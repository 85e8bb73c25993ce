#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "support/cdf_bytes.h"
#include "support/temp_dir.h"
#include "support/tile_set.h"

// Damaged tiles, for tilestitch and tilestitch-mpi alike: what a crashed
// writer, a cut copy or a corrupted header leaves. The header is checked
// before the library reads it (the library trusts its counts and name
// lengths, and reads a cut-off data section as zeros), so the tile is refused
// by name and the run goes on with the others and fails.

/// The set most cases break: three tiles of four columns, two records, and a
/// variable without records (stat) beside temp.
inline constexpr tile_set three_tiles{.tiles = 3, .piece = 4, .stat = true};

struct damage {
  std::string bytes;   // of the damaged file
  std::string reason;  // what the message says after "is damaged: "
};

/// A tile described by hand, for headers the library would never write: x(x)
/// decomposed, temp(time, x), two records; tile 2 of a set of three, or a set
/// of its own. `name` goes to what `where` says: "dim" (x, the dimension and
/// its coordinate), "var" (temp), "gatt" or "vatt" (an extra attribute of x);
/// anything else leaves the names alone.
cdf_file tile_named(const std::string& where, const std::string& name, bool alone = false);

struct damaged_case {
  const char* label;
  tile_set set;
  int tile;                                  // which tile is damaged
  damage (*make)(const std::string& valid);  // from the valid bytes of that tile
  friend void PrintTo(const damaged_case& c, std::ostream* os) { *os << c.label; }
};

/// Every kind of damaged tile, each in a set of its own.
const std::vector<damaged_case>& damaged_cases();

/// A damaged tile as written: its name and what was done to it.
struct damaged_tile {
  std::string name;
  damage what;
};

/// Writes `c.set` in `dir` as the numbered set in.nc.0000, in.nc.0001, ...
/// with tile `c.tile` damaged.
damaged_tile write_damaged_set(const temp_dir& dir, const damaged_case& c);

/// The error line that refuses the damaged tile `name`, with its newline.
std::string damaged_error(const std::string& name, const damage& d);
