/*
 * Cuts a described grid into tiles, describes the file that holds one tile, and works out in
 * memory what joining one variable's pieces must give. The tiles from grid_tiles feed both
 * grid_file and join_var, so their order decides which piece wins an overlap. geometry_of turns a
 * tile and a variable into lengths and offsets, and piece_geometry maps a value's position in the
 * piece to its position in the full array. A dimension name that is not among the grid's
 * dimensions is taken as the record dimension throughout.
 */
#include "support/tile_grid.h"

#include <algorithm>
#include <cstring>

namespace {

// The fixed dimension `name` of `g`, or null for the record dimension.
const grid_dim* fixed_dim(const tile_grid& g, const std::string& name, std::size_t* index) {
  // On a null return `index` is left as it was, so callers test the pointer before using it.
  for (std::size_t d = 0; d < g.dims.size(); ++d)
    if (g.dims[d].name == name) {
      if (index != nullptr) *index = d;
      return &g.dims[d];
    }
  return nullptr;
}

bool is_record_coordinate(const grid_var& v) {
  return v.dims == std::vector<std::string>{grid_record_dim} && v.name == grid_record_dim;
}

}  // namespace

// Counts n in mixed radix, one digit per dimension, the digit choosing that dimension's piece.
// With 2 and 3 pieces and first_fastest, tile 3 gives 3 % 2 = 1, then 1 % 3 = 1: the second piece
// of both.
std::vector<grid_tile> grid_tiles(const tile_grid& g, grid_order order) {
  std::vector<std::vector<std::pair<long, long>>> pieces;
  std::size_t count = 1;
  for (const grid_dim& d : g.dims) {
    // A dimension without listed pieces counts as one piece over its whole length, so it does not
    // multiply the tiles.
    pieces.push_back(d.pieces.empty() ? std::vector<std::pair<long, long>>{{0, d.len}} : d.pieces);
    count *= pieces.back().size();
  }
  std::vector<grid_tile> tiles(count);
  for (std::size_t n = 0; n < count; ++n) {
    grid_tile& t = tiles[n];
    t.start.resize(pieces.size());
    t.count.resize(pieces.size());
    std::size_t rest = n;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const std::size_t d = order == grid_order::first_fastest ? i : pieces.size() - 1 - i;
      const auto [start, len] = pieces[d][rest % pieces[d].size()];
      rest /= pieces[d].size();
      t.start[d] = start;
      t.count[d] = len;
    }
  }
  return tiles;
}

bool is_decomposed(const tile_grid& g, const grid_var& v) {
  return std::any_of(v.dims.begin(), v.dims.end(), [&](const std::string& name) {
    const grid_dim* d = fixed_dim(g, name, nullptr);
    return d == nullptr ? g.records_decomposed : d->decomposed;
  });
}

// A scalar has no dimensions and yields 1, its single value; a zero length yields 0, which keeps
// callers from reaching the modulo in global().
long long piece_geometry::local_count() const {
  long long n = 1;
  for (long len : local) n *= len;
  return n;
}

long long piece_geometry::full_count() const {
  long long n = 1;
  for (long len : full) n *= len;
  return n;
}

// Peels indices off n from the last dimension, which varies fastest, and rebuilds the offset with
// the full strides. With local {2, 3}, first {0, 4} and full {2, 10}, n = 4 is row 1, column 5, so
// 15. n must be below local_count().
long long piece_geometry::global(long long n) const {
  long long g = 0, stride = 1;
  for (std::size_t i = local.size(); i-- > 0;) {
    g += (first[i] + n % local[i]) * stride;
    n /= local[i];
    stride *= full[i];
  }
  return g;
}

piece_geometry geometry_of(const tile_grid& g, const grid_tile& t, const grid_var& v) {
  piece_geometry p;
  for (const std::string& name : v.dims) {
    std::size_t d = 0;
    if (fixed_dim(g, name, &d) == nullptr) {
      p.local.push_back(g.records);
      p.first.push_back(0);
      p.full.push_back(g.records);
    } else {
      p.local.push_back(t.count[d]);
      p.first.push_back(t.start[d]);
      p.full.push_back(g.dims[d].len);
    }
  }
  return p;
}

fx_file grid_file(const tile_grid& g, const grid_tile& t) {
  fx_file f;
  // Runs one step past the last fixed dimension so that record_pos can also place the record
  // dimension at the end.
  for (std::size_t d = 0; d <= g.dims.size(); ++d) {
    if (g.records > 0 && d == static_cast<std::size_t>(g.record_pos))
      f.dims.push_back({grid_record_dim, g.records, true});
    if (d < g.dims.size()) f.dims.push_back({g.dims[d].name, t.count[d]});
  }
  for (const grid_var& v : g.vars) {
    fx_var out{v.name, v.type, v.dims};
    if (g.records_decomposed && is_record_coordinate(v))
      out.atts.push_back(decomposition(1, g.records, 1, g.records));
    std::size_t d = 0;
    const grid_dim* dim = fixed_dim(g, v.name, &d);
    if (dim != nullptr && dim->decomposed && v.dims == std::vector<std::string>{v.name}) {
      const long base = dim->first_index;
      // Both ranges include their last index: base 1, length 10, start 4 and count 3 give 1, 10,
      // 5, 7.
      out.atts.push_back(decomposition(base, base + dim->len - 1, base + t.start[d],
                                       base + t.start[d] + t.count[d] - 1));
    }
    out.atts.insert(out.atts.end(), v.atts.begin(), v.atts.end());
    f.vars.push_back(out);
  }
  return f;
}

fx_var hole_values(nc_type type, const std::vector<fx_att>& atts, bool use_missing,
                   std::size_t count) {
  // Just the first element of the attribute is used; when it is absent or empty the fill is zero.
  const fx_att* missing = use_missing ? att_named(atts, "missing_value") : nullptr;
  fx_var holes{"", type};
  if (type == NC_CHAR)
    holes.text.assign(count,
                      missing != nullptr && !missing->text.empty() ? missing->text[0] : '\0');
  else
    holes.values.assign(count,
                        missing != nullptr && !missing->values.empty() ? missing->values[0] : 0);
  return holes;
}

// `pieces` runs parallel to `tiles`, with values in each tile's local order.
joined_var join_var(const tile_grid& g, const std::vector<grid_tile>& tiles, std::size_t vi,
                    const std::vector<std::vector<unsigned char>>& pieces, bool use_missing) {
  const grid_var& v = g.vars[vi];
  joined_var e;
  for (const std::string& name : v.dims)
    if (const grid_dim* d = fixed_dim(g, name, nullptr)) e.points *= d->len;
  if (!is_decomposed(g, v)) {
    e.bytes = pieces.front();
    return e;
  }

  const std::size_t n = static_cast<std::size_t>(geometry_of(g, tiles.front(), v).full_count());
  // The full array starts out as holes, so whatever no tile writes keeps the fill value.
  e.bytes = value_bytes(hole_values(v.type, v.atts, use_missing, n));

  const std::size_t width = type_size(v.type);
  constexpr std::size_t nobody = static_cast<std::size_t>(-1);
  std::vector<std::size_t> owner(n, nobody);
  for (std::size_t k = 0; k < tiles.size(); ++k) {
    const piece_geometry p = geometry_of(g, tiles[k], v);
    long long m = p.local_count();
    // After record 0 the record coordinate comes from the group's first file only.
    if (k > 0 && is_record_coordinate(v)) m = std::min(m, 1LL);
    for (long long i = 0; i < m; ++i) {
      const std::size_t at = static_cast<std::size_t>(p.global(i));
      const unsigned char* from = &pieces[k][static_cast<std::size_t>(i) * width];
      // Values are compared as bytes before being overwritten, against the last tile that wrote
      // the point. Equal overlaps are not conflicts.
      if (owner[at] != nobody && std::memcmp(&e.bytes[at * width], from, width) != 0)
        e.conflicts.insert({owner[at], k});
      owner[at] = k;
      std::memcpy(&e.bytes[at * width], from, width);
    }
  }
  const long long uncovered = std::count(owner.begin(), owner.end(), nobody);
  const bool by_record = !v.dims.empty() && fixed_dim(g, v.dims[0], nullptr) == nullptr;
  // A piece spans all records, so a gap repeats in each of them: 3 missing columns over 2 records
  // are 6 uncovered values, reported as 3.
  e.holes = by_record && g.records > 0 ? uncovered / g.records : uncovered;
  return e;
}
