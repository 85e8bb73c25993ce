#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/nc_fixture.h"

// A domain cut into tiles the way a decomposed model run writes it, and what
// the join of those tiles must hold. A grid names the full domain: fixed
// dimensions, some of them decomposed, maybe the record dimension "time",
// and the variables over them. A tile holds a piece of every decomposed
// dimension, told by that dimension's coordinate variable (the variable of
// its name, over it alone) in "domain_decomposition", and the whole of every
// other dimension. The joined values are worked out from the grid and the
// tiles' values alone: holes hold 0 (under -m the variable's missing value),
// where pieces overlap the later tile wins, and a variable that is not
// decomposed comes from the first tile.

/// The name of the record dimension of every grid.
inline constexpr const char* grid_record_dim = "time";

struct grid_dim {
  std::string name;
  long len = 1;  // in the full domain
  bool decomposed = false;
  long first_index = 1;  // the index "domain_decomposition" gives the first element
  // The pieces the grid cuts it into: the start (from 0) and length of each;
  // empty: one, the whole dimension.
  std::vector<std::pair<long, long>> pieces;
};

struct grid_var {
  std::string name;
  nc_type type = NC_FLOAT;
  std::vector<std::string> dims;  // the record dimension, where used, first
  std::vector<fx_att> atts;       // besides "domain_decomposition"
};

struct tile_grid {
  int records = 0;                  // 0: no record dimension
  int record_pos = 0;               // the record dimension's id among the dimensions
  bool records_decomposed = false;  // the record coordinate's decomposition covers every record
  std::vector<grid_dim> dims;       // the fixed dimensions, in id order
  std::vector<grid_var> vars;       // in id order, coordinate variables among them
};

/// One tile: its piece of every fixed dimension, in the grid's order.
struct grid_tile {
  std::vector<long> start, count;  // from 0; the whole of a dimension not decomposed
};

/// Which dimension's piece changes from one tile of a grid to the next.
enum class grid_order { first_fastest, last_fastest };

/// Every tile of the grid: each combination of one piece per dimension.
std::vector<grid_tile> grid_tiles(const tile_grid& g, grid_order order);

/// Whether `v` lies along a decomposed dimension.
bool is_decomposed(const tile_grid& g, const grid_var& v);

/// Where a tile's piece of a variable lies: per dimension of the variable,
/// the piece's length, its first index in the full domain and the full length.
struct piece_geometry {
  std::vector<long> local, first, full;

  long long local_count() const;
  long long full_count() const;
  /// The index in the full domain of the piece's element n, both in C order.
  long long global(long long n) const;
};

piece_geometry geometry_of(const tile_grid& g, const grid_tile& t, const grid_var& v);

/// Tile `t` as a file without values: the dimensions in id order (decomposed
/// ones at the piece's length), every variable with its
/// "domain_decomposition" (of type int) ahead of its own attributes. No
/// global attributes.
fx_file grid_file(const tile_grid& g, const grid_tile& t);

/// `count` elements of `type`, each what a hole holds: 0, or under -m
/// (`use_missing`) the first value of the "missing_value" among `atts`, in
/// the type.
fx_var hole_values(nc_type type, const std::vector<fx_att>& atts, bool use_missing,
                   std::size_t count);

/// What the join of `tiles`, read in this order, must hold of the grid's
/// variable `v`, each tile's piece of it being `pieces` (its bytes, as
/// value_bytes gives them).
struct joined_var {
  std::vector<unsigned char> bytes;
  long long points = 1;  // of one record of the full domain
  long long holes = 0;   // of those, the points no tile covers
  // The tiles (by index into `tiles`) of each overlap where the later one
  // overwrote an element with other bits than the earlier one left there.
  std::set<std::pair<std::size_t, std::size_t>> conflicts;
};

joined_var join_var(const tile_grid& g, const std::vector<grid_tile>& tiles, std::size_t v,
                    const std::vector<std::vector<unsigned char>>& pieces, bool use_missing);
