// Tiles in the netCDF-4 formats: whatever the format of the tiles (classic,
// 64-bit offset, netCDF-4 classic model, netCDF-4), and however the HDF5-based
// ones store their variables (compressed, chunked across the tile's pieces),
// the set joins into each of the three output formats with every value intact.
// Tiles using what the classic model cannot hold are refused by name.

#include <gtest/gtest.h>
#include <netcdf.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "common/exit_status.h"
#include "common/nc_handle.h"
#include "support/messages.h"
#include "support/nc_fixture.h"
#include "support/numbered_name.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace {

// How a tile's variables are laid out in an HDF5-based file. The classic
// formats know only `plain`.
enum class storage { plain, deflate, chunked, deflate_chunked };

// Chunks deliberately out of step with the pieces (3 + 2 columns, 2 + 2 rows)
// and with the blocks of records (-k 2), so that reads cross chunk edges.
std::vector<size_t> chunk_shape(const std::vector<std::string>& dims) {
  std::vector<size_t> shape;
  for (const std::string& d : dims) shape.push_back(d == "time" ? 2 : d == "y" ? 1 : 2);
  return shape;
}

void check(int rc, const std::string& what) {
  if (rc != NC_NOERR) throw std::runtime_error(what + ": " + nc_strerror(rc));
}

// The full domain: 3 records over y (4) and x (5), cut into 2 x 2 tiles of
// 3 + 2 columns and 2 + 2 rows; tile t holds x piece t % 2 of y piece t / 2.
constexpr int RECORDS = 3;
constexpr long NY = 4;
constexpr long NX = 5;
constexpr int TILES = 4;
const long X_FIRST[2] = {0, 3};
const long X_LEN[2] = {3, 2};
const long Y_FIRST[2] = {0, 2};
const long Y_LEN[2] = {2, 2};

const nc_type FIELD_TYPES[] = {NC_BYTE, NC_CHAR, NC_SHORT, NC_INT, NC_FLOAT, NC_DOUBLE};

std::string field_name(nc_type type) {
  return "field_" + std::to_string(static_cast<int>(type));
}

// A value that tells the field, record and full-domain cell apart, exact in
// every type it is stored in.
double cell_value(nc_type type, int r, long y, long x) {
  const long n = (r * NY + y) * NX + x;
  switch (type) {
    case NC_BYTE:
      return static_cast<double>((n * 37) % 256 - 128);
    case NC_CHAR:
      return 'A' + static_cast<double>(n % 58);
    case NC_SHORT:
      return static_cast<double>(n * 523 - 30000);
    case NC_INT:
      return static_cast<double>(n * 71582788 - 2147000000);
    case NC_FLOAT:
      return n * 0.375 - 11.0;
    default:
      return n * 1.0000001 + 1e10;
  }
}

double depth_value(long y, long x) {
  return 1000.0 + 10.0 * y + x;
}

// The static field of the whole domain, as the join must give it.
std::vector<double> joined_depth() {
  std::vector<double> depth;
  for (long y = 0; y < NY; ++y)
    for (long x = 0; x < NX; ++x) depth.push_back(depth_value(y, x));
  return depth;
}

fx_att decomposition(long full, long first, long len) {
  return {
      "domain_decomposition", NC_INT, {1.0, double(full), double(first + 1), double(first + len)}};
}

// Tile t of the set: a record coordinate, the two decomposed coordinates, one
// record field of each classic type, a static decomposed field, a record
// variable that is not decomposed, and a scalar.
fx_file tile_file(int t, int format) {
  const long x0 = X_FIRST[t % 2], nx = X_LEN[t % 2];
  const long y0 = Y_FIRST[t / 2], ny = Y_LEN[t / 2];
  fx_file f;
  f.format = format;
  f.dims = {{"time", RECORDS, true}, {"y", ny}, {"x", nx}};
  fx_var time{"time", NC_DOUBLE, {"time"}, {{"units", NC_CHAR, {}, "days since 2000-01-01"}}};
  for (int r = 0; r < RECORDS; ++r) time.values.push_back(30.5 * r);
  fx_var yc{"y", NC_DOUBLE, {"y"}, {decomposition(NY, y0, ny)}};
  for (long j = 0; j < ny; ++j) yc.values.push_back(-45.0 + 30.0 * (y0 + j));
  fx_var xc{
      "x", NC_FLOAT, {"x"}, {{"units", NC_CHAR, {}, "degrees_east"}, decomposition(NX, x0, nx)}};
  for (long i = 0; i < nx; ++i) xc.values.push_back(72.0 * (x0 + i));
  f.vars = {time, yc, xc};
  for (nc_type type : FIELD_TYPES) {
    fx_var v{field_name(type), type, {"time", "y", "x"}, {{"long_name", NC_CHAR, {}, "a field"}}};
    for (int r = 0; r < RECORDS; ++r)
      for (long j = 0; j < ny; ++j)
        for (long i = 0; i < nx; ++i) {
          const double value = cell_value(type, r, y0 + j, x0 + i);
          if (type == NC_CHAR)
            v.text.push_back(static_cast<char>(value));
          else
            v.values.push_back(value);
        }
    f.vars.push_back(v);
  }
  fx_var depth{"depth", NC_FLOAT, {"y", "x"}};
  for (long j = 0; j < ny; ++j)
    for (long i = 0; i < nx; ++i) depth.values.push_back(depth_value(y0 + j, x0 + i));
  fx_var mean{"mean", NC_INT, {"time"}, {}, {7, -8, 9}};
  fx_var scalar{"scalar", NC_SHORT, {}, {}, {-321}};
  f.vars.push_back(depth);
  f.vars.push_back(mean);
  f.vars.push_back(scalar);
  f.gatts = {{"title", NC_CHAR, {}, "tiles"}, {"NumFilesInSet", NC_INT, {double(TILES)}}};
  return f;
}

struct tile_kind {
  int format;
  storage store;
};

struct input_kind {
  const char* label;
  std::vector<tile_kind> tiles;  // tile t takes entry t modulo the size
  friend void PrintTo(const input_kind& c, std::ostream* os) { *os << c.label; }
};

struct output_kind {
  const char* label;
  std::vector<std::string> options;
  int format;
  friend void PrintTo(const output_kind& c, std::ostream* os) { *os << c.label; }
};

// Writes tile t with the storage `kind` gives every variable that has
// dimensions.
void write_tile(const temp_dir& dir, int t, const tile_kind& kind) {
  fx_file desc = tile_file(t, kind.format);
  for (fx_var& v : desc.vars) {
    if (v.dims.empty()) continue;
    if (kind.store == storage::chunked || kind.store == storage::deflate_chunked)
      v.chunks = chunk_shape(v.dims);
    if (kind.store == storage::deflate || kind.store == storage::deflate_chunked) v.deflate = 5;
  }
  write_fixture(dir.file(numbered_name("set.nc", 4, t)), desc);
}

// The storage the library reports for variable `var` of the file at `path`.
storage stored_as(const std::string& path, const std::string& var) {
  nc_id nc;
  check(nc_open(path.c_str(), NC_NOWRITE, &nc.id), path);
  int varid = -1;
  check(nc_inq_varid(nc.id, var.c_str(), &varid), var);
  int shuffle = 0, deflate = 0, level = 0, layout = NC_CONTIGUOUS;
  check(nc_inq_var_deflate(nc.id, varid, &shuffle, &deflate, &level), var);
  std::vector<size_t> chunks(3);
  check(nc_inq_var_chunking(nc.id, varid, &layout, chunks.data()), var);
  const bool chunked = layout == NC_CHUNKED && chunks == std::vector<size_t>{2, 1, 2};
  if (deflate) return chunked ? storage::deflate_chunked : storage::deflate;
  return chunked ? storage::chunked : storage::plain;
}

std::vector<std::string> att_names(const std::vector<fx_att>& atts) {
  std::vector<std::string> names;
  for (const fx_att& a : atts) names.push_back(a.name);
  return names;
}

class netcdf4_format_table : public ::testing::TestWithParam<std::tuple<input_kind, output_kind>> {
};

TEST_P(netcdf4_format_table, joins_every_value) {
  const input_kind& in = std::get<0>(GetParam());
  const output_kind& out = std::get<1>(GetParam());
  temp_dir dir;
  for (int t = 0; t < TILES; ++t) {
    const tile_kind& kind = in.tiles[t % in.tiles.size()];
    write_tile(dir, t, kind);
    // A layout the library quietly ignored would leave the case untested.
    if (kind.store != storage::plain) {
      ASSERT_EQ(stored_as(dir.file(numbered_name("set.nc", 4, t)), field_name(NC_FLOAT)),
                kind.store);
    }
  }
  std::vector<std::string> args = out.options;
  args.insert(args.end(), {"-k", "2", "set.nc"});
  const run_result run = run_tool(tool_path("tilestitch"), args, dir.path);
  ASSERT_EQ(run.status, STATUS_OK) << run.err;
  EXPECT_EQ(run.err, "");

  const fx_file joined = read_fixture(dir.file("set.nc"));
  EXPECT_EQ(joined.format, out.format);
  ASSERT_EQ(joined.dims.size(), 3u);
  EXPECT_TRUE(joined.dims[0].unlimited);
  EXPECT_EQ(joined.dims[0].len, RECORDS);
  EXPECT_EQ(joined.dims[1].len, NY);
  EXPECT_EQ(joined.dims[2].len, NX);
  EXPECT_EQ(att_names(joined.gatts), std::vector<std::string>{"title"});
  EXPECT_EQ(att_names(var_named(joined, "x").atts), std::vector<std::string>{"units"});
  EXPECT_TRUE(var_named(joined, "y").atts.empty());

  EXPECT_EQ(var_named(joined, "time").values, (std::vector<double>{0, 30.5, 61}));
  EXPECT_EQ(var_named(joined, "y").values, (std::vector<double>{-45, -15, 15, 45}));
  EXPECT_EQ(var_named(joined, "x").values, (std::vector<double>{0, 72, 144, 216, 288}));
  for (nc_type type : FIELD_TYPES) {
    std::vector<double> want;
    std::string want_text;
    for (int r = 0; r < RECORDS; ++r)
      for (long y = 0; y < NY; ++y)
        for (long x = 0; x < NX; ++x) {
          if (type == NC_CHAR)
            want_text.push_back(static_cast<char>(cell_value(type, r, y, x)));
          else
            want.push_back(cell_value(type, r, y, x));
        }
    const fx_var& got = var_named(joined, field_name(type));
    EXPECT_EQ(got.type, type);
    EXPECT_EQ(got.values, want) << got.name;
    EXPECT_EQ(got.text, want_text) << got.name;
  }
  EXPECT_EQ(var_named(joined, "depth").values, joined_depth());
  EXPECT_EQ(var_named(joined, "mean").values, (std::vector<double>{7, -8, 9}));
  EXPECT_EQ(var_named(joined, "scalar").values, std::vector<double>{-321});
}

const input_kind INPUTS[] = {
    {"classic", {{NC_FORMAT_CLASSIC, storage::plain}}},
    {"offset64", {{NC_FORMAT_64BIT_OFFSET, storage::plain}}},
    {"nc4classic", {{NC_FORMAT_NETCDF4_CLASSIC, storage::plain}}},
    {"nc4classic_deflate", {{NC_FORMAT_NETCDF4_CLASSIC, storage::deflate}}},
    {"nc4classic_deflate_chunked", {{NC_FORMAT_NETCDF4_CLASSIC, storage::deflate_chunked}}},
    {"nc4", {{NC_FORMAT_NETCDF4, storage::plain}}},
    {"nc4_deflate", {{NC_FORMAT_NETCDF4, storage::deflate}}},
    {"nc4_chunked", {{NC_FORMAT_NETCDF4, storage::chunked}}},
    {"nc4_deflate_chunked", {{NC_FORMAT_NETCDF4, storage::deflate_chunked}}},
    // One set whose tiles differ in format: the output is defined from a
    // classic tile and filled from HDF5-based ones too.
    {"mixed",
     {{NC_FORMAT_CLASSIC, storage::plain},
      {NC_FORMAT_NETCDF4, storage::deflate_chunked},
      {NC_FORMAT_64BIT_OFFSET, storage::plain},
      {NC_FORMAT_NETCDF4_CLASSIC, storage::chunked}}},
};

const output_kind OUTPUTS[] = {
    {"to_classic", {}, NC_FORMAT_CLASSIC},
    {"to_offset64", {"-64"}, NC_FORMAT_64BIT_OFFSET},
    {"to_nc4classic", {"-n4"}, NC_FORMAT_NETCDF4_CLASSIC},
};

INSTANTIATE_TEST_SUITE_P(input_by_output, netcdf4_format_table,
                         ::testing::Combine(::testing::ValuesIn(INPUTS),
                                            ::testing::ValuesIn(OUTPUTS)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).label) + "_" +
                                  std::get<1>(info.param).label;
                         });

// A decomposed coordinate variable that also has the record dimension,
// y(time, y), in chunks of one record: the library stores a variable named
// like a dimension but not led by it under another name, and the tool's
// change of its chunk cache made every variable of the tile unreadable
// ("NetCDF: HDF error", once per block, status 1). Joined into every format.
class netcdf4_record_coordinate : public ::testing::TestWithParam<output_kind> {};

TEST_P(netcdf4_record_coordinate, joins_every_value) {
  const output_kind& out = GetParam();
  temp_dir dir;
  for (int t = 0; t < TILES; ++t) {
    fx_file f = tile_file(t, NC_FORMAT_NETCDF4);
    fx_var& y = var_named(f, "y");
    const std::vector<double> first = y.values;
    y.dims = {"time", "y"};
    y.chunks = {1, first.size()};
    for (int r = 1; r < RECORDS; ++r)
      for (double v : first) y.values.push_back(v + 1000.0 * r);
    write_fixture(dir.file(numbered_name("set.nc", 4, t)), f);
  }
  std::vector<std::string> args = out.options;
  args.insert(args.end(), {"-k", "2", "set.nc"});
  const run_result run = run_tool(tool_path("tilestitch"), args, dir.path);
  ASSERT_EQ(run.status, STATUS_OK) << run.err;
  EXPECT_EQ(run.err, "");
  const fx_file joined = read_fixture(dir.file("set.nc"));
  EXPECT_EQ(joined.format, out.format);
  std::vector<double> want;
  for (int r = 0; r < RECORDS; ++r)
    for (long j = 0; j < NY; ++j) want.push_back(-45.0 + 30.0 * j + 1000.0 * r);
  EXPECT_EQ(var_named(joined, "y").dims, (std::vector<std::string>{"time", "y"}));
  EXPECT_EQ(var_named(joined, "y").values, want);
  // Every other variable of the tile is read too.
  EXPECT_EQ(var_named(joined, "depth").values, joined_depth());
  EXPECT_EQ(var_named(joined, "mean").values, (std::vector<double>{7, -8, 9}));
}

INSTANTIATE_TEST_SUITE_P(to, netcdf4_record_coordinate, ::testing::ValuesIn(OUTPUTS),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// A netCDF-4 tile with something the classic model cannot hold: the run names
// what it refuses and ends with status 1.

struct refusal_case {
  const char* label;
  std::vector<std::string> options;
  fx_var odd;               // added to every tile after the coordinates
  bool second_unlimited;    // the tiles also have an empty unlimited dimension "w"
  std::string message;      // a whole line of standard error
  bool enumerated = false;  // `odd` is of an enum type instead, added last
  friend void PrintTo(const refusal_case& c, std::ostream* os) { *os << c.label; }
};

// Adds variable `name` of a byte-based enum type over `dims` to the end of
// the netCDF-4 file at `path`; its values stay unwritten.
void add_enum_variable(const std::string& path, const std::string& name,
                       const std::vector<std::string>& dims) {
  nc_id nc;
  check(nc_open(path.c_str(), NC_WRITE, &nc.id), path);
  check(nc_redef(nc.id), path);
  nc_type cloud = 0;
  check(nc_def_enum(nc.id, NC_BYTE, "cloud_t", &cloud), "nc_def_enum");
  const signed char clear = 0, cloudy = 1;
  check(nc_insert_enum(nc.id, cloud, "clear", &clear), "nc_insert_enum");
  check(nc_insert_enum(nc.id, cloud, "cloudy", &cloudy), "nc_insert_enum");
  std::vector<int> ids;
  for (const std::string& d : dims) {
    int id = -1;
    check(nc_inq_dimid(nc.id, d.c_str(), &id), d);
    ids.push_back(id);
  }
  int varid = -1;
  check(nc_def_var(nc.id, name.c_str(), cloud, static_cast<int>(ids.size()), ids.data(), &varid),
        name);
  check(nc.close(), "nc_close " + path);
}

class netcdf4_refusal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(netcdf4_refusal, names_what_the_classic_model_cannot_hold) {
  const refusal_case& c = GetParam();
  temp_dir dir;
  for (int t = 0; t < TILES; ++t) {
    fx_file f = tile_file(t, NC_FORMAT_NETCDF4);
    if (c.second_unlimited) f.dims.push_back({"w", 0, true});
    const std::string path = dir.file(numbered_name("odd.nc", 4, t));
    if (!c.enumerated) f.vars.insert(f.vars.begin() + 3, c.odd);
    write_fixture(path, f);
    if (c.enumerated) add_enum_variable(path, c.odd.name, c.odd.dims);
  }
  std::vector<std::string> args = c.options;
  args.push_back("odd.nc");
  const run_result run = run_tool(tool_path("tilestitch"), args, dir.path);
  EXPECT_EQ(run.status, STATUS_FAILURE);
  const std::vector<std::string> lines = lines_of(run.err);
  EXPECT_NE(std::find(lines.begin(), lines.end(), c.message), lines.end()) << run.err;
  ASSERT_FALSE(lines.empty());
  // Every tile is refused alike, so nothing is joined and no output is left.
  EXPECT_EQ(lines.back(), without_newline(msg::nothing_joined_removed));
  EXPECT_FALSE(std::filesystem::exists(dir.file("odd.nc")));
}

// The error line for a variable the output format cannot hold.
std::string unheld(const char* var) {
  return without_newline(msg::formatted(msg::variable_not_definable, var));
}

// The error line for a variable of a type no output can hold.
std::string unjoinable(const char* var, const char* type) {
  return without_newline(msg::formatted(msg::variable_type_unjoinable, var, "odd.nc.0000", type));
}

INSTANTIATE_TEST_SUITE_P(
    netcdf4_features, netcdf4_refusal,
    ::testing::Values(refusal_case{"ubyte_decomposed_to_nc4classic",
                                   {"-n4"},
                                   {"mask", NC_UBYTE, {"y", "x"}},
                                   false,
                                   unheld("mask")},
                      refusal_case{"int64_record_to_classic",
                                   {},
                                   {"steps", NC_INT64, {"time"}, {}, {1, 2, 3}},
                                   false,
                                   unheld("steps")},
                      refusal_case{"uint64_scalar_to_offset64",
                                   {"-64"},
                                   {"seed", NC_UINT64, {}, {}, {12345678901.0}},
                                   false,
                                   unheld("seed")},
                      refusal_case{"string_variable",
                                   {"-n4"},
                                   {"label", NC_STRING, {"x"}},
                                   false,
                                   unjoinable("label", msg::string_type)},
                      refusal_case{"enum_variable",
                                   {},
                                   {"cloud", NC_BYTE, {"time", "y", "x"}},
                                   false,
                                   unjoinable("cloud", msg::user_defined_type),
                                   true},
                      refusal_case{"second_unlimited_dimension",
                                   {},
                                   {"extra", NC_INT, {"w"}},
                                   true,
                                   without_newline(msg::formatted(msg::many_unlimited_dimensions,
                                                                  "odd.nc.0000", 2))}),

    ::testing::PrintToStringParamName());

}  // namespace
