// End-to-end tests of tilesplit: the tiles it writes are read back and put
// together again, and compared with the input byte for byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/fixture_checks.h"
#include "support/messages.h"
#include "support/nc_fixture.h"
#include "support/numbered_name.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"
#include "tilesplit/messages.h"

namespace {

namespace fs = std::filesystem;

using range = std::pair<long, long>;  // first and last index, counted from 1

// Tests hand over bare names such as "in.nc" and "out" and then look for the results under
// dir.path, so the tool has to work relative to that directory.
run_result tilesplit(const temp_dir& dir, const std::vector<std::string>& args,
                     const run_limits& limits = {}) {
  return run_tool(tool_path("tilesplit"), args, dir.path, limits);
}

// Entries of any kind are listed by bare name, directories too, without going into them. Tests
// compare the result with an exact set, so a leftover temporary file or an extra tile fails them
// just as a missing tile does.
std::set<std::string> files_in(const temp_dir& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path))
    names.insert(entry.path().filename().string());
  return names;
}

// ASSERT_* returns from the enclosing function, which must therefore return void. It ends this
// helper only: the caller goes on, though the test is marked as failed. Closing is checked because
// buffered text may reach the file, and fail, no sooner than that.
void write_text(const std::string& path, const char* text) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr) << path;
  std::fputs(text, file);
  ASSERT_EQ(std::fclose(file), 0) << path;
}

// Each value is computed from its index rather than by adding the step to the one before, so
// rounding errors do not pile up. ramp(10, 0, 36) gives 0, 36, ... 324.
std::vector<double> ramp(std::size_t n, double first, double step) {
  std::vector<double> values;
  for (std::size_t i = 0; i < n; ++i) values.push_back(first + step * static_cast<double>(i));
  return values;
}

// Three records, two coordinate dimensions and one without a coordinate
// variable; every classic type, a scalar, text, a variable with its
// dimensions in the other order, and variables without a split dimension.
fx_file grid(int format = NC_FORMAT_CLASSIC) {
  // Tests rely on the order of the lists below: dims[0] is time, vars[1] is lon, vars[2] is t, and
  // the global attributes are title, then version. Moving an entry makes them change or check the
  // wrong one. The lengths 5 and 10 leave a remainder for several of the piece counts used, so
  // uneven pieces occur.
  fx_file f;
  f.format = format;
  f.dims = {{"time", 3, true}, {"lat", 5, false}, {"lon", 10, false}, {"nv", 2, false}};
  std::vector<double> code;
  std::vector<double> mask;
  // Both formulas stay within the range of their type and give 50 different values, so a misplaced
  // element shows. At k = 0, code is -1000 and mask -128; at k = 49 they are 1813 - 1000 = 813 and
  // 245 - 128 = 117.
  for (int k = 0; k < 50; ++k) {
    code.push_back((k * 37) % 2000 - 1000);
    mask.push_back(k * 5 % 256 - 128);
  }
  // The value counts must match the dimensions: 3 * 5 * 10 = 150 for t, 10 * 5 = 50 for code and
  // mask, 10 * 2 = 20 characters for label. Since code has lon before lat, a cut along lat takes a
  // short run out of each of its rows, where in mask it takes whole rows.
  f.vars = {
      {"lat", NC_DOUBLE, {"lat"}, {text_att("units", "degrees_north")}, {-60, -30, 0, 30, 60}, ""},
      {"lon", NC_DOUBLE, {"lon"}, {text_att("units", "degrees_east")}, ramp(10, 0, 36), ""},
      {"t",
       NC_FLOAT,
       {"time", "lat", "lon"},
       {text_att("long_name", "temperature"), num_att("missing_value", NC_FLOAT, {-999})},
       ramp(150, -7.3, 0.1),
       ""},
      {"code",
       NC_SHORT,
       {"lon", "lat"},
       {num_att("valid_range", NC_SHORT, {-1000, 1000})},
       code,
       ""},
      {"mask", NC_BYTE, {"lat", "lon"}, {}, mask, ""},
      {"count", NC_INT, {"time"}, {}, {100000, -5, 7}, ""},
      {"label", NC_CHAR, {"lon", "nv"}, {}, {}, "a0b1c2d3e4f5g6h7i8j9"},
      {"scale", NC_DOUBLE, {}, {}, {1.0 / 3.0}, ""},
      {"bnds", NC_INT, {"nv"}, {}, {1, 2}, ""},
  };
  f.gatts = {text_att("title", "test grid"), num_att("version", NC_DOUBLE, {2.5})};
  return f;
}

// The result points into `atts` and is good only while that vector lives unchanged; nullptr means
// that no attribute has the name.
const fx_att* find_att(const std::vector<fx_att>& atts, const std::string& name) {
  for (const fx_att& att : atts)
    if (att.name == name) return &att;
  return nullptr;
}

// -1 for an unknown name cannot be mistaken for a length, since an empty dimension has length 0.
long dim_len(const fx_file& file, const std::string& name) {
  for (const fx_dim& dim : file.dims)
    if (dim.name == name) return dim.len;
  return -1;
}

// As with find_att, the result points into the argument, so callers keep the fx_file in a variable
// of their own. offset_in_full takes nullptr as a dimension without coordinates; the tests assert
// against it.
const fx_var* find_var(const fx_file& file, const std::string& name) {
  for (const fx_var& var : file.vars)
    if (var.name == name) return &var;
  return nullptr;
}

// The product over no lengths is 1, which makes a scalar such as scale count as one element in
// scatter and expect_tiles_rebuild.
std::size_t product(const std::vector<std::size_t>& extent) {
  std::size_t n = 1;
  for (const std::size_t len : extent) n *= len;
  return n;
}

// The dimension lengths of `var` in `file`, records included.
std::vector<std::size_t> shape_of(const fx_file& file, const fx_var& var) {
  // Lengths come in the order of the variable's dimensions, not the file's: code is {10, 5} in
  // grid() and {5, 5} in a tile of lon=2. A name the file lacks adds nothing and leaves the result
  // shorter than var.dims.
  std::vector<std::size_t> shape;
  for (const std::string& dim : var.dims)
    for (const fx_dim& d : file.dims)
      if (d.name == dim) shape.push_back(static_cast<std::size_t>(d.len));
  return shape;
}

// Where a tile's part of `var` starts in the full variable, from the tile's
// own domain_decomposition attributes.
std::vector<std::size_t> offset_in_full(const fx_file& tile, const fx_var& var) {
  std::vector<std::size_t> offset;
  for (const std::string& dim : var.dims) {
    const fx_var* coord = find_var(tile, dim);
    const fx_att* dd = coord ? find_att(coord->atts, "domain_decomposition") : nullptr;
    // The third value is the piece's first index, counted from 1, so {1, 10, 5, 7} puts the part
    // at offset 4. Without the attribute, as for time and nv, or with a wrong number of values,
    // the part is taken to start at 0. For a dimension cut into several pieces that would pile the
    // parts on top of each other, which the hit counts reveal.
    offset.push_back(dd && dd->values.size() == 4 ? static_cast<std::size_t>(dd->values[2] - 1)
                                                  : 0);
  }
  return offset;
}

// Copies a part (C order, of extent `count`) into the full variable at
// `offset`, counting in `hits` how often each element is placed. An element
// placed before must come again with the same bytes; `clashes` counts those
// that do not.
void scatter(const std::vector<unsigned char>& part, const std::vector<std::size_t>& count,
             const std::vector<std::size_t>& offset, const std::vector<std::size_t>& shape,
             std::size_t element_size, std::vector<unsigned char>& full, std::vector<int>& hits,
             int& clashes) {
  // A part of the wrong size would send the loop past its end. The assertion leaves only scatter;
  // the caller goes on, and the elements not counted in `hits` fail its check as well.
  ASSERT_EQ(part.size(), product(count) * element_size);
  // The position inside the part, moved on like an odometer at the end of each round. For a scalar
  // it is empty, and the body runs once with `linear` at 0.
  std::vector<std::size_t> index(count.size(), 0);
  for (std::size_t e = 0; e < product(count); ++e) {
    std::size_t linear = 0;
    for (std::size_t d = 0; d < shape.size(); ++d) {
      // Keeps `linear` inside `full` and `hits`. An index past the end of one dimension could
      // otherwise land on an element of the next row without a sign.
      ASSERT_LT(offset[d] + index[d], shape[d]);
      // Builds the C-order index one dimension at a time: with shape {5, 10}, offset {0, 4} and
      // index {2, 1}, linear becomes 2, then 2 * 10 + 4 + 1 = 25.
      linear = linear * shape[d] + offset[d] + index[d];
    }
    unsigned char* target = &full[linear * element_size];
    const unsigned char* source = &part[e * element_size];
    // The count goes up in either case, but only the first placing copies. Later ones are compared
    // and not written, so a tile with a differing copy cannot be covered up by the next tile.
    if (hits[linear]++ == 0)
      std::memcpy(target, source, element_size);
    else if (std::memcmp(target, source, element_size) != 0)
      ++clashes;
    // The last dimension moves fastest. With count {5, 3}, index {0, 2} first becomes {0, 3}, is
    // set back to {0, 0} and carries over to {1, 0}. Testing `d-- > 0` lets the unsigned d stop
    // after 0.
    for (std::size_t d = count.size(); d-- > 0;) {
      if (++index[d] < count[d]) break;
      index[d] = 0;
    }
  }
}

// Puts every variable together again from the tiles, placing each part where
// the tile's domain_decomposition says, and compares it with the input byte
// for byte. `pieces` gives the piece count of every split dimension: a
// variable is covered once by the tiles of each combination of pieces of the
// split dimensions it does not have (a variable without split dimensions is a
// whole copy in every tile).
void expect_tiles_rebuild(const std::string& input, const std::vector<std::string>& tiles,
                          const std::map<std::string, std::size_t>& pieces) {
  const fx_file original = read_fixture(input);
  std::vector<fx_file> tile_files;
  for (const std::string& tile : tiles) tile_files.push_back(read_fixture(tile));
  for (const fx_var& var : original.vars) {
    SCOPED_TRACE("variable " + var.name);
    // Raw bytes rather than the fixture's values, which are doubles, so a difference in any bit of
    // the stored type counts.
    const std::vector<unsigned char> want = read_var_bytes(input, var.name);
    const std::vector<std::size_t> shape = shape_of(original, var);
    ASSERT_GT(product(shape), 0u);
    // The element size follows from the byte count: t has 600 bytes for 150 elements, so 4. The
    // assertion before it rules out a division by 0.
    const std::size_t element_size = want.size() / product(shape);
    // With pieces of 3 for lon and 2 for lat there are 6 tiles. t has 6 pieces of its own and is
    // covered 6 / 6 = 1 time, lon is covered 6 / 3 = 2 times, lat 3 times and scale 6 times. The
    // division is exact as long as the tiles are the full product of the pieces.
    std::size_t own_pieces = 1;
    for (const std::string& dim : var.dims)
      if (const auto p = pieces.find(dim); p != pieces.end()) own_pieces *= p->second;

    // Starting from zeros loses nothing, because `hits` tells a real 0 from an element that no
    // tile placed.
    std::vector<unsigned char> full(want.size(), 0);
    std::vector<int> hits(product(shape), 0);
    int clashes = 0;
    for (std::size_t t = 0; t < tiles.size(); ++t) {
      SCOPED_TRACE(tiles[t]);
      const fx_var* tile_var = find_var(tile_files[t], var.name);
      ASSERT_NE(tile_var, nullptr);
      scatter(read_var_bytes(tiles[t], var.name), shape_of(tile_files[t], *tile_var),
              offset_in_full(tile_files[t], *tile_var), shape, element_size, full, hits, clashes);
    }
    // The three checks complete each other: `hits` finds gaps and repeats, `clashes` finds later
    // copies that disagree with the first, and the bytes find values that are wrong or in the
    // wrong place.
    EXPECT_EQ(hits, std::vector<int>(product(shape), static_cast<int>(tiles.size() / own_pieces)));
    EXPECT_EQ(clashes, 0);
    EXPECT_EQ(full, want);
  }
}

// ---------------------------------------------------------------------------
// The tiling: pieces, numbering, the attributes and the data of every tile.

struct tiling_case {
  // Becomes part of the test's name, so within the suite it must be unique and made of letters,
  // digits and underscores.
  const char* name;
  std::vector<std::string> options;
  // Per tile in number order: the expected range of every split dimension.
  std::vector<std::map<std::string, range>> tiles;
  // gtest finds this through argument-dependent lookup, and PrintToStringParamName takes what it
  // prints as the name of the case. Without it gtest would print the struct as raw bytes, which
  // make no valid test name.
  friend void PrintTo(const tiling_case& c, std::ostream* os) { *os << c.name; }
};

class tiling_test : public testing::TestWithParam<tiling_case> {};

// Splits grid() with the options of the case and checks in three steps: the set of files, the
// structure and attributes of each tile, and the data through expect_tiles_rebuild. The table
// spells the ranges out by hand, so the tiling is compared with them and not with a second copy of
// the rule.
TEST_P(tiling_test, tiles_carry_their_piece_and_rebuild_the_input) {
  const tiling_case& c = GetParam();
  temp_dir dir;
  const fx_file input = grid();
  write_fixture(dir.file("in.nc"), input);

  std::vector<std::string> args = c.options;
  args.insert(args.end(), {"in.nc", "out"});
  const run_result run = tilesplit(dir, args);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");

  // Without --start and --width, numbers begin at 0 and have four digits, so entry t of the table
  // is the tile with number t.
  std::set<std::string> want_files = {"in.nc"};
  std::vector<std::string> tiles;
  for (std::size_t t = 0; t < c.tiles.size(); ++t) {
    const std::string name = numbered_name("out", 4, static_cast<int>(t));
    want_files.insert(name);
    tiles.push_back(dir.file(name));
  }
  ASSERT_EQ(files_in(dir), want_files);

  std::map<std::string, std::size_t> pieces;
  // The piece counts come from the table itself: for lon=3 with lat=2, the six tiles hold three
  // different ranges of lon and two of lat. The first tile supplies the dimension names, so a case
  // needs at least one tile, and the others must name the same dimensions, or at() throws.
  for (const auto& [dim, r] : c.tiles.front()) {
    std::set<range> distinct;
    for (const auto& tile_ranges : c.tiles) distinct.insert(tile_ranges.at(dim));
    pieces[dim] = distinct.size();
  }

  for (std::size_t t = 0; t < tiles.size(); ++t) {
    SCOPED_TRACE(tiles[t]);
    const fx_file tile = read_fixture(tiles[t]);
    const std::map<std::string, range>& ranges = c.tiles[t];
    EXPECT_EQ(tile.format, NC_FORMAT_CLASSIC);

    // Asserted, not just expected, since the loop indexes the tile's dimensions by those of the
    // input.
    ASSERT_EQ(tile.dims.size(), input.dims.size());
    for (std::size_t d = 0; d < input.dims.size(); ++d) {
      const fx_dim& dim = input.dims[d];
      SCOPED_TRACE("dimension " + dim.name);
      EXPECT_EQ(tile.dims[d].name, dim.name);
      EXPECT_EQ(tile.dims[d].unlimited, dim.unlimited);
      const auto r = ranges.find(dim.name);
      // Both ends belong to the range, hence the + 1: {5, 7} has length 3. A dimension that is not
      // in the table keeps its full length.
      EXPECT_EQ(tile.dims[d].len,
                r == ranges.end() ? dim.len : r->second.second - r->second.first + 1);
    }

    ASSERT_EQ(tile.vars.size(), input.vars.size());
    for (std::size_t v = 0; v < input.vars.size(); ++v) {
      const fx_var& var = input.vars[v];
      SCOPED_TRACE("variable " + var.name);
      EXPECT_EQ(tile.vars[v].name, var.name);
      EXPECT_EQ(tile.vars[v].type, var.type);
      EXPECT_EQ(tile.vars[v].dims, var.dims);
      std::vector<fx_att> want_atts = var.atts;
      // The ranges are keyed by dimension but looked up here by variable name. A match is
      // therefore the coordinate variable of a split dimension, the one kind that gains the
      // attribute, placed after its own. For the second of three pieces of lon it is {1, 10, 5,
      // 7}.
      const auto r = ranges.find(var.name);
      if (r != ranges.end()) {
        const long full = dim_len(input, var.name);
        want_atts.push_back(
            num_att("domain_decomposition", NC_INT,
                    {1, static_cast<double>(full), static_cast<double>(r->second.first),
                     static_cast<double>(r->second.second)}));
      }
      expect_same_atts(tile.vars[v].atts, want_atts);
    }

    std::vector<fx_att> want_gatts = input.gatts;
    // The count of the whole set, the same in each tile, comes after the input's own global
    // attributes.
    want_gatts.push_back(num_att("NumFilesInSet", NC_INT, {static_cast<double>(c.tiles.size())}));
    expect_same_atts(tile.gatts, want_gatts);
  }

  expect_tiles_rebuild(dir.file("in.nc"), tiles, pieces);
}

// Ten elements in three pieces give 4, 3, 3 and in four pieces 3, 3, 2, 2: the remainder goes, one
// element each, to the first pieces. The dimension of the first --split changes from one tile to
// the next, the second's once the first has gone through its pieces, so swapping the options
// changes the numbering. The three buffer cases expect equal ranges, because the buffer size may
// change how data is copied but not what is written.
INSTANTIATE_TEST_SUITE_P(
    tilesplit, tiling_test,
    testing::Values(tiling_case{"uneven_pieces_give_the_first_the_extra",
                                {"--split", "lon=3"},
                                {{{"lon", {1, 4}}}, {{"lon", {5, 7}}}, {{"lon", {8, 10}}}}},
                    tiling_case{"one_piece", {"--split", "lon=1"}, {{{"lon", {1, 10}}}}},
                    tiling_case{"as_many_pieces_as_elements",
                                {"--split", "lat=5"},
                                {{{"lat", {1, 1}}},
                                 {{"lat", {2, 2}}},
                                 {{"lat", {3, 3}}},
                                 {{"lat", {4, 4}}},
                                 {{"lat", {5, 5}}}}},
                    tiling_case{"first_split_varies_fastest",
                                {"--split", "lon=3", "--split", "lat=2"},
                                {{{"lon", {1, 4}}, {"lat", {1, 3}}},
                                 {{"lon", {5, 7}}, {"lat", {1, 3}}},
                                 {{"lon", {8, 10}}, {"lat", {1, 3}}},
                                 {{"lon", {1, 4}}, {"lat", {4, 5}}},
                                 {{"lon", {5, 7}}, {"lat", {4, 5}}},
                                 {{"lon", {8, 10}}, {"lat", {4, 5}}}}},
                    tiling_case{"order_of_the_options_decides_the_numbering",
                                {"--split", "lat=2", "--split", "lon=4"},
                                {{{"lat", {1, 3}}, {"lon", {1, 3}}},
                                 {{"lat", {4, 5}}, {"lon", {1, 3}}},
                                 {{"lat", {1, 3}}, {"lon", {4, 6}}},
                                 {{"lat", {4, 5}}, {"lon", {4, 6}}},
                                 {{"lat", {1, 3}}, {"lon", {7, 8}}},
                                 {{"lat", {4, 5}}, {"lon", {7, 8}}},
                                 {{"lat", {1, 3}}, {"lon", {9, 10}}},
                                 {{"lat", {4, 5}}, {"lon", {9, 10}}}}},
                    // Small buffers cut the copies: one element at a time; runs of 4
                    // floats, so each row of 5 ends with a short run; two rows of 5 at
                    // a time, so each record of 3 rows ends with a short run.
                    tiling_case{"one_element_at_a_time",
                                {"--split", "lon=2", "--split", "lat=2", "--buffer-size", "1"},
                                {{{"lon", {1, 5}}, {"lat", {1, 3}}},
                                 {{"lon", {6, 10}}, {"lat", {1, 3}}},
                                 {{"lon", {1, 5}}, {"lat", {4, 5}}},
                                 {{"lon", {6, 10}}, {"lat", {4, 5}}}}},
                    tiling_case{"buffer_cuts_rows",
                                {"--split", "lon=2", "--split", "lat=2", "--buffer-size", "16"},
                                {{{"lon", {1, 5}}, {"lat", {1, 3}}},
                                 {{"lon", {6, 10}}, {"lat", {1, 3}}},
                                 {{"lon", {1, 5}}, {"lat", {4, 5}}},
                                 {{"lon", {6, 10}}, {"lat", {4, 5}}}}},
                    tiling_case{"buffer_takes_some_rows",
                                {"--split", "lon=2", "--split", "lat=2", "--buffer-size", "40"},
                                {{{"lon", {1, 5}}, {"lat", {1, 3}}},
                                 {{"lon", {6, 10}}, {"lat", {1, 3}}},
                                 {{"lon", {1, 5}}, {"lat", {4, 5}}},
                                 {{"lon", {6, 10}}, {"lat", {4, 5}}}}}),
    ::testing::PrintToStringParamName());

// Attributes of the names tilesplit writes, already in the input, are replaced
// where they stand rather than repeated.
TEST(tilesplit, replaces_existing_decomposition_attributes_in_place) {
  temp_dir dir;
  fx_file input = grid();
  // The old values differ from the right ones, so an attribute left untouched is noticed. Standing
  // ahead of units, it also tells a replacement in place from a removal followed by an append,
  // which would put it last.
  input.vars[1].atts.insert(input.vars[1].atts.begin(),
                            num_att("domain_decomposition", NC_INT, {1, 99, 5, 9}));
  // Put between title and version, so that neither the start nor the end of the list would pass
  // for its old place.
  input.gatts.insert(input.gatts.begin() + 1, num_att("NumFilesInSet", NC_INT, {42}));
  write_fixture(dir.file("in.nc"), input);

  const run_result run = tilesplit(dir, {"--split", "lon=2", "in.nc", "out"});
  ASSERT_EQ(run.status, 0) << run.err;
  // This tile holds elements 6 to 10 of lon, so three of the four numbers have to change from the
  // old {1, 99, 5, 9}.
  const fx_file tile = read_fixture(dir.file("out.0001"));
  const fx_var* lon = find_var(tile, "lon");
  ASSERT_NE(lon, nullptr);
  expect_same_atts(lon->atts, {num_att("domain_decomposition", NC_INT, {1, 10, 6, 10}),
                               text_att("units", "degrees_east")});
  expect_same_atts(tile.gatts,
                   {text_att("title", "test grid"), num_att("NumFilesInSet", NC_INT, {2}),
                    num_att("version", NC_DOUBLE, {2.5})});
}

// ---------------------------------------------------------------------------
// Formats, number widths and the first number.

struct naming_case {
  const char* name;
  int input_format;
  // Added behind --split lon=2, so each case makes two tiles and lists two names.
  std::vector<std::string> options;
  int tile_format;
  std::vector<std::string> tiles;
  friend void PrintTo(const naming_case& c, std::ostream* os) { *os << c.name; }
};

class naming_test : public testing::TestWithParam<naming_case> {};

// Varies what tiling_test leaves at its defaults: the format, the width of the numbers and the
// first number. The data is rebuilt in each case too, since the bytes must come out the same
// whatever format carries them.
TEST_P(naming_test, tiles_have_the_format_and_names_asked_for) {
  const naming_case& c = GetParam();
  temp_dir dir;
  write_fixture(dir.file("in.nc"), grid(c.input_format));

  std::vector<std::string> args = {"--split", "lon=2"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  args.insert(args.end(), {"in.nc", "out"});
  const run_result run = tilesplit(dir, args);
  ASSERT_EQ(run.status, 0) << run.err;

  std::set<std::string> want_files(c.tiles.begin(), c.tiles.end());
  want_files.insert("in.nc");
  ASSERT_EQ(files_in(dir), want_files);
  std::vector<std::string> paths;
  for (const std::string& name : c.tiles) {
    SCOPED_TRACE(name);
    paths.push_back(dir.file(name));
    const fx_file tile = read_fixture(paths.back());
    EXPECT_EQ(tile.format, c.tile_format);
    // dims[0] is time in grid(). It has to stay the record dimension, with its three records,
    // through a change of format as well.
    EXPECT_TRUE(tile.dims[0].unlimited);
    EXPECT_EQ(tile.dims[0].len, 3);
  }
  expect_tiles_rebuild(dir.file("in.nc"), paths, {{"lon", 2}});
}

// Without --format or --deflate a tile takes the input's format. The classic formats cannot be
// compressed, so --deflate moves a classic input to the netCDF-4 classic model, while a netCDF-4
// input stays as it is. With --start 999998 the two tiles end on 999999, the greatest number of
// six digits; numbers_beyond_the_width in error_test is the other side of that limit.
INSTANTIATE_TEST_SUITE_P(tilesplit, naming_test,
                         testing::Values(naming_case{"classic_stays_classic",
                                                     NC_FORMAT_CLASSIC,
                                                     {},
                                                     NC_FORMAT_CLASSIC,
                                                     {"out.0000", "out.0001"}},
                                         naming_case{"offset_64bit_stays",
                                                     NC_FORMAT_64BIT_OFFSET,
                                                     {},
                                                     NC_FORMAT_64BIT_OFFSET,
                                                     {"out.0000", "out.0001"}},
                                         naming_case{"netcdf4_classic_stays",
                                                     NC_FORMAT_NETCDF4_CLASSIC,
                                                     {},
                                                     NC_FORMAT_NETCDF4_CLASSIC,
                                                     {"out.0000", "out.0001"}},
                                         naming_case{"netcdf4_stays",
                                                     NC_FORMAT_NETCDF4,
                                                     {},
                                                     NC_FORMAT_NETCDF4,
                                                     {"out.0000", "out.0001"}},
                                         naming_case{"deflated_netcdf4_stays",
                                                     NC_FORMAT_NETCDF4,
                                                     {"--deflate", "1"},
                                                     NC_FORMAT_NETCDF4,
                                                     {"out.0000", "out.0001"}},
                                         naming_case{"deflated_classic_takes_the_classic_model",
                                                     NC_FORMAT_CLASSIC,
                                                     {"--deflate", "1"},
                                                     NC_FORMAT_NETCDF4_CLASSIC,
                                                     {"out.0000", "out.0001"}},
                                         naming_case{"format_64bit",
                                                     NC_FORMAT_CLASSIC,
                                                     {"--format", "64bit"},
                                                     NC_FORMAT_64BIT_OFFSET,
                                                     {"out.0000", "out.0001"}},
                                         naming_case{"format_netcdf4_classic",
                                                     NC_FORMAT_CLASSIC,
                                                     {"--format", "netcdf4-classic"},
                                                     NC_FORMAT_NETCDF4_CLASSIC,
                                                     {"out.0000", "out.0001"}},
                                         naming_case{"format_classic",
                                                     NC_FORMAT_NETCDF4_CLASSIC,
                                                     {"--format", "classic"},
                                                     NC_FORMAT_CLASSIC,
                                                     {"out.0000", "out.0001"}},
                                         naming_case{"width_6",
                                                     NC_FORMAT_CLASSIC,
                                                     {"--width", "6"},
                                                     NC_FORMAT_CLASSIC,
                                                     {"out.000000", "out.000001"}},
                                         naming_case{"start_7",
                                                     NC_FORMAT_CLASSIC,
                                                     {"--start", "7"},
                                                     NC_FORMAT_CLASSIC,
                                                     {"out.0007", "out.0008"}},
                                         naming_case{"last_numbers_of_width_6",
                                                     NC_FORMAT_CLASSIC,
                                                     {"--width", "6", "--start", "999998"},
                                                     NC_FORMAT_CLASSIC,
                                                     {"out.999998", "out.999999"}}),
                         ::testing::PrintToStringParamName());

// ---------------------------------------------------------------------------
// --drop-empty. The grid is 2 x 4 cut into four 1 x 2 tiles, numbered
// (lat 1, lon 1-2), (lat 1, lon 3-4), (lat 2, lon 1-2), (lat 2, lon 3-4).

constexpr double sst_missing = 1e20;
// Within the range of NC_SHORT. The scalar depth of land_grid holds the same number, but with no
// attribute that marks it as missing.
constexpr double ice_fill = -32767;

struct drop_case {
  const char* name;
  std::vector<fx_att> sst_atts;
  std::vector<double> sst;  // (time = 2, lat, lon)
  std::vector<double> ice;  // (lat, lon)
  bool unmarked_var;        // add a variable with neither missing_value nor _FillValue
  std::vector<int> kept;    // numbers of the tiles written
  friend void PrintTo(const drop_case& c, std::ostream* os) { *os << c.name; }
};

// lat, lon and depth have no missing value, yet most cases expect tiles to be left out, so neither
// a coordinate variable nor a variable without a split dimension may keep a tile. The lists of a
// case must hold 2 * 2 * 4 = 16 values for sst and 2 * 4 = 8 for ice.
fx_file land_grid(const drop_case& c) {
  fx_file f;
  f.dims = {{"time", 2, true}, {"lat", 2, false}, {"lon", 4, false}};
  f.vars = {
      {"lat", NC_FLOAT, {"lat"}, {}, {-10, 10}, ""},
      {"lon", NC_FLOAT, {"lon"}, {}, {0, 90, 180, 270}, ""},
      {"sst", NC_FLOAT, {"time", "lat", "lon"}, c.sst_atts, c.sst, ""},
      {"ice", NC_SHORT, {"lat", "lon"}, {num_att("_FillValue", NC_SHORT, {ice_fill})}, c.ice, ""},
      {"depth", NC_DOUBLE, {}, {}, {ice_fill}, ""},
  };
  // Lies along both split dimensions, so each tile has two of these zeros. With nothing to mark
  // them as missing they count as data and keep the tile.
  if (c.unmarked_var)
    f.vars.push_back({"rough", NC_INT, {"lat", "lon"}, {}, std::vector<double>(8, 0), ""});
  return f;
}

class drop_empty_test : public testing::TestWithParam<drop_case> {};

TEST_P(drop_empty_test, leaves_out_tiles_holding_only_missing_values) {
  const drop_case& c = GetParam();
  temp_dir dir;
  write_fixture(dir.file("in.nc"), land_grid(c));

  // lon is split first and so varies fastest, which gives the numbering the tables use. The report
  // asked for with --verbose goes to standard error, so standard output has to stay empty.
  const run_result run = tilesplit(
      dir, {"--drop-empty", "--verbose", "--split", "lon=2", "--split", "lat=2", "in.nc", "out"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");

  std::set<std::string> want_files = {"in.nc"};
  // Tiles left out leave gaps in the numbers: kept {0, 2} means out.0000 and out.0002, with no
  // renumbering.
  for (const int t : c.kept) want_files.insert(numbered_name("out", 4, t));
  EXPECT_EQ(files_in(dir), want_files);

  // One line per tile, written or left out, in number order.
  std::vector<std::string> lines;
  std::size_t from = 0;
  // Cuts the text at each newline and goes on behind it. Text after the last newline is not
  // stored, so an unfinished line would be missing from the count below.
  for (std::size_t nl; (nl = run.err.find('\n', from)) != std::string::npos; from = nl + 1)
    lines.push_back(run.err.substr(from, nl - from));
  ASSERT_EQ(lines.size(), 4u) << run.err;
  for (int t = 0; t < 4; ++t) {
    const bool kept = std::find(c.kept.begin(), c.kept.end(), t) != c.kept.end();
    const std::string name = numbered_name("out", 4, t);
    // The " (" after the name makes sure the name ends there; what follows the bracket is not
    // compared.
    EXPECT_TRUE(lines[static_cast<std::size_t>(t)].starts_with(
        head_of(kept ? split_msg::wrote_tile : split_msg::left_out_tile) + name + " ("))
        << lines[static_cast<std::size_t>(t)];
  }

  for (const int t : c.kept) {
    const fx_file tile = read_fixture(dir.file(numbered_name("out", 4, t)));
    const fx_att* files = find_att(tile.gatts, "NumFilesInSet");
    ASSERT_NE(files, nullptr);
    // The number stays 4, the tiles of the whole grid, even where fewer are written, so it does
    // not say how many files there are.
    EXPECT_EQ(files->values, std::vector<double>{4});
  }
}

// Short names keep the data of the table readable.
constexpr double mv = sst_missing;
constexpr double fv = ice_fill;

// 1e20 has no exact float, so the stored sst differs from the double 1e20. An NC_DOUBLE
// missing_value must become a float before it is compared, or tiles 1 to 3 would be kept. In
// fill_value_when_no_missing_value the 8 in ice is at index 5, row 2 and column 2, which keeps
// tile 2. In missing_value_wins_over_fill_value the -5s count as data, and those in columns 3 and
// 4 of the first row keep tile 1.
INSTANTIATE_TEST_SUITE_P(tilesplit, drop_empty_test,
                         testing::Values(
                             // Tile 1 has sea ice only, tile 2 one value in the second record only.
                             drop_case{"missing_value",
                                       {num_att("missing_value", NC_FLOAT, {sst_missing})},
                                       {1, 2, mv, mv, mv, mv, mv, mv, /* record 2 */ 3, 4, mv, mv,
                                        mv, 5, mv, mv},
                                       {fv, fv, 7, fv, fv, fv, fv, fv},
                                       false,
                                       {0, 1, 2}},
                             drop_case{"missing_value_of_another_type_is_converted",
                                       {num_att("missing_value", NC_DOUBLE, {sst_missing})},
                                       {1, 2, mv, mv, mv, mv, mv, mv, 3, 4, mv, mv, mv, mv, mv, mv},
                                       {fv, fv, fv, fv, fv, fv, fv, fv},
                                       false,
                                       {0}},
                             drop_case{"any_of_several_missing_values",
                                       {num_att("missing_value", NC_FLOAT, {sst_missing, -1})},
                                       {1, 2, -1, mv, mv, -1, -1, mv, 3, 4, mv, -1, -1, mv, mv, mv},
                                       {fv, fv, fv, fv, fv, fv, fv, fv},
                                       false,
                                       {0}},
                             drop_case{"fill_value_when_no_missing_value",
                                       {num_att("_FillValue", NC_FLOAT, {-5})},
                                       {1, 2, -5, -5, -5, -5, -5, -5, 3, 4, -5, -5, -5, -5, -5, -5},
                                       {fv, fv, fv, fv, fv, 8, fv, fv},
                                       false,
                                       {0, 2}},
                             drop_case{"missing_value_wins_over_fill_value",
                                       {num_att("_FillValue", NC_FLOAT, {-5}),
                                        num_att("missing_value", NC_FLOAT, {sst_missing})},
                                       {1, 2, -5, -5, mv, mv, mv, mv, 3, 4, -5, mv, mv, mv, mv, mv},
                                       {fv, fv, fv, fv, fv, fv, fv, fv},
                                       false,
                                       {0, 1}},
                             drop_case{"variable_without_missing_value_keeps_every_tile",
                                       {num_att("missing_value", NC_FLOAT, {sst_missing})},
                                       {1, 2, mv, mv, mv, mv, mv, mv, 3, 4, mv, mv, mv, mv, mv, mv},
                                       {fv, fv, fv, fv, fv, fv, fv, fv},
                                       true,
                                       {0, 1, 2, 3}}),
                         ::testing::PrintToStringParamName());

// ---------------------------------------------------------------------------
// Refusals: nothing is written, one line on standard error.

struct error_case {
  const char* name;
  std::vector<std::string> args;
  // In the table below, 2 goes with a command line that is wrong in itself, 1 with a run that
  // fails on what the input is or holds.
  int status;
  std::string message;  // the reason the error line gives, or its start
  friend void PrintTo(const error_case& c, std::ostream* os) { *os << c.name; }
};

class error_test : public testing::TestWithParam<error_case> {};

// Both inputs are written for each case, whichever one it names, so the expected directory is the
// same throughout. Comparing the directory matters as much as the status: a refusal that came
// after the first tile was created would return the same status.
TEST_P(error_test, refuses_with_one_line_and_writes_nothing) {
  const error_case& c = GetParam();
  temp_dir dir;
  write_fixture(dir.file("in.nc"), grid());
  fx_file wide = grid(NC_FORMAT_NETCDF4);
  // A 64-bit integer needs the full netCDF-4 model, so the file has that format. The variable is
  // refused even though tiles of a netCDF-4 input stay netCDF-4, as naming_test shows.
  wide.vars.push_back({"big", NC_INT64, {"lon"}, {}, ramp(10, 0, 1), ""});
  write_fixture(dir.file("wide.nc"), wide);

  const run_result run = tilesplit(dir, c.args);
  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(run.out, "");
  // Only the start is compared, because the message of missing_input goes on after its ": " with a
  // reason the table does not spell out.
  EXPECT_TRUE(run.err.starts_with(head_of(split_msg::error) + c.message)) << run.err;
  // The first newline has to be the last character, which means exactly one line. Empty output
  // would pass here, as npos equals 0 - 1 in std::size_t, but it fails the check before.
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
  EXPECT_EQ(files_in(dir), (std::set<std::string>{"in.nc", "wide.nc"}));
}

// Where there is a limit, the case sits just beyond it: 11 pieces for the 10 elements of lon, and
// a start of 9999, from which the second tile would be 10000, too long for the default four
// digits. "2x" shows that a number followed by other text is refused and not read as 2. In
// option_without_value, --split comes last so that no argument is left for it to take.
INSTANTIATE_TEST_SUITE_P(
    tilesplit, error_test,
    testing::Values(error_case{"no_coordinate_variable",
                               {"--split", "nv=2", "in.nc", "out"},
                               1,
                               msg::formatted(split_msg::split_without_coordinate, "nv")},
                    error_case{"record_dimension",
                               {"--split", "time=3", "in.nc", "out"},
                               1,
                               msg::formatted(split_msg::split_record_dimension, "time")},
                    error_case{"more_pieces_than_elements",
                               {"--split", "lon=11", "in.nc", "out"},
                               1,
                               msg::formatted(split_msg::too_many_pieces, "lon", std::size_t{10},
                                              std::size_t{11})},
                    error_case{"unknown_dimension",
                               {"--split", "depth=2", "in.nc", "out"},
                               1,
                               msg::formatted(split_msg::no_such_dimension, "depth")},
                    error_case{"missing_input",
                               {"--split", "lon=2", "absent.nc", "out"},
                               1,
                               msg::formatted(split_msg::input_not_opened, "absent.nc") + ": "},
                    error_case{"type_a_tile_cannot_hold",
                               {"--split", "lon=2", "wide.nc", "out"},
                               1,
                               msg::formatted(split_msg::type_not_classic, "big")},
                    error_case{"zero_pieces",
                               {"--split", "lon=0", "in.nc", "out"},
                               2,
                               msg::formatted(split_msg::split_pieces_not_number, "lon=0")},
                    error_case{"negative_pieces",
                               {"--split", "lon=-2", "in.nc", "out"},
                               2,
                               msg::formatted(split_msg::split_pieces_not_number, "lon=-2")},
                    error_case{"pieces_not_a_number",
                               {"--split", "lon=2x", "in.nc", "out"},
                               2,
                               msg::formatted(split_msg::split_pieces_not_number, "lon=2x")},
                    error_case{"no_count",
                               {"--split", "lon", "in.nc", "out"},
                               2,
                               msg::formatted(split_msg::split_not_dim_n, "lon")},
                    error_case{"no_dimension",
                               {"--split", "=2", "in.nc", "out"},
                               2,
                               msg::formatted(split_msg::split_not_dim_n, "=2")},
                    error_case{"split_twice",
                               {"--split", "lon=2", "--split", "lon=5", "in.nc", "out"},
                               2,
                               msg::formatted(split_msg::split_twice, "lon")},
                    error_case{"no_split", {"in.nc", "out"}, 2, split_msg::nothing_to_split},
                    error_case{"bad_format",
                               {"--split", "lon=2", "--format", "hdf5", "in.nc", "out"},
                               2,
                               msg::formatted(split_msg::bad_format, "hdf5")},
                    error_case{"bad_width",
                               {"--split", "lon=2", "--width", "5", "in.nc", "out"},
                               2,
                               msg::formatted(split_msg::bad_width, "5")},
                    error_case{"bad_start",
                               {"--split", "lon=2", "--start", "-1", "in.nc", "out"},
                               2,
                               msg::formatted(split_msg::bad_start, "-1")},
                    error_case{"numbers_beyond_the_width",
                               {"--split", "lon=2", "--start", "9999", "in.nc", "out"},
                               2,
                               msg::formatted(split_msg::numbers_do_not_fit, 9999UL, 4)},
                    error_case{"zero_buffer",
                               {"--split", "lon=2", "--buffer-size", "0", "in.nc", "out"},
                               2,
                               msg::formatted(split_msg::bad_buffer_size, "0")},
                    error_case{"unknown_option",
                               {"--split", "lon=2", "--fast", "in.nc", "out"},
                               2,
                               msg::formatted(split_msg::unknown_option, "--fast")},
                    error_case{"option_without_value",
                               {"in.nc", "out", "--split"},
                               2,
                               msg::formatted(split_msg::needs_value, "--split")},
                    error_case{"one_operand",
                               {"--split", "lon=2", "in.nc"},
                               2,
                               msg::formatted(split_msg::operand_count, 1)},
                    error_case{"three_operands",
                               {"--split", "lon=2", "in.nc", "out", "more"},
                               2,
                               msg::formatted(split_msg::operand_count, 3)}),
    ::testing::PrintToStringParamName());

// ---------------------------------------------------------------------------
// Existing files and failures part way.

// A netCDF-4 input's string attributes, which netCDF4-python writes for
// every text, reach its tiles, compressed or not.
TEST(tilesplit, keeps_the_string_attributes_of_a_netcdf4_input) {
  // The first round runs without further options, the second with compression. Each has a temp_dir
  // of its own, as the tiles of the first round would otherwise make the second one refuse to
  // start.
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{}, std::vector<std::string>{"--deflate", "2"}}) {
    temp_dir dir;
    fx_file f = grid(NC_FORMAT_NETCDF4);
    f.gatts.push_back(string_att("institution", {"Ocean Lab"}));
    // vars[2] is t. Two strings, where institution has one, show that an attribute keeps their
    // number and order.
    f.vars[2].atts.push_back(string_att("flags", {"a", "b"}));
    write_fixture(dir.file("in.nc"), f);
    std::vector<std::string> args = {"--split", "lon=2"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"in.nc", "out"});
    const run_result run = tilesplit(dir, args);
    ASSERT_EQ(run.status, 0) << run.err;
    for (const char* name : {"out.0000", "out.0001"}) {
      const fx_file tile = read_fixture(dir.file(name));
      const fx_att* institution = att_named(tile.gatts, "institution");
      ASSERT_NE(institution, nullptr) << name;
      EXPECT_EQ(institution->strings, std::vector<std::string>{"Ocean Lab"}) << name;
      const fx_att* flags = att_named(var_named(tile, "t").atts, "flags");
      ASSERT_NE(flags, nullptr) << name;
      EXPECT_EQ(flags->strings, (std::vector<std::string>{"a", "b"})) << name;
    }
  }
}

TEST(tilesplit, never_overwrites_an_existing_tile_without_force) {
  temp_dir dir;
  write_fixture(dir.file("in.nc"), grid());
  // The name taken is that of the second tile. A tool that looked at each name just before writing
  // it would have made out.0000 by then, and the listing below would show it if left behind.
  write_text(dir.file("out.0001"), "precious");

  const run_result refused = tilesplit(dir, {"--split", "lon=2", "in.nc", "out"});
  EXPECT_EQ(refused.status, 1);
  // The inner message is a temporary that lives to the end of the full expression, so its c_str()
  // stays valid while the outer message is built. Testing for equality also rules out any further
  // output.
  EXPECT_EQ(refused.err, msg::formatted(split_msg::error,
                                        msg::formatted(split_msg::tile_exists, "out.0001").c_str()))
      << refused.err;
  EXPECT_EQ(read_file_bytes(dir.file("out.0001")), "precious");
  EXPECT_EQ(files_in(dir), (std::set<std::string>{"in.nc", "out.0001"}));

  // Runs in the same directory with the old out.0001 still in place, so the rebuild can succeed
  // only if a real tile has replaced its text.
  const run_result forced = tilesplit(dir, {"--force", "--split", "lon=2", "in.nc", "out"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  expect_tiles_rebuild(dir.file("in.nc"), {dir.file("out.0000"), dir.file("out.0001")},
                       {{"lon", 2}});
}

TEST(tilesplit, force_removes_an_old_file_under_the_number_of_a_left_out_tile) {
  temp_dir dir;
  // Used outside the table, so the name is empty and the expected files are written out below. Row
  // 2 of sst is missing in both records and ice is missing throughout, which leaves tiles 2 and 3
  // empty.
  const drop_case land{"",
                       {num_att("missing_value", NC_FLOAT, {sst_missing})},
                       {1, 2, 3, 4, mv, mv, mv, mv, 1, 2, 3, 4, mv, mv, mv, mv},
                       {fv, fv, fv, fv, fv, fv, fv, fv},
                       false,
                       {0, 1}};
  write_fixture(dir.file("in.nc"), land_grid(land));
  // Has the number of tile 3, which this run leaves out. If it stayed, it would pass for a tile of
  // the new set. Tile 2 has no old file, so a left-out tile with nothing to remove is covered too.
  write_text(dir.file("out.0003"), "");

  const run_result run = tilesplit(
      dir, {"--force", "--drop-empty", "--split", "lon=2", "--split", "lat=2", "in.nc", "out"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(files_in(dir), (std::set<std::string>{"in.nc", "out.0000", "out.0001"}));
}

TEST(tilesplit, refuses_a_tile_name_that_is_the_input_even_with_force) {
  temp_dir dir;
  // Named so that the base "run" with two tiles gives run.0000 and run.0001, the second being the
  // input itself. Writing that tile would destroy the data it is cut from, so --force does not
  // lift this refusal.
  write_fixture(dir.file("run.0001"), grid());
  const std::string before = read_file_bytes(dir.file("run.0001"));

  const run_result run = tilesplit(dir, {"--force", "--split", "lon=2", "run.0001", "run"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, msg::formatted(split_msg::error,
                                    msg::formatted(split_msg::tile_is_input, "run.0001").c_str()))
      << run.err;
  EXPECT_EQ(read_file_bytes(dir.file("run.0001")), before);
  // run.0000 would not touch the input, but a refused run must not leave it behind either.
  EXPECT_EQ(files_in(dir), (std::set<std::string>{"run.0001"}));
}

TEST(tilesplit, a_failure_part_way_removes_the_tiles_already_written) {
  temp_dir dir;
  write_fixture(dir.file("in.nc"), grid());
  // An empty directory in the way of the second tile: --force lets the run
  // start, and the removal must not take the directory, which is not the run's.
  fs::create_directory(dir.path / "out.0001");

  // With three pieces the tile that cannot be created has one before it and one after it. The
  // listing below holds neither out.0000 nor out.0002.
  const run_result run = tilesplit(dir, {"--force", "--split", "lon=3", "in.nc", "out"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.starts_with(head_of(split_msg::error) +
                                  msg::formatted(split_msg::tile_not_created, "out.0001") + ": "))
      << run.err;
  EXPECT_EQ(files_in(dir), (std::set<std::string>{"in.nc", "out.0001"}));
  // files_in gives names without their kind, so a file put in place of the directory would pass
  // the listing; this check tells them apart.
  EXPECT_TRUE(fs::is_directory(dir.path / "out.0001"));
}

TEST(tilesplit, a_failed_write_leaves_no_tile) {
  temp_dir dir;
  write_fixture(dir.file("in.nc"), grid());
  // Run without limits to learn the size of a tile, which depends on the file layout and would be
  // brittle as a fixed number. Its two files stay in the directory and so belong to the final
  // listing.
  const run_result whole = tilesplit(dir, {"--split", "lon=2", "in.nc", "whole"});
  ASSERT_EQ(whole.status, 0) << whole.err;
  const auto tile_size = static_cast<long long>(fs::file_size(dir.path / "whole.0000"));

  // Every tile is bigger than the limit, so writing the first one fails.
  run_limits limits;
  // Only 100 bytes short of a tile, so the failure can come late, with a nearly complete file to
  // clean up.
  limits.fsize_bytes = tile_size - 100;
  const run_result run = tilesplit(dir, {"--split", "lon=2", "in.nc", "out"}, limits);
  EXPECT_EQ(run.status, 1);
  // The text after the head is left open, since it can depend on the step at which the limit is
  // met.
  EXPECT_TRUE(run.err.starts_with(head_of(split_msg::error))) << run.err;
  EXPECT_EQ(files_in(dir), (std::set<std::string>{"in.nc", "whole.0000", "whole.0001"}));
}

// ---------------------------------------------------------------------------
// Help and version.

TEST(tilesplit, help_is_a_manual_page_on_standard_output) {
  temp_dir dir;
  for (const char* option : {"--help", "-h"}) {
    SCOPED_TRACE(option);
    const run_result run = tilesplit(dir, {option});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    // The expected text is the tool's own constant, so equality shows that the page is printed
    // whole. The checks after it look at the text itself and catch a change to the constant that
    // loses a section.
    EXPECT_EQ(run.out, split_msg::usage);
    // rfind with position 0 can match at the start only, so this asks for NAME as the first line.
    EXPECT_EQ(run.out.rfind("NAME\n", 0), 0u);
    // The newlines on both sides ask for a heading alone on its line, so the same word inside a
    // paragraph does not count. NAME is checked apart, as no newline comes before it.
    for (const char* section : {"SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "EXAMPLES"})
      EXPECT_NE(run.out.find(std::string("\n") + section + "\n"), std::string::npos) << section;
  }
  const run_result version = tilesplit(dir, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, msg::formatted(split_msg::version_line, TILESTITCH_VERSION));
  // The help runs used the same directory, so this shows that they wrote no file either.
  EXPECT_TRUE(files_in(dir).empty());
}

}  // namespace
