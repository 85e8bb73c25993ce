#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/nc_fixture.h"

// Whole sets of tiles that disagree with one another, for the randomized set
// test and the set fuzz target. A set starts from a random schema cut into a
// regular grid of tiles; then some tiles are changed the way broken model
// runs and careless scripts change them (a variable's rank, type or place in
// the list, a dimension's name, length or record membership, the
// decomposition attribute, the record count, "NumFilesInSet", a tile left
// off the command line or cut off; last, after every other choice, maybe one
// tile's piece ending off its length or where no piece can end, its record
// coordinate split, or all its variables in another order, then maybe a tile
// of another time segment). What the join of such a set must be is computed
// from the description alone (support/set_oracle.h).

/// Where every choice of the generator comes from: the bytes of a fuzz input,
/// or, without bytes, a splitmix64 stream from a seed. A choice consumes the
/// same bytes either way, so the bytes a seed's stream handed out (`log`) are
/// a fuzz input that makes the same set. Past the end of the bytes every
/// byte is 0, which makes the simplest choice.
struct byte_source {
  bool from_bytes = false;  // false: the stream of `state`
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t at = 0;
  std::uint64_t state = 0;
  std::uint64_t word = 0;  // the stream's current word and its bytes left
  int left = 0;
  std::vector<std::uint8_t>* log = nullptr;  // when set, every byte handed out
};

byte_source seeded_source(std::uint64_t seed);
byte_source bytes_source(const std::uint8_t* data, std::size_t size);

std::uint8_t next_byte(byte_source& src);
/// A number in [0, n), n from 1 to 65536.
long draw_below(byte_source& src, long n);
long draw_between(byte_source& src, long lo, long hi);
/// True with about `percent` percent; a 0 byte says no.
bool draw_chance(byte_source& src, int percent);

struct set_tile {
  std::string name;  // the file name, inside the set's directory
  fx_file file;      // what is written, values included
  bool listed = true;
  int truncate_share = -1;           // 0..255: the file is cut to that share of its bytes
  std::vector<std::string> changes;  // what was done to this tile, for the description
};

struct random_set {
  std::string schema;                // the base schema, for the description
  std::vector<set_tile> tiles;       // the whole set, in grid order
  std::vector<int> order;            // the listed tiles, in command-line order
  std::vector<std::string> options;  // before the output name
  bool use_missing = false;          // -m
  int output_format = NC_FORMAT_CLASSIC;
  int blocking_factor = -1;  // the -k value; -1: none given
  // Above 0: "NumFilesInSet" of every tile, fewer than the tiles of the
  // grid, so that the listed tiles are read in groups of that many.
  int group_size = 0;
};

/// The index of the dimension or variable `name` of `f`, or -1.
int dim_index(const fx_file& f, const std::string& name);
int var_index(const fx_file& f, const std::string& name);

/// The name of the output, in the set's directory.
inline constexpr const char* random_set_output = "out.nc";

random_set make_random_set(byte_source& src);

/// Writes the listed tiles into `dir` (cutting off those to be cut) and
/// returns the bytes of each, in the order of `set.order`.
std::vector<std::string> write_random_set(const random_set& set, const std::filesystem::path& dir);

/// The arguments of the run: the options, the output name, the listed tiles.
std::vector<std::string> random_set_args(const random_set& set);

/// The schema, every tile's piece and changes, and the command line.
std::string describe_random_set(const random_set& set);
