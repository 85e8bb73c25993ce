#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/nc_fixture.h"
#include "support/random_set.h"

// What the join of a random set (support/random_set.h) must be, worked out
// from the description of its tiles alone by the rules of joining a whole
// set: which tiles are refused and why, and when none is, the output to the
// last bit and the warnings the run prints.
//
// Refused: a tile that is cut off, or whose "domain_decomposition" is not
// four integers, puts its piece outside the full domain, ends it before its
// first index or past the domain, or splits the record dimension; then,
// against the defining tile (the first listed one not refused so far), a
// tile with a variable that differs from the output's of its name in type,
// rank, a dimension's name, record membership or length (the full length
// where the tile decomposes the dimension), or that is decomposed in one and
// not the other; a tile with a variable the output lacks, or lacking a
// decomposed one; a tile with another number of records. The order of the
// variables in a tile does not count. Left open: a tile whose record dimension only it or only
// the defining tile has, where no variable compared shows it; the join may
// refuse it or take it. Refused as well, of the tiles that fit: one whose
// record coordinate (the variable named after the record dimension, with
// that dimension alone) differs from the defining tile's at some record, bit
// for bit, a NaN being the same as any NaN: a tile of another time segment.
//
// Joined: the defining tile's dimensions (decomposed ones at full length),
// variables and attributes without "domain_decomposition", its global
// attributes without "NumFilesInSet" and with "filename" naming the output;
// decomposed variables from every tile in the order listed, the later tile
// winning, holes 0 or under -m the missing value; the others from the
// defining tile. Warnings: holes (without -m), overlaps with different
// values, a "NumFilesInSet" unlike the first tile's, a piece whose last
// index disagrees with the tile's length (placed by the length).

struct set_expectation {
  std::vector<std::string> refused;     // the tiles the join must refuse ...
  std::vector<std::string> may_refuse;  // the tiles it may refuse where the rules leave it open
  std::vector<std::string> reasons;     // why, one line each
  fx_file output;                       // when none is refused: the joined file, values aside
  std::vector<std::vector<unsigned char>> values;  // each output variable's bytes
  std::vector<std::string> warnings;               // lines standard error must hold, once each
  // A variable whose pieces overlap with different values gets one line that
  // names two of the tiles that disagree.
  struct conflict {
    std::string var;
    std::vector<std::pair<std::string, std::string>> pairs;
  };
  std::vector<conflict> conflicts;
  std::vector<std::string> optional_lines;  // lines standard error may hold
};

set_expectation expect_join(const random_set& set);

/// The refusals or the warnings, for a failure report.
std::string describe_expectation(const set_expectation& e);

/// What is wrong with a run of `set` in `dir` that ended with `status` and
/// printed `err` on standard error, `tile_bytes` being what write_random_set
/// wrote; empty when the run did what the rules say.
std::string check_set_run(const random_set& set, const set_expectation& e, int status,
                          const std::string& err, const std::filesystem::path& dir,
                          const std::vector<std::string>& tile_bytes);
