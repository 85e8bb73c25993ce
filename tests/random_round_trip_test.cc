// Randomized round trips. Each seed describes a dataset (0 to 6 fixed
// dimensions, with or without a record dimension, every classic type), a
// tiling of it (uneven pieces, holes, overlapping extra tiles, one tile or
// many), a blocking factor, a way of naming the inputs and the formats. The
// tiles are laid out by support/tile_grid.h, each with its own
// "domain_decomposition" and values of its own (but the record coordinate,
// the same in every tile, as in a set), and the joined arrays the test
// expects are computed from that description alone: holes hold zero bytes
// (or the missing value under -m), where tiles overlap the later one wins,
// and variables that are not decomposed come from the first tile. Every
// variable must match bit for bit.
//
// The fixed seeds run in every build. More seeds by hand:
//   TILESTITCH_RANDOM_SEEDS=FIRST:COUNT random_round_trip_test --gtest_filter='*extra_seeds*'

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/exit_status.h"
#include "support/messages.h"
#include "support/nc_fixture.h"
#include "support/numbered_name.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"
#include "support/tile_grid.h"

namespace {

// splitmix64: a seed names the same case with every compiler and library.
struct rng {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  long below(long n) { return static_cast<long>(next() % static_cast<std::uint64_t>(n)); }
  long between(long lo, long hi) { return lo + below(hi - lo + 1); }
  bool chance(int percent) { return below(100) < percent; }
  template <typename T>
  const T& pick(const std::vector<T>& from) {
    return from[static_cast<std::size_t>(below(static_cast<long>(from.size())))];
  }
};

const std::vector<nc_type> classic_types = {NC_BYTE, NC_CHAR,  NC_SHORT,
                                            NC_INT,  NC_FLOAT, NC_DOUBLE};
const std::vector<nc_type> numeric_types = {NC_BYTE, NC_SHORT, NC_INT, NC_FLOAT, NC_DOUBLE};

const char* format_name(int format) {
  switch (format) {
    case NC_FORMAT_CLASSIC:
      return "classic";
    case NC_FORMAT_64BIT_OFFSET:
      return "64bit";
    default:
      return "netcdf4-classic";
  }
}

struct tile_desc {
  grid_tile piece;
  int format = NC_FORMAT_CLASSIC;
  fx_file file;  // what is written, values included
};

enum class naming { listed, numbered_set, numbered_range };

struct case_desc {
  std::uint64_t seed = 0;
  tile_grid grid;  // the dataset and how it is cut
  bool time_coordinate = false;
  std::vector<tile_desc> tiles;  // in the order the tool reads them
  nc_type files_in_set_type = NC_INT;
  naming mode = naming::listed;
  int width = 4;
  int first_number = 0;      // numbered modes: the number of the first tile
  int start_number = 0;      // -n
  int end_number = -1;       // -e
  bool suffix_form = false;  // the output named as "out.nc.0000"
  int k = -1;                // -1: no -k
  bool use_missing = false;
  bool remove_inputs = false;
  int output_format = NC_FORMAT_CLASSIC;
  std::vector<std::string> names;  // file name of each tile
  std::vector<std::string> args;   // the tool's arguments
};

// A value of `type` drawn so that the double holds it exactly; floats and
// doubles include the bit patterns that matter (negative zero, infinities, NaN).
double random_value(rng& r, nc_type type) {
  switch (type) {
    case NC_BYTE:
      return static_cast<double>(r.between(-128, 127));
    case NC_CHAR:
      return static_cast<double>(r.between(32, 126));
    case NC_SHORT:
      return static_cast<double>(r.between(-32768, 32767));
    case NC_INT:
      return static_cast<double>(static_cast<std::int32_t>(r.next()));
    case NC_FLOAT:
    case NC_DOUBLE: {
      switch (r.below(40)) {
        case 0:
          return -0.0;
        case 1:
          return std::numeric_limits<double>::quiet_NaN();
        case 2:
          // The library refuses to narrow an infinity to a float.
          if (type == NC_DOUBLE) return -std::numeric_limits<double>::infinity();
          break;
        default:
          break;
      }
      const double x = (static_cast<double>(r.next() >> 11) - 4.5e15) * 1.1e-9;
      return type == NC_FLOAT ? static_cast<double>(static_cast<float>(x)) : x;
    }
  }
  return 0;
}

// Pieces of [0, len) cut at random points: uneven, but none empty.
std::vector<std::pair<long, long>> cut(rng& r, long len, int pieces) {
  std::vector<long> cuts = {0, len};
  while (static_cast<int>(cuts.size()) < pieces + 1) {
    const long at = r.between(1, len - 1);
    if (std::find(cuts.begin(), cuts.end(), at) == cuts.end()) cuts.push_back(at);
  }
  std::sort(cuts.begin(), cuts.end());
  std::vector<std::pair<long, long>> out;
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) out.push_back({cuts[i], cuts[i + 1] - cuts[i]});
  return out;
}

bool has_records(const grid_var& v) {
  return !v.dims.empty() && v.dims[0] == grid_record_dim;
}

void make_structure(case_desc& c, rng& r) {
  tile_grid& g = c.grid;
  const int ndims = static_cast<int>(r.below(7));
  g.records = r.chance(65) ? static_cast<int>(r.between(1, 4)) : 0;
  c.time_coordinate = g.records > 0 && r.chance(60);
  // Few elements per file keep a case quick, whatever the rank.
  const long per_dim_limit = ndims <= 2 ? 9 : ndims <= 4 ? 5 : 3;
  for (int d = 0; d < ndims; ++d) {
    grid_dim dim;
    dim.name = "d" + std::to_string(d);
    dim.len = r.between(1, per_dim_limit);
    dim.decomposed = r.chance(60);
    dim.first_index = r.pick(std::vector<long>{1, 1, 0, 5, -3});
    g.dims.push_back(dim);
  }
  g.record_pos = static_cast<int>(r.below(ndims + 1));

  const auto field = [](const std::string& name, nc_type type, std::vector<std::string> dims) {
    return grid_var{name, type, std::move(dims), {text_att("long_name", "field " + name)}};
  };
  std::vector<grid_var> vars;
  for (const grid_dim& dim : g.dims) {
    // A dimension without a coordinate variable cannot be decomposed; a
    // non-decomposed one may still have one.
    if (!dim.decomposed && !r.chance(50)) continue;
    vars.push_back(field(dim.name, r.pick(numeric_types), {dim.name}));
  }
  if (c.time_coordinate) vars.push_back(field("time", NC_DOUBLE, {grid_record_dim}));
  const int data_vars = static_cast<int>(r.between(1, 5));
  for (int i = 0; i < data_vars; ++i) {
    grid_var v = field("v" + std::to_string(i), r.pick(classic_types), {});
    if (g.records > 0 && r.chance(70)) v.dims.push_back(grid_record_dim);
    std::vector<int> all(static_cast<std::size_t>(ndims));
    for (int d = 0; d < ndims; ++d) all[static_cast<std::size_t>(d)] = d;
    // A random subset in a random order: dimensions need not come in id order.
    for (std::size_t j = all.size(); j > 1; --j)
      std::swap(all[j - 1], all[static_cast<std::size_t>(r.below(static_cast<long>(j)))]);
    for (int d : all)
      if (r.chance(70)) v.dims.push_back(g.dims[static_cast<std::size_t>(d)].name);
    if (r.chance(50)) {
      if (v.type == NC_CHAR) {
        v.atts.push_back(
            text_att("missing_value", std::string(1, static_cast<char>(r.between('A', 'Z')))));
      } else {
        // Small integers survive the conversion from any numeric type.
        const nc_type type = r.chance(70) ? v.type : r.pick(numeric_types);
        v.atts.push_back(
            num_att("missing_value", type, {static_cast<double>(r.between(-100, 100))}));
      }
    }
    vars.push_back(v);
  }
  // A record dimension no variable uses would hold no records at all.
  if (g.records > 0 && std::none_of(vars.begin(), vars.end(), has_records)) {
    c.time_coordinate = true;
    vars.push_back(field("time", NC_DOUBLE, {grid_record_dim}));
  }
  // Coordinate variables may come after the variables that use them.
  for (std::size_t j = vars.size(); j > 1; --j)
    std::swap(vars[j - 1], vars[static_cast<std::size_t>(r.below(static_cast<long>(j)))]);
  g.vars = vars;
}

void make_tiling(case_desc& c, rng& r) {
  // A grid of uneven pieces along every decomposed dimension.
  long grid = 1;
  const bool many = r.chance(10);
  for (grid_dim& dim : c.grid.dims) {
    if (!dim.decomposed) continue;
    // At most a few hundred tiles, however many dimensions are split.
    const long most = std::max<long>(1, std::min<long>({dim.len, many ? 8L : 3L, 200 / grid}));
    dim.pieces = cut(r, dim.len, static_cast<int>(r.between(1, most)));
    grid *= static_cast<long>(dim.pieces.size());
  }
  const std::vector<grid_dim>& dims = c.grid.dims;
  const bool any_decomposed =
      std::any_of(dims.begin(), dims.end(), [](const grid_dim& d) { return d.decomposed; });
  std::vector<tile_desc> tiles;
  for (const grid_tile& piece : grid_tiles(c.grid, grid_order::first_fastest))
    tiles.push_back({piece});
  if (!any_decomposed) {
    // Nothing to split: copies of the whole domain, of which the first counts.
    const long copies = r.between(1, 3);
    for (long i = 1; i < copies; ++i) tiles.push_back(tiles.front());
  }
  // Holes: leave tiles out, but keep one.
  if (any_decomposed && r.chance(30)) {
    std::vector<tile_desc> kept;
    for (const tile_desc& t : tiles)
      if (!r.chance(35)) kept.push_back(t);
    if (kept.empty()) kept.push_back(tiles[static_cast<std::size_t>(r.below(grid))]);
    tiles = kept;
  }
  // Overlaps: extra tiles anywhere in the domain, read after others.
  if (any_decomposed && r.chance(30)) {
    const long extra = r.between(1, 3);
    for (long i = 0; i < extra; ++i) {
      tile_desc t;
      for (const grid_dim& dim : dims) {
        const long start = dim.decomposed ? r.below(dim.len) : 0;
        const long count = dim.decomposed ? r.between(1, dim.len - start) : dim.len;
        t.piece.start.push_back(start);
        t.piece.count.push_back(count);
      }
      tiles.push_back(t);
    }
  }
  // The order of reading decides which tile wins an overlap.
  for (std::size_t j = tiles.size(); j > 1; --j)
    std::swap(tiles[j - 1], tiles[static_cast<std::size_t>(r.below(static_cast<long>(j)))]);
  c.tiles = tiles;
}

// Describes tile t as a file and draws its values.
void make_tile_file(const case_desc& c, tile_desc& t, rng& r) {
  t.file = grid_file(c.grid, t.piece);
  fx_file& f = t.file;
  f.format = t.format;
  for (std::size_t v = 0; v < f.vars.size(); ++v) {
    fx_var& out = f.vars[v];
    // Any integer type is read; a short holds these small indices.
    for (fx_att& a : out.atts)
      if (a.name == "domain_decomposition") a.type = r.chance(80) ? NC_INT : NC_SHORT;
    const long long n = geometry_of(c.grid, t.piece, c.grid.vars[v]).local_count();
    for (long long i = 0; i < n; ++i) {
      const double x = random_value(r, out.type);
      if (out.type == NC_CHAR)
        out.text.push_back(static_cast<char>(x));
      else
        out.values.push_back(x);
    }
  }
  f.gatts = {{"title", NC_CHAR, {}, "random round trip"},
             {"NumFilesInSet", c.files_in_set_type, {static_cast<double>(c.tiles.size())}}};
}

void make_invocation(case_desc& c, rng& r) {
  c.mode =
      r.pick(std::vector<naming>{naming::listed, naming::numbered_set, naming::numbered_range});
  const int tiles = static_cast<int>(c.tiles.size());
  if (c.mode == naming::listed) {
    for (int t = 0; t < tiles; ++t) c.names.push_back("tile_" + std::to_string(t) + ".nc");
  } else {
    c.width = r.chance(25) ? 6 : 4;
    c.first_number = r.chance(60) ? 0 : static_cast<int>(r.between(1, 20));
    for (int t = 0; t < tiles; ++t)
      c.names.push_back(numbered_name("out.nc", c.width, c.first_number + t));
  }
  if (c.mode == naming::numbered_range) {
    // Numbers before the first tile are passed over; numbers past the last
    // are never reached, the set being complete there.
    c.start_number = c.first_number - static_cast<int>(r.below(c.first_number + 1));
    c.end_number = c.first_number + tiles - 1 + static_cast<int>(r.below(3));
  } else if (c.mode == naming::numbered_set) {
    c.start_number = c.first_number;
    c.suffix_form = c.first_number == 0 && c.width == 4 && r.chance(40);
  }
  if (r.chance(75))
    c.k = r.pick(std::vector<int>{0, 1, 2, 3, 100, std::max(c.grid.records, 1) + 1});
  // Once the first file has fixed the width, every later block tries each
  // number of the range again, and one before the first tile counts as
  // missing: leading numbers are passed over only in a run of one block.
  const int records = std::max(c.grid.records, 1);
  const int k = c.k < 0 ? 1 : c.k == 0 ? std::min(records, 100) : std::min(c.k, records);
  if (c.mode == naming::numbered_range && (records + k - 1) / k > 1)
    c.start_number = c.first_number;
  c.use_missing = r.chance(30);
  c.remove_inputs = r.chance(20);
  c.output_format = r.pick(std::vector<int>{NC_FORMAT_CLASSIC, NC_FORMAT_CLASSIC,
                                            NC_FORMAT_64BIT_OFFSET, NC_FORMAT_NETCDF4_CLASSIC});
  c.files_in_set_type = r.chance(85) ? NC_INT : NC_SHORT;

  std::vector<std::string>& a = c.args;
  if (c.k >= 0) a.insert(a.end(), {"-k", std::to_string(c.k)});
  if (c.use_missing) a.push_back("-m");
  if (c.remove_inputs) a.push_back("-r");
  if (c.output_format == NC_FORMAT_64BIT_OFFSET) a.push_back("-64");
  if (c.output_format == NC_FORMAT_NETCDF4_CLASSIC) a.push_back("-n4");
  if (c.mode == naming::numbered_range)
    a.insert(a.end(), {"-n", std::to_string(c.start_number), "-e", std::to_string(c.end_number)});
  else if (c.mode == naming::numbered_set && c.start_number != 0)
    a.insert(a.end(), {"-n", std::to_string(c.start_number)});
  a.push_back(c.suffix_form ? "out.nc.0000" : "out.nc");
  if (c.mode == naming::listed) a.insert(a.end(), c.names.begin(), c.names.end());
}

case_desc make_case(std::uint64_t seed) {
  case_desc c;
  c.seed = seed;
  rng r{seed * 0x2545f4914f6cdd1dull + 1};
  make_structure(c, r);
  make_tiling(c, r);
  make_invocation(c, r);
  for (tile_desc& t : c.tiles) {
    t.format = r.chance(15)   ? NC_FORMAT_NETCDF4_CLASSIC
               : r.chance(30) ? NC_FORMAT_64BIT_OFFSET
                              : NC_FORMAT_CLASSIC;
    make_tile_file(c, t, r);
  }
  // A set's tiles hold the same records: every record coordinate is the
  // first tile's (the others are drawn all the same, so that a seed keeps
  // its case).
  if (c.time_coordinate)
    for (tile_desc& t : c.tiles)
      var_named(t.file, "time").values = var_named(c.tiles[0].file, "time").values;
  return c;
}

// What a failure report needs to rebuild the case in one's head.
std::string describe(const case_desc& c) {
  std::ostringstream s;
  s << "seed " << c.seed << ": records " << c.grid.records << " (dim id " << c.grid.record_pos
    << ")";
  for (const grid_dim& d : c.grid.dims)
    s << ", " << d.name << "=" << d.len << (d.decomposed ? " split" : "") << " base "
      << d.first_index;
  s << "\n  vars:";
  for (const grid_var& v : c.grid.vars) {
    s << " " << v.name << ":" << type_name(v.type) << "(";
    for (const std::string& d : v.dims) s << d << " ";
    s << ")";
    if (const fx_att* mv = att_named(v.atts, "missing_value"))
      s << "[mv " << type_name(mv->type) << "]";
  }
  s << "\n  tiles:";
  for (std::size_t t = 0; t < c.tiles.size(); ++t) {
    s << " " << c.names[t] << "[" << format_name(c.tiles[t].format);
    for (std::size_t d = 0; d < c.grid.dims.size(); ++d)
      if (c.grid.dims[d].decomposed)
        s << " " << c.tiles[t].piece.start[d] << "+" << c.tiles[t].piece.count[d];
    s << "]";
  }
  s << "\n  args:";
  for (const std::string& a : c.args) s << " " << a;
  return s.str();
}

// The joined variable v, computed from the tiles alone, with what the tool
// must say of it: its holes and the tiles that overlap with other values.
joined_var expected_join(const case_desc& c, std::size_t v) {
  std::vector<grid_tile> tiles;
  std::vector<std::vector<unsigned char>> pieces;
  for (const tile_desc& t : c.tiles) {
    tiles.push_back(t.piece);
    pieces.push_back(value_bytes(t.file.vars[v]));
  }
  return join_var(c.grid, tiles, v, pieces, c.use_missing);
}

// Checks the warnings of a clean run: per variable in order, one line for
// its holes (unless -m) and one naming two tiles that overlap with other
// values, and nothing else.
void expect_warnings(const case_desc& c, const std::vector<joined_var>& want,
                     const std::string& err) {
  std::vector<std::string> lines = lines_of(err);
  // The blocking factor is said to be lowered when it exceeds the records.
  std::erase_if(lines,
                [](const std::string& l) { return l.starts_with(head_of(msg::k_above_records)); });

  std::size_t next = 0;
  for (std::size_t vi = 0; vi < c.grid.vars.size(); ++vi) {
    const grid_var& v = c.grid.vars[vi];
    const std::string& name = v.name;
    if (want[vi].holes > 0 && !(c.use_missing && att_named(v.atts, "missing_value"))) {
      const std::string line = hole_warning(name, want[vi].holes, want[vi].points);
      ASSERT_LT(next, lines.size()) << "no holes warning for " << name;
      EXPECT_EQ(lines[next++], line);
    }
    if (!want[vi].conflicts.empty()) {
      ASSERT_LT(next, lines.size()) << "no overlap warning for " << name;
      const std::string& line = lines[next++];
      // The warning up to the first file's name (the line with empty names,
      // up to the inside of the first empty pair of quotes).
      const std::string nameless = msg::formatted(msg::overlap_warning, name.c_str(), "", "");
      const std::string head = nameless.substr(0, nameless.find("\"\"") + 1);
      ASSERT_TRUE(line.starts_with(head)) << line;
      bool named = false;
      for (const auto& [a, b] : want[vi].conflicts)
        named = named ||
                line == without_newline(msg::formatted(msg::overlap_warning, name.c_str(),
                                                       c.names[a].c_str(), c.names[b].c_str()));

      EXPECT_TRUE(named) << line;
    }
  }
  EXPECT_EQ(next, lines.size()) << err;
}

void check_round_trip(std::uint64_t seed) {
  const case_desc c = make_case(seed);
  SCOPED_TRACE(describe(c));
  temp_dir dir;
  for (std::size_t t = 0; t < c.tiles.size(); ++t)
    write_fixture(dir.file(c.names[t]), c.tiles[t].file);

  const run_result r = run_tool(tool_path("tilestitch"), c.args, dir.path);
  ASSERT_EQ(r.status, STATUS_OK) << r.err;
  EXPECT_EQ(r.err.find("Error"), std::string::npos) << r.err;
  std::vector<joined_var> want;
  for (std::size_t v = 0; v < c.grid.vars.size(); ++v) want.push_back(expected_join(c, v));
  expect_warnings(c, want, r.err);

  const std::string out = dir.file("out.nc");
  const fx_file joined = read_fixture(out);
  EXPECT_EQ(joined.format, c.output_format);
  const fx_file& first = c.tiles.front().file;
  ASSERT_EQ(joined.dims.size(), first.dims.size());
  for (std::size_t d = 0; d < first.dims.size(); ++d) {
    EXPECT_EQ(joined.dims[d].name, first.dims[d].name);
    EXPECT_EQ(joined.dims[d].unlimited, first.dims[d].unlimited);
  }
  for (const grid_dim& d : c.grid.dims) {
    const auto it = std::find_if(joined.dims.begin(), joined.dims.end(),
                                 [&](const fx_dim& j) { return j.name == d.name; });
    ASSERT_NE(it, joined.dims.end()) << d.name;
    EXPECT_EQ(it->len, d.len) << d.name;
  }
  ASSERT_EQ(joined.vars.size(), c.grid.vars.size());
  for (std::size_t v = 0; v < c.grid.vars.size(); ++v) {
    const std::string& name = c.grid.vars[v].name;
    EXPECT_EQ(joined.vars[v].name, name);
    EXPECT_EQ(joined.vars[v].type, c.grid.vars[v].type) << name;
    // The decomposition is the tiles' business, not the joined file's.
    for (const fx_att& a : joined.vars[v].atts) EXPECT_NE(a.name, "domain_decomposition") << name;
    EXPECT_EQ(read_var_bytes(out, name), want[v].bytes) << name;
  }
  for (const fx_att& a : joined.gatts) EXPECT_NE(a.name, "NumFilesInSet");

  // -r after a clean run removes exactly the tiles; nothing else is touched.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path))
    left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected_left = {"out.nc"};
  if (!c.remove_inputs) expected_left.insert(expected_left.end(), c.names.begin(), c.names.end());
  std::sort(expected_left.begin(), expected_left.end());
  EXPECT_EQ(left, expected_left);
}

class random_round_trip : public ::testing::TestWithParam<int> {};

TEST_P(random_round_trip, joined_arrays_match_the_description) {
  check_round_trip(static_cast<std::uint64_t>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(seeds, random_round_trip, ::testing::Range(1, 301),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "seed_" + std::to_string(info.param);
                         });

// Seeds beyond the fixed ones, from TILESTITCH_RANDOM_SEEDS=FIRST:COUNT.
TEST(random_round_trip_by_hand, extra_seeds) {
  const char* seeds = std::getenv("TILESTITCH_RANDOM_SEEDS");
  if (seeds == nullptr) GTEST_SKIP() << "set TILESTITCH_RANDOM_SEEDS=FIRST:COUNT to run more seeds";
  std::uint64_t first = 0, count = 0;
  char colon = 0;
  std::istringstream in(seeds);
  ASSERT_TRUE(in >> first >> colon >> count && colon == ':') << "want FIRST:COUNT, got " << seeds;
  for (std::uint64_t s = first; s < first + count; ++s) {
    check_round_trip(s);
    if (HasFatalFailure() || HasNonfatalFailure()) break;  // the first failing seed is enough
  }
}

}  // namespace
