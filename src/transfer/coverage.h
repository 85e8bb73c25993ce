#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ingest/file_desc.h"
#include "ingest/output_shape.h"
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

struct overlap {
  int earlier;  // index of the earlier box
  piece_box common;
};

// Which boxes lie where, so that a new box meets only its neighbours: a grid
// over the full domain whose cells are about one piece large, each listing
// the boxes that reach into it. A box that reaches into very many cells is
// kept aside and met by every new box.
struct box_grid {
  std::vector<long> cell;   // cell size along each dimension
  std::vector<long> cells;  // cells along each dimension
  std::vector<std::vector<int>> members;
  std::vector<int> wide;
};

/// What the run's tiles placed of one variable.
struct var_cover {
  std::vector<piece_box> boxes;              // in the order the files placed them
  std::vector<int> box_file;                 // the file of each box (its place in a block)
  std::vector<std::vector<overlap>> shared;  // each box's overlaps with earlier ones, latest first
  std::vector<int> box_of_file;              // by place in a block: its box, or -1
  box_grid grid;
  std::vector<int> met;  // by box: the last new box that met it
  int seen_file = -1;    // the file whose box was looked up last
  int current = -1;      // that file's box
  int conflict_a = -1;   // files of the first conflicting overlap
  int conflict_b = -1;
};

/// What a run's tiles covered so far, variable by variable.
struct coverage_record {
  std::vector<var_cover> covers;
  std::vector<std::string> file_names;  // by place in a block
  int current_file = -1;
};

/// A new block begins: its files come in the same order as in every block.
void coverage_begin_block(coverage_record& c);

/// The next file of the block, accepted for the join, is about to place its
/// pieces; `name` names it in the warnings.
void coverage_begin_file(coverage_record& c, const char* name);

/// Called before piece `p` of tile `in` is placed into `buffer` (elements of
/// `width` bytes): notes the piece's box, and compares its values with what
/// the buffer holds where earlier tiles' pieces overlap it.
void coverage_check_piece(coverage_record& c, const file_desc& in, const piece& p,
                          std::size_t width, const std::byte* buffer);

/// After the walk: for each decomposed variable of the output `shape`, one
/// warning when points of it lie in no input file (a note at -v instead when
/// appending, or where -m fills the holes with a value: `hole_value` flags
/// those variables, null without -m) and one when two tiles placed
/// different values on the same points. `record_count` 0 leaves out the
/// record variables. Returns the number of warnings printed.
int report_coverage(const coverage_record& c, const output_shape& shape, int record_count,
                    const std::uint8_t* hole_value, std::uint8_t verbosity);

/// The first overlap with different values noted of each of the variables
/// 0 .. `var_count` - 1, as the places in a block of its two files (-1, -1
/// for none): a parallel join gathers what each process noted of its blocks.
std::vector<int> coverage_conflicts(const coverage_record& c, int var_count);

/// Takes the first such overlap of variable `v` from another process, unless
/// one is noted already.
void take_coverage_conflict(coverage_record& c, int v, int earlier, int later);
