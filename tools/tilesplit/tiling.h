#pragma once

#include <cstddef>
#include <string>
#include <vector>

/// A contiguous run of indices along one dimension: `start` counted from 0.
struct piece {
  std::size_t start = 0;
  std::size_t count = 0;
};

/// Piece `index` (from 0) of a dimension of `length` cut into `pieces` runs as
/// even as possible: lengths differ by at most one and the first pieces get the
/// extra elements. Requires 1 <= pieces <= length and index < pieces.
piece piece_of(std::size_t length, std::size_t pieces, std::size_t index);

/// The part of a variable with dimensions `var_dims` (ids, slowest varying
/// first) that a tile holds, given the tile's piece of every dimension.
std::vector<piece> var_part(const std::vector<int>& var_dims, const std::vector<piece>& dim_pieces);

/// Whether a tiling with these piece counts, numbered from `start`, has every
/// tile number within `width` decimal digits.
bool numbering_fits(const std::vector<std::size_t>& pieces_per_axis, unsigned long start,
                    int width);

/// The number of tiles of a tiling (the product of the piece counts); only for
/// tilings for which numbering_fits holds, so the product cannot overflow.
std::size_t tile_count(const std::vector<std::size_t>& pieces_per_axis);

/// The piece index along every axis of tile `tile` (counted from 0 within the
/// tiling). The first axis varies fastest: tile = i0 + n0 * (i1 + n1 * (i2 + ...)).
std::vector<std::size_t> piece_indices(const std::vector<std::size_t>& pieces_per_axis,
                                       std::size_t tile);

/// "<base>.<number>" with the number zero-padded to `width` digits.
std::string tile_name(const std::string& base, unsigned long number, int width);
