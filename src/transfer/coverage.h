#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ingest/file_desc.h"
#include "transfer/assemble.h"

/// A box of a variable's full domain, along its dimensions other than the
/// record one: where one tile's piece lies.
struct piece_box {
  std::vector<long> start;   // 0-based, in the full domain
  std::vector<long> length;  // elements along each dimension
  bool operator==(const piece_box&) const = default;
};

/// How many points of a domain of `full` lengths no box covers. Exact, and
/// cheap for the few boxes of a tiling: it sweeps the boxes' edges one
/// dimension at a time instead of marking points.
long long uncovered_points(const std::vector<long>& full, const std::vector<piece_box>& boxes);

/// The common part of `a` and `b`; false when they do not overlap.
bool intersect(const piece_box& a, const piece_box& b, piece_box& common);

// What the tiles of a run covered is worked out from the boxes of their
// pieces, which are the same in every record and every block: each file's box
// of each variable is noted once, with the earlier boxes it overlaps, and
// only those overlaps are compared value by value as the pieces are placed.

/// A new block begins: its files come in the same order as in every block.
void coverage_begin_block();

/// The next file of the block, accepted for the join, is about to place its
/// pieces; `name` names it in the warnings.
void coverage_begin_file(const char* name);

/// Called before piece `p` of tile `in` is placed into `buffer` (elements of
/// `width` bytes): notes the piece's box, and compares its values with what
/// the buffer holds where earlier tiles' pieces overlap it.
void coverage_check_piece(const file_desc& in, const piece& p, std::size_t width,
                          const std::byte* buffer);

/// After the walk: for each decomposed variable of the output, one warning
/// when points of it lie in no input file (a note at -v instead when
/// appending, or where -m fills the holes with a value: `hole_value` flags
/// those variables, null without -m) and one when two tiles placed
/// different values on the same points. `record_count` 0 leaves out the
/// record variables. Returns the number of warnings printed.
int report_coverage(int record_count, const std::uint8_t* hole_value, std::uint8_t verbosity);

/// The first overlap with different values noted of each of the variables
/// 0 .. `var_count` - 1, as the places in a block of its two files (-1, -1
/// for none): a parallel join gathers what each process noted of its blocks.
std::vector<int> coverage_conflicts(int var_count);

/// Takes the first such overlap of variable `v` from another process, unless
/// one is noted already.
void take_coverage_conflict(int v, int earlier, int later);

/// Forgets everything noted, so that one process can make several runs.
void reset_coverage();
