/*
 * Does the arithmetic of a tiling, without touching files: how a dimension is divided, how a tile
 * number maps to one piece per axis, and how numbers become file names.
 */
#include "tiling.h"

#include <algorithm>
#include <cstdio>

piece piece_of(std::size_t length, std::size_t pieces, std::size_t index) {
  const std::size_t base = length / pieces;
  const std::size_t extra = length % pieces;
  // The first `extra` pieces are one longer, and min() shifts each start by the longer pieces
  // before it. Length 10 in 3 pieces gives {0, 4}, {4, 3} and {7, 3}.
  return {index * base + std::min(index, extra), base + (index < extra ? 1 : 0)};
}

std::vector<piece> var_part(const std::vector<int>& var_dims,
                            const std::vector<piece>& dim_pieces) {
  std::vector<piece> part;
  part.reserve(var_dims.size());
  for (const int d : var_dims) part.push_back(dim_pieces[static_cast<std::size_t>(d)]);
  return part;
}

bool numbering_fits(const std::vector<std::size_t>& pieces_per_axis, unsigned long start,
                    int width) {
  unsigned long limit = 1;  // 10^width: the first number that no longer fits
  for (int i = 0; i < width; ++i) limit *= 10;
  if (start >= limit) return false;
  // The product is built against the room left, so it never overflows.
  const unsigned long room = limit - start;
  unsigned long tiles = 1;
  for (const std::size_t n : pieces_per_axis) {
    // Dividing the room avoids forming a product that is too large. Width 2 and start 95 leave
    // room for 5 tiles: counts 2 and 2 pass, 3 and 2 fail because 2 > 5 / 3.
    if (n == 0 || n > room / tiles) return false;
    tiles *= n;
  }
  return true;
}

std::size_t tile_count(const std::vector<std::size_t>& pieces_per_axis) {
  std::size_t tiles = 1;
  for (const std::size_t n : pieces_per_axis) tiles *= n;
  return tiles;
}

std::vector<std::size_t> piece_indices(const std::vector<std::size_t>& pieces_per_axis,
                                       std::size_t tile) {
  std::vector<std::size_t> indices;
  indices.reserve(pieces_per_axis.size());
  for (const std::size_t n : pieces_per_axis) {
    // Peels off mixed-radix digits, fastest axis first: tile 4 with counts {3, 2} gives 4 % 3 = 1,
    // then 1 % 2 = 1.
    indices.push_back(tile % n);
    tile /= n;
  }
  return indices;
}

std::string tile_name(const std::string& base, unsigned long number, int width) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%0*lu", width, number);
  return base + "." + digits;
}
