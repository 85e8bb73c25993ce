// Outputs in the netCDF-4 formats: compressed (-d) and chunked (-c) outputs
// hold every value bit for bit with the filters the library reports; the full
// model (-nc4) joins 64-bit and unsigned variables and keeps attributes of
// every type, while the classic-model outputs carry string and wide integer
// attributes in their own types; -m fills holes with "_FillValue" where a
// variable has no "missing_value"; the options that cannot go together are
// refused.

#include <gtest/gtest.h>
#include <netcdf.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/exit_status.h"
#include "common/nc_handle.h"
#include "common/settings.h"
#include "common/shared_settings.h"
#include "ingest/file_desc.h"
#include "ingest/output_storage.h"
#include "support/dir_snapshot.h"
#include "support/messages.h"
#include "support/nc_fixture.h"
#include "support/numbered_name.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"
#include "support/tile_set.h"

namespace {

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

void check(int rc, const std::string& what) {
  if (rc != NC_NOERR) throw std::runtime_error(what + ": " + nc_strerror(rc));
}

// Opens the file at `path` for reading into `nc`.
void open_for_reading(nc_id& nc, const std::string& path) {
  check(nc_open(path.c_str(), NC_NOWRITE, &nc.id), path);
}

int var_id(const nc_id& nc, const std::string& name) {
  int varid = -1;
  check(nc_inq_varid(nc.id, name.c_str(), &varid), name);
  return varid;
}

// A value of full-domain cell (r, y, x) of field number `f` (below 20), exact
// in `type` and spread over its whole range: the 64-bit ones use their top bits, which
// a trip through a double or a narrower type would lose or change.
double cell_value(nc_type type, int f, long r, long y, long x) {
  const double n = static_cast<double>((r * NY + y) * NX + x + 7 * f);
  switch (type) {
    case NC_BYTE:
      return static_cast<double>(static_cast<long>(n * 37) % 256 - 128);
    case NC_SHORT:
      return n * 300 - 30000;
    case NC_INT:
      return n * 21474836 - 2147000000;
    case NC_FLOAT:
      return n * 0.375 - 11.0;
    case NC_DOUBLE:
      return n * 1.0000001 + 1e10;
    case NC_UBYTE:
      return static_cast<double>(static_cast<long>(200 + n) % 256);
    case NC_USHORT:
      return 60000 + n;
    case NC_UINT:
      return 4.0e9 + n;
    case NC_INT64:
      return -4611686018427387904.0 + n * 1073741824.0;  // -2^62 + n 2^30
    case NC_UINT64:
      return 9223372036854775808.0 + n * 1048576.0;  // 2^63 + n 2^20
    default:
      throw std::runtime_error("cell_value: no values for this type");
  }
}

struct field {
  std::string name;
  nc_type type;
  std::vector<std::string> dims;  // of "time", "y", "x"
  std::vector<fx_att> atts = {};
};

// The full domain as the join must hold it: a record coordinate, the two
// decomposed coordinates and the given fields, with the global attributes
// `gatts`.
fx_file full_file(const std::vector<field>& fields, const std::vector<fx_att>& gatts) {
  fx_file f;
  f.dims = {{"time", RECORDS, true}, {"y", NY}, {"x", NX}};
  fx_var time{"time", NC_DOUBLE, {"time"}, {text_att("units", "days since 2000-01-01")}};
  for (int r = 0; r < RECORDS; ++r) time.values.push_back(30.5 * r);
  fx_var yc{"y", NC_DOUBLE, {"y"}};
  for (long j = 0; j < NY; ++j) yc.values.push_back(-45.0 + 30.0 * j);
  fx_var xc{"x", NC_FLOAT, {"x"}, {text_att("units", "degrees_east")}};
  for (long i = 0; i < NX; ++i) xc.values.push_back(72.0 * i);
  f.vars = {time, yc, xc};
  for (std::size_t k = 0; k < fields.size(); ++k) {
    const field& fd = fields[k];
    fx_var v{fd.name, fd.type, fd.dims, fd.atts};
    const auto has = [&](const char* d) {
      return std::find(fd.dims.begin(), fd.dims.end(), d) != fd.dims.end();
    };
    for (int r = 0; r < (has("time") ? RECORDS : 1); ++r)
      for (long y = 0; y < (has("y") ? NY : 1); ++y)
        for (long x = 0; x < (has("x") ? NX : 1); ++x)
          v.values.push_back(cell_value(fd.type, static_cast<int>(k), r, y, x));
    f.vars.push_back(v);
  }
  f.gatts = gatts;
  return f;
}

// Tile t of `full` in `format`: every variable cut to the tile's part of y
// and x, the decomposition on the coordinates and "NumFilesInSet". Variables
// with dimensions are stored as `deflate` and `chunks` say (netCDF-4 only).
fx_file cut_tile(const fx_file& full, int t, int format, int deflate,
                 const std::function<std::vector<size_t>(const fx_var&)>& chunks) {
  const std::map<std::string, long> first = {{"y", Y_FIRST[t / 2]}, {"x", X_FIRST[t % 2]}};
  const std::map<std::string, long> len = {{"y", Y_LEN[t / 2]}, {"x", X_LEN[t % 2]}};
  const std::map<std::string, long> full_len = {{"time", RECORDS}, {"y", NY}, {"x", NX}};
  fx_file tile = full;
  tile.format = format;
  tile.dims = {{"time", RECORDS, true}, {"y", len.at("y")}, {"x", len.at("x")}};
  for (std::size_t v = 0; v < full.vars.size(); ++v) {
    const fx_var& in = full.vars[v];
    fx_var& out = tile.vars[v];
    out.values.clear();
    // Walk the tile's elements in C order, each taken from its full-domain place.
    std::vector<long> index(in.dims.size(), 0);
    const auto tile_len = [&](std::size_t i) {
      return in.dims[i] == "time" ? RECORDS : len.at(in.dims[i]);
    };
    for (bool more = true; more;) {
      long flat = 0;
      for (std::size_t i = 0; i < in.dims.size(); ++i) {
        const long offset = in.dims[i] == "time" ? 0 : first.at(in.dims[i]);
        flat = flat * full_len.at(in.dims[i]) + offset + index[i];
      }
      out.values.push_back(in.values[static_cast<std::size_t>(flat)]);
      more = false;
      for (std::size_t i = in.dims.size(); i-- > 0;) {
        if (++index[i] < tile_len(i)) {
          more = true;
          break;
        }
        index[i] = 0;
      }
    }
    if (in.name == "y" || in.name == "x") {
      const long f = first.at(in.name);
      out.atts.push_back(decomposition(1, full_len.at(in.name), f + 1, f + len.at(in.name)));
    }
    if (format == NC_FORMAT_NETCDF4 || format == NC_FORMAT_NETCDF4_CLASSIC) {
      out.deflate = deflate;
      out.chunks = chunks(in);
    }
  }
  tile.gatts.push_back(num_att("NumFilesInSet", NC_INT, {double(TILES)}));
  return tile;
}

// Chunks out of step with the pieces (3 + 2 columns, 2 + 2 rows) and with the
// blocks of records, so that reads cross chunk edges.
std::vector<size_t> odd_chunks(const fx_var& v) {
  std::vector<size_t> shape;
  for (const std::string& d : v.dims) shape.push_back(d == "time" ? 2 : d == "y" ? 1 : 2);
  return shape;
}

std::vector<size_t> library_chunks(const fx_var&) {
  return {};
}

// Writes the tiles of `full` as set.nc.0000 ... set.nc.0003.
void write_tiles(const temp_dir& dir, const fx_file& full, int format, int deflate = 0,
                 const std::function<std::vector<size_t>(const fx_var&)>& chunks = library_chunks) {
  for (int t = 0; t < TILES; ++t)
    write_fixture(dir.file(numbered_name("set.nc", 4, t)),
                  cut_tile(full, t, format, deflate, chunks));
}

// Every variable of the output at `path` holds, byte for byte, what the
// reference file at `want` holds.
void expect_same_bytes(const std::string& path, const std::string& want, const fx_file& full) {
  for (const fx_var& v : full.vars)
    EXPECT_EQ(read_var_bytes(path, v.name), read_var_bytes(want, v.name)) << v.name;
}

struct filters {
  int shuffle = 0;
  int deflate = 0;
  int level = 0;
  bool operator==(const filters&) const = default;
};

std::ostream& operator<<(std::ostream& os, const filters& f) {
  return os << "{shuffle " << f.shuffle << ", deflate " << f.deflate << ", level " << f.level
            << "}";
}

// The filters and the chunk lengths (empty when not chunked) of `var` as the
// library reads them back.
filters filters_of(const nc_id& nc, const std::string& var) {
  filters f;
  check(nc_inq_var_deflate(nc.id, var_id(nc, var), &f.shuffle, &f.deflate, &f.level), var);
  if (!f.deflate) f.level = 0;
  return f;
}

std::vector<size_t> chunks_of(const nc_id& nc, const std::string& var) {
  int rank = 0;
  check(nc_inq_varndims(nc.id, var_id(nc, var), &rank), var);
  std::vector<size_t> lengths(static_cast<std::size_t>(rank));
  int storage = NC_CONTIGUOUS;
  check(nc_inq_var_chunking(nc.id, var_id(nc, var), &storage, lengths.data()), var);
  if (storage != NC_CHUNKED) lengths.clear();
  return lengths;
}

int format_of(const std::string& path) {
  nc_id nc;
  open_for_reading(nc, path);
  int format = -1;
  check(nc_inq_format(nc.id, &format), path);
  return format;
}

// ---------------------------------------------------------------------------
// Deflated and chunked tiles into every output format, compressed or not.

struct tile_kind {
  const char* label;
  int format;
  int deflate;
  std::function<std::vector<size_t>(const fx_var&)> chunks;
};

struct output_kind {
  const char* label;
  std::vector<std::string> options;
  int format;
  int level;                        // the deflate level every variable with dimensions must have
  std::vector<size_t> temp_chunks;  // of temp(time, y, x); empty: not chunked
  std::vector<size_t> mask_chunks;  // of mask(y, x)
};

void PrintTo(const tile_kind& k, std::ostream* os) {
  *os << k.label;
}

void PrintTo(const output_kind& k, std::ostream* os) {
  *os << k.label;
}

const std::vector<field> JOINED_FIELDS = {
    {"temp", NC_FLOAT, {"time", "y", "x"}, {text_att("long_name", "temperature")}},
    {"count", NC_INT, {"time", "y", "x"}},
    {"level", NC_DOUBLE, {"time", "y", "x"}},
    {"mask", NC_SHORT, {"y", "x"}},
    {"flag", NC_BYTE, {"time", "x"}},
};

class compressed_output : public ::testing::TestWithParam<std::tuple<tile_kind, output_kind>> {};

TEST_P(compressed_output, holds_every_value_with_the_filters_asked) {
  const tile_kind& in = std::get<0>(GetParam());
  const output_kind& out = std::get<1>(GetParam());
  temp_dir dir;
  const fx_file full = full_file(JOINED_FIELDS, {text_att("title", "tiles")});
  write_fixture(dir.file("want.nc"), full);
  write_tiles(dir, full, in.format, in.deflate, in.chunks);
  if (in.deflate != 0) {
    // Tiles the library quietly stored otherwise would leave the case untested.
    nc_id tile;
    open_for_reading(tile, dir.file("set.nc.0001"));
    ASSERT_EQ(filters_of(tile, "temp"), (filters{1, 1, in.deflate}));
  }

  std::vector<std::string> args = out.options;
  args.push_back("set.nc");
  const run_result run = stitch(dir, args);
  ASSERT_EQ(run.status, STATUS_OK) << run.err;
  EXPECT_EQ(run.err, "");

  const std::string path = dir.file("set.nc");
  EXPECT_EQ(format_of(path), out.format);
  expect_same_bytes(path, dir.file("want.nc"), full);
  nc_id nc;
  open_for_reading(nc, path);
  if (out.format == NC_FORMAT_NETCDF4 || out.format == NC_FORMAT_NETCDF4_CLASSIC) {
    const filters want = out.level ? filters{1, 1, out.level} : filters{};
    for (const fx_var& v : full.vars) EXPECT_EQ(filters_of(nc, v.name), want) << v.name;
    EXPECT_EQ(chunks_of(nc, "temp"), out.temp_chunks);
    EXPECT_EQ(chunks_of(nc, "mask"), out.mask_chunks);
  }
}

const tile_kind TILE_KINDS[] = {
    {"classic_tiles", NC_FORMAT_CLASSIC, 0, library_chunks},
    {"deflated_nc4classic_tiles", NC_FORMAT_NETCDF4_CLASSIC, 5, library_chunks},
    {"deflated_chunked_nc4classic_tiles", NC_FORMAT_NETCDF4_CLASSIC, 1, odd_chunks},
    {"deflated_chunked_nc4_tiles", NC_FORMAT_NETCDF4, 9, odd_chunks},
};

// One record of temp takes 4 x 5 floats, 80 bytes: a chunk holds 4096 / 80 =
// 51 records unless -c allows fewer bytes. mask is chunked only when compressed.
const output_kind OUTPUT_KINDS[] = {
    {"to_classic", {}, NC_FORMAT_CLASSIC, 0},
    {"to_offset64", {"-64"}, NC_FORMAT_64BIT_OFFSET, 0},
    {"to_nc4classic", {"-n4"}, NC_FORMAT_NETCDF4_CLASSIC, 0, {51, 4, 5}, {}},
    {"to_nc4", {"-nc4"}, NC_FORMAT_NETCDF4, 0, {51, 4, 5}, {}},
    {"deflate_1", {"-d", "1"}, NC_FORMAT_NETCDF4_CLASSIC, 1, {51, 4, 5}, {4, 5}},
    {"deflate_9_nc4classic", {"-d", "9", "-n4"}, NC_FORMAT_NETCDF4_CLASSIC, 9, {51, 4, 5}, {4, 5}},
    {"nc4_deflate_5_k2", {"-nc4", "-d", "5", "-k", "2"}, NC_FORMAT_NETCDF4, 5, {51, 4, 5}, {4, 5}},
    // 40 bytes: x whole (20 bytes), y cut into 2 parts of 2 rows, 1 record.
    {"deflate_2_chunks_40",
     {"-d", "2", "-c", "40"},
     NC_FORMAT_NETCDF4_CLASSIC,
     2,
     {1, 2, 5},
     {4, 5}},
    // 12 bytes: x cut into 2 parts of 3 floats; a row of mask (5 shorts) fits.
    {"chunks_12_nc4classic", {"-c", "12"}, NC_FORMAT_NETCDF4_CLASSIC, 0, {1, 1, 3}, {}},
    {"deflate_4_chunks_12",
     {"-c", "12", "-d", "4"},
     NC_FORMAT_NETCDF4_CLASSIC,
     4,
     {1, 1, 3},
     {1, 5}},
};

INSTANTIATE_TEST_SUITE_P(tiles_by_output, compressed_output,
                         ::testing::Combine(::testing::ValuesIn(TILE_KINDS),
                                            ::testing::ValuesIn(OUTPUT_KINDS)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).label) + "_" +
                                  std::get<1>(info.param).label;
                         });

// ---------------------------------------------------------------------------
// The chunk plan itself, for shapes the small sets above do not reach.

struct plan_case {
  const char* label;
  std::vector<long> lengths;  // the variable's dimensions; 0 marks the record one
  nc_type type;
  storage_settings storage;
  std::vector<size_t> chunks;  // empty: not chunked
  bool spans_records;
};

void PrintTo(const plan_case& c, std::ostream* os) {
  *os << c.label;
}

class chunk_plans : public ::testing::TestWithParam<plan_case> {};

TEST_P(chunk_plans, fit_the_limit_along_the_slowest_dimensions) {
  const plan_case& c = GetParam();
  const file_desc_ptr fd = allocate_file_desc(true);
  ASSERT_TRUE(fd);
  fd->var_count = 1;
  fd->rec_dim = -1;
  fd->var_type[0] = c.type;
  fd->var_rank[0] = static_cast<int>(c.lengths.size());
  for (std::size_t i = 0; i < c.lengths.size(); ++i) {
    const int d = static_cast<int>(i);
    fd->var_dims[0][i] = d;
    fd->dim_full_size[d] = c.lengths[i];
    if (c.lengths[i] == 0) fd->rec_dim = d;
  }
  fd->dim_count = static_cast<int>(c.lengths.size());
  const chunk_plan plan = plan_chunks(*fd, 0, c.storage);
  EXPECT_EQ(plan.lengths, c.chunks);
  EXPECT_EQ(plan.spans_records, c.spans_records);
  std::uint64_t bytes = plan.lengths.empty() ? 0 : static_cast<std::uint64_t>(nctypelen(c.type));
  for (size_t len : plan.lengths) bytes *= len;
  EXPECT_EQ(plan.bytes, bytes);
}

constexpr storage_settings NC4 = {true, 0, DEFAULT_CHUNK_LIMIT};
constexpr storage_settings DEFLATED = {true, 1, DEFAULT_CHUNK_LIMIT};

INSTANTIATE_TEST_SUITE_P(
    shapes, chunk_plans,
    ::testing::Values(
        // 20 levels of 540 x 720 floats (1.48 MiB each): one level a chunk.
        plan_case{"ocean_record", {0, 20, 540, 720}, NC_FLOAT, NC4, {1, 1, 540, 720}, false},
        // 50 levels of 1000 x 1440 floats (5.5 MiB): 364 rows fit, so 1000
        // rows in 3 equal parts, not 364 + 364 + 272.
        plan_case{"level_too_large", {0, 50, 1000, 1440}, NC_FLOAT, NC4, {1, 1, 334, 1440}, false},
        plan_case{"row_too_large", {0, 3, 600000}, NC_DOUBLE, NC4, {1, 1, 200000}, false},
        plan_case{"levels_merged_below_the_limit",
                  {0, 20, 540, 720},
                  NC_FLOAT,
                  storage_settings{true, 0, 8 << 20},
                  {1, 5, 540, 720},
                  false},
        plan_case{"whole_record_fits", {0, 100, 200}, NC_FLOAT, NC4, {1, 100, 200}, false},
        // Records below 4 KiB share chunks: 4096 / (10 x 8) = 51 records.
        plan_case{"small_records", {0, 10}, NC_DOUBLE, NC4, {51, 10}, true},
        plan_case{"record_coordinate", {0}, NC_DOUBLE, NC4, {512}, true},
        plan_case{"record_coordinate_limit_below_4096",
                  {0},
                  NC_INT,
                  storage_settings{true, 0, 100},
                  {25},
                  true},
        plan_case{"record_not_first", {30, 0, 40}, NC_FLOAT, NC4, {30, 1, 40}, false},
        plan_case{"static_uncompressed", {540, 720}, NC_FLOAT, NC4, {}, false},
        plan_case{"static_compressed", {540, 720}, NC_FLOAT, DEFLATED, {540, 720}, false},
        // 87 rows fit: 35 parts of 86 rows rather than 34 of 87 and one of 42.
        plan_case{"static_compressed_cut", {3000, 3000}, NC_DOUBLE, DEFLATED, {86, 3000}, false},
        plan_case{"scalar_compressed", {}, NC_FLOAT, DEFLATED, {}, false},
        plan_case{
            "not_netcdf4", {0, 540, 720}, NC_FLOAT, storage_settings{false, 0, 4 << 20}, {}, false},
        // An element larger than the limit still makes a chunk of one.
        plan_case{"limit_below_an_element",
                  {0, 4, 5},
                  NC_DOUBLE,
                  storage_settings{true, 3, 4},
                  {1, 1, 1},
                  false}),
    [](const auto& info) { return std::string(info.param.label); });

// What -x adds for a compressed output: the largest chunk twice (the shuffled
// copy and the compressed one) and the compressor's state, plus the cached
// chunk of every variable whose chunks hold several records.
TEST(storage_memory_of, counts_the_chunk_in_flight_and_the_cached_ones) {
  const file_desc_ptr fd = allocate_file_desc(true);
  ASSERT_TRUE(fd);
  fd->dim_count = 3;
  fd->rec_dim = 0;
  fd->dim_full_size[1] = 512;
  fd->dim_full_size[2] = 1024;
  fd->var_count = 2;
  fd->var_type[0] = NC_DOUBLE;  // time(time): chunks of 512 records, 4096 bytes
  fd->var_rank[0] = 1;
  fd->var_dims[0][0] = 0;
  fd->var_type[1] = NC_FLOAT;  // field(time, y, x): one record of 2 MiB, the limit, a chunk
  fd->var_rank[1] = 3;
  for (int i = 0; i < 3; ++i) fd->var_dims[1][i] = i;
  EXPECT_EQ(storage_memory(*fd, NC4), 4096u);
  EXPECT_EQ(storage_memory(*fd, DEFLATED), 4096u + 2 * (2u << 20) + (264u << 10));
  EXPECT_EQ(storage_memory(*fd, storage_settings{}), 0u);
  // Encoded by the sink: at one thread, the gathered, shuffled and encoded
  // chunk and the larger of the two compressors' states; from 2 on, 3
  // encoded chunks a thread in flight, and each thread's gathered and
  // shuffled chunk and compressor (201 KiB at level 1, 656 KiB above).
  EXPECT_EQ(storage_memory(*fd, DEFLATED, 1), 4096u + 3 * (2u << 20) + (264u << 10));
  EXPECT_EQ(storage_memory(*fd, storage_settings{true, 5}, 1),
            4096u + 3 * (2u << 20) + (656u << 10));
  EXPECT_EQ(storage_memory(*fd, DEFLATED, 2), 4096u + (6 + 2 * 2) * (2u << 20) + 2 * (201u << 10));
  EXPECT_EQ(storage_memory(*fd, DEFLATED, 8), 4096u + (24 + 2 * 8) * (2u << 20) + 8 * (201u << 10));
  EXPECT_EQ(storage_memory(*fd, storage_settings{true, 5}, 8),
            4096u + (24 + 2 * 8) * (2u << 20) + 8 * (656u << 10));
}

// ---------------------------------------------------------------------------
// Unsigned and 64-bit integer variables: joined in the full model, refused by
// name in the classic-model formats.

struct wide_case {
  const char* label;
  nc_type type;
};

struct wide_output {
  const char* label;
  std::vector<std::string> options;
  bool joins;
};

void PrintTo(const wide_case& c, std::ostream* os) {
  *os << c.label;
}

void PrintTo(const wide_output& c, std::ostream* os) {
  *os << c.label;
}

class wide_types : public ::testing::TestWithParam<std::tuple<wide_case, wide_output>> {};

TEST_P(wide_types, join_in_the_full_model_only) {
  const wide_case& c = std::get<0>(GetParam());
  const wide_output& out = std::get<1>(GetParam());
  temp_dir dir;
  // A decomposed record field, a static decomposed one and a record series.
  const fx_file full =
      full_file({{"wide", c.type, {"time", "y", "x"}, {num_att("_FillValue", c.type, {201})}},
                 {"float_field", NC_FLOAT, {"time", "y", "x"}},
                 {"wide_map", c.type, {"y", "x"}},
                 {"wide_series", c.type, {"time", "x"}}},
                {});
  fx_file want = full;
  want.format = NC_FORMAT_NETCDF4;
  write_fixture(dir.file("want.nc"), want);
  write_tiles(dir, full, NC_FORMAT_NETCDF4, 3, odd_chunks);
  std::vector<std::string> args = out.options;
  args.push_back("set.nc");
  const run_result run = stitch(dir, args);
  if (out.joins) {
    ASSERT_EQ(run.status, STATUS_OK) << run.err;
    EXPECT_EQ(run.err, "");
    expect_same_bytes(dir.file("set.nc"), dir.file("want.nc"), full);
    const fx_file joined = read_fixture(dir.file("set.nc"));
    for (const char* name : {"wide", "wide_map", "wide_series"})
      EXPECT_EQ(var_named(joined, name).type, c.type) << name;
    return;
  }
  EXPECT_EQ(run.status, STATUS_FAILURE);
  const std::vector<std::string> lines = lines_of(run.err);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), without_newline(msg::formatted(msg::variable_not_definable, "wide")));
  EXPECT_EQ(lines.back(), without_newline(msg::nothing_joined_removed));
  EXPECT_FALSE(std::filesystem::exists(dir.file("set.nc")));
}

// The estimating run defines no output, yet gives the join's verdict: what
// the join refuses it refuses with the same line and status, creating
// nothing; what the join takes it estimates.
TEST_P(wide_types, estimate_refuses_what_the_join_refuses) {
  const wide_case& c = std::get<0>(GetParam());
  const wide_output& out = std::get<1>(GetParam());
  temp_dir dir;
  const fx_file full = full_file(
      {{"float_field", NC_FLOAT, {"time", "y", "x"}}, {"wide", c.type, {"time", "y", "x"}}}, {});
  write_tiles(dir, full, NC_FORMAT_NETCDF4, 0, odd_chunks);
  std::vector<std::string> args = {"-x"};
  args.insert(args.end(), out.options.begin(), out.options.end());
  args.push_back("set.nc");
  const dir_snapshot before = snapshot_dir(dir.path);
  const run_result run = stitch(dir, args);
  EXPECT_EQ(changed_entries(before, snapshot_dir(dir.path)), std::vector<std::string>{});
  if (out.joins) {
    ASSERT_EQ(run.status, STATUS_OK) << run.err;
    EXPECT_EQ(run.err.find("Error"), std::string::npos) << run.err;
    EXPECT_NE(run.out, "");
    return;
  }
  EXPECT_EQ(run.status, STATUS_FAILURE);
  EXPECT_EQ(run.out.find(head_of(msg::peak_estimate)), std::string::npos) << run.out;
  // The refusal, then the end of a run that made no output to remove.
  EXPECT_EQ(lines_of(run.err), (std::vector<std::string>{without_newline(msg::formatted(
                                                             msg::variable_not_definable, "wide")),
                                                         without_newline(msg::nothing_joined)}));
}

INSTANTIATE_TEST_SUITE_P(
    types_by_output, wide_types,
    ::testing::Combine(::testing::Values(wide_case{"ubyte", NC_UBYTE},
                                         wide_case{"ushort", NC_USHORT}, wide_case{"uint", NC_UINT},
                                         wide_case{"int64", NC_INT64},
                                         wide_case{"uint64", NC_UINT64}),
                       ::testing::Values(wide_output{"nc4", {"-nc4"}, true},
                                         wide_output{"nc4_deflate_1", {"-nc4", "-d", "1"}, true},
                                         wide_output{"nc4_k3", {"-k", "3", "-nc4"}, true},
                                         wide_output{"classic", {}, false},
                                         wide_output{"offset64", {"-64"}, false},
                                         wide_output{"nc4classic", {"-n4"}, false},
                                         wide_output{"deflate_1", {"-d", "1"}, false},
                                         wide_output{"nc4_then_n4", {"-nc4", "-n4"}, false})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).label) + "_" + std::get<1>(info.param).label;
    });

// ---------------------------------------------------------------------------
// Attributes the classic model lacks: strings become text, wide integers the
// classic type that holds them; the full model keeps them as they are.

struct attribute_output {
  const char* label;
  std::vector<std::string> options;
  bool full_model;
};

void PrintTo(const attribute_output& c, std::ostream* os) {
  *os << c.label;
}

const attribute_output ATTRIBUTE_OUTPUTS[] = {
    {"classic", {}, false},         {"offset64", {"-64"}, false},
    {"nc4classic", {"-n4"}, false}, {"deflate_1", {"-d", "1"}, false},
    {"nc4", {"-nc4"}, true},        {"nc4_deflate_1", {"-nc4", "-d", "1"}, true},
};

class string_attributes : public ::testing::TestWithParam<attribute_output> {};

TEST_P(string_attributes, are_carried_into_every_format) {
  const attribute_output& out = GetParam();
  temp_dir dir;
  const std::vector<std::string> history = {"split by tilesplit", "", "written by the model"};
  const fx_file full =
      full_file({{"temp",
                  NC_FLOAT,
                  {"time", "y", "x"},
                  {string_att("comment", {"from the ocean component"}),
                   string_att("flags", {"a", "b"}), text_att("units", "K")}}},
                {string_att("institution", {"Ocean Lab"}), string_att("history", history),
                 string_att("empty", {}), text_att("title", "tiles")});
  write_tiles(dir, full, NC_FORMAT_NETCDF4);
  std::vector<std::string> args = out.options;
  args.insert(args.end(), {"-v", "set.nc"});
  const run_result run = stitch(dir, args);
  ASSERT_EQ(run.status, STATUS_OK) << run.err;
  EXPECT_EQ(run.err.find("Error"), std::string::npos) << run.err;

  const fx_file joined = read_fixture(dir.file("set.nc"));
  const fx_var* temp = &var_named(joined, "temp");
  struct expected {
    const std::vector<fx_att>& atts;
    std::string name;
    std::vector<std::string> strings;
  };
  const expected cases[] = {{joined.gatts, "institution", {"Ocean Lab"}},
                            {joined.gatts, "history", history},
                            {joined.gatts, "empty", {}},
                            {temp->atts, "comment", {"from the ocean component"}},
                            {temp->atts, "flags", {"a", "b"}}};
  for (const expected& e : cases) {
    const fx_att* att = att_named(e.atts, e.name);
    ASSERT_NE(att, nullptr) << e.name;
    if (out.full_model) {
      EXPECT_EQ(att->type, NC_STRING) << e.name;
      EXPECT_EQ(att->strings, e.strings) << e.name;
      continue;
    }
    std::string text;
    for (std::size_t i = 0; i < e.strings.size(); ++i) text += (i ? "\n" : "") + e.strings[i];
    EXPECT_EQ(att->type, NC_CHAR) << e.name;
    EXPECT_EQ(att->text, text) << e.name;
  }
  EXPECT_EQ(att_named(joined.gatts, "title")->text, "tiles");
  EXPECT_EQ(att_named(temp->atts, "units")->text, "K");

  // Only several strings joined into one text are worth a note.
  const std::vector<std::string> notes = {
      without_newline(msg::formatted(msg::strings_joined_note,
                                     msg::formatted(msg::attribute_named, "flags", "temp").c_str(),
                                     2)),
      without_newline(msg::formatted(msg::strings_joined_note,
                                     msg::formatted(msg::global_attribute_named, "history").c_str(),
                                     3))};

  std::vector<std::string> got;
  for (const std::string& line : lines_of(run.out))
    if (line.starts_with(head_of(msg::strings_joined_note))) got.push_back(line);
  EXPECT_EQ(got, out.full_model ? std::vector<std::string>{} : notes) << run.out;
}

INSTANTIATE_TEST_SUITE_P(outputs, string_attributes, ::testing::ValuesIn(ATTRIBUTE_OUTPUTS),
                         [](const auto& info) { return std::string(info.param.label); });

struct wide_attribute {
  const char* label;
  nc_type type;
  std::vector<double> values;
  nc_type classic_type;  // what the classic-model outputs hold; NC_NAT: refused
  // When `values` is empty: the bits of the one value, written as they are,
  // and the double it is in a classic-model output.
  unsigned long long bits = 0;
  double as_double = 0;
};

// Puts global attribute `name` of one 64-bit integer into every tile; the
// fixture writer goes through doubles, which do not reach every value.
void put_64bit_attribute(const temp_dir& dir, const std::string& name, nc_type type,
                         unsigned long long bits) {
  for (int t = 0; t < TILES; ++t) {
    const std::string path = dir.file(numbered_name("set.nc", 4, t));
    nc_id nc;
    check(nc_open(path.c_str(), NC_WRITE, &nc.id), path);
    check(nc_put_att(nc.id, NC_GLOBAL, name.c_str(), type, 1, &bits), name);
    check(nc.close(), path);
  }
}

void PrintTo(const wide_attribute& c, std::ostream* os) {
  *os << c.label;
}

class wide_attributes
    : public ::testing::TestWithParam<std::tuple<wide_attribute, attribute_output>> {};

TEST_P(wide_attributes, keep_their_values) {
  const wide_attribute& c = std::get<0>(GetParam());
  const attribute_output& out = std::get<1>(GetParam());
  temp_dir dir;
  const fx_file full = full_file({{"temp", NC_FLOAT, {"time", "y", "x"}}},
                                 {num_att("seed", c.type, c.values), text_att("title", "tiles")});
  write_tiles(dir, full, NC_FORMAT_NETCDF4);
  if (c.values.empty()) put_64bit_attribute(dir, "seed", c.type, c.bits);
  std::vector<std::string> args = out.options;
  args.push_back("set.nc");
  const run_result run = stitch(dir, args);
  if (!out.full_model && c.classic_type == NC_NAT) {
    EXPECT_EQ(run.status, STATUS_FAILURE);
    const std::vector<std::string> lines = lines_of(run.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), without_newline(msg::formatted(
                                 msg::attribute_not_copied,
                                 msg::formatted(msg::global_attribute_named, "seed").c_str(),
                                 msg::attribute_values_inexact)));
    EXPECT_FALSE(std::filesystem::exists(dir.file("set.nc")));
    return;
  }
  ASSERT_EQ(run.status, STATUS_OK) << run.err;
  const fx_file joined = read_fixture(dir.file("set.nc"));
  const fx_att* seed = att_named(joined.gatts, "seed");
  ASSERT_NE(seed, nullptr);
  EXPECT_EQ(seed->type, out.full_model ? c.type : c.classic_type);
  if (!c.values.empty()) {
    EXPECT_EQ(seed->values, c.values);
    return;
  }
  if (!out.full_model) {
    EXPECT_EQ(seed->values, std::vector<double>{c.as_double});
    return;
  }
  nc_id nc;
  open_for_reading(nc, dir.file("set.nc"));
  unsigned long long bits = 0;
  check(nc_get_att(nc.id, NC_GLOBAL, "seed", &bits), "seed");
  EXPECT_EQ(bits, c.bits);
}

INSTANTIATE_TEST_SUITE_P(
    types_by_output, wide_attributes,
    ::testing::Combine(
        ::testing::Values(
            wide_attribute{"ubyte", NC_UBYTE, {0, 255}, NC_SHORT},
            wide_attribute{"ushort", NC_USHORT, {65535, 1}, NC_INT},
            wide_attribute{"uint_small", NC_UINT, {7, 2147483647}, NC_INT},
            wide_attribute{"uint_large", NC_UINT, {4294967295.0}, NC_DOUBLE},
            wide_attribute{"int64_small", NC_INT64, {-2147483648.0, 5}, NC_INT},
            wide_attribute{"int64_exact", NC_INT64, {-4611686018427387904.0}, NC_DOUBLE},
            wide_attribute{"uint64_exact", NC_UINT64, {9223372036854775808.0}, NC_DOUBLE},
            // 2^64 - 2^11, the largest uint64 a double holds.
            wide_attribute{"uint64_top",
                           NC_UINT64,
                           {},
                           NC_DOUBLE,
                           18446744073709549568ULL,
                           18446744073709549568.0},
            // 2^53 + 1: no double holds it.
            wide_attribute{"int64_odd", NC_INT64, {}, NC_NAT, 9007199254740993ULL}),
        ::testing::ValuesIn(ATTRIBUTE_OUTPUTS)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).label) + "_" + std::get<1>(info.param).label;
    });

// ---------------------------------------------------------------------------
// Attributes of user-defined types in the full model: the output defines each
// type in its root group as the tiles do, under the same name, and the
// values read back the same.

// One value of `type` at `at` in the file `ncid`, flattened: the bytes of its
// atomic parts in order, each vlen as its length and then its elements, each
// string with its terminating zero. Two values are the same when these are.
void flatten(int ncid, nc_type type, const unsigned char* at, std::vector<unsigned char>& out) {
  if (type == NC_STRING) {
    const char* s = *reinterpret_cast<const char* const*>(at);
    out.insert(out.end(), s, s + std::strlen(s) + 1);
    return;
  }
  size_t size = 0;
  nc_type base = NC_NAT;
  size_t fields = 0;
  int kind = NC_NAT;
  if (type < NC_FIRSTUSERTYPEID) {
    check(nc_inq_type(ncid, type, nullptr, &size), "nc_inq_type");
  } else {
    check(nc_inq_user_type(ncid, type, nullptr, &size, &base, &fields, &kind), "nc_inq_user_type");
  }
  if (kind == NC_VLEN) {
    const auto* v = reinterpret_cast<const nc_vlen_t*>(at);
    const unsigned long long len = v->len;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&len);
    out.insert(out.end(), bytes, bytes + sizeof len);
    size_t base_size = 0;
    check(nc_inq_type(ncid, base, nullptr, &base_size), "nc_inq_type");
    for (size_t i = 0; i < v->len; ++i)
      flatten(ncid, base, static_cast<const unsigned char*>(v->p) + i * base_size, out);
    return;
  }
  if (kind != NC_COMPOUND) {
    out.insert(out.end(), at, at + size);
    return;
  }
  for (int f = 0; f < static_cast<int>(fields); ++f) {
    size_t offset = 0;
    nc_type field_type = NC_NAT;
    int rank = 0;
    int dims[NC_MAX_VAR_DIMS];
    check(nc_inq_compound_field(ncid, type, f, nullptr, &offset, &field_type, &rank, dims),
          "nc_inq_compound_field");
    size_t field_size = 0;
    check(nc_inq_type(ncid, field_type, nullptr, &field_size), "nc_inq_type");
    size_t elements = 1;
    for (int d = 0; d < rank; ++d) elements *= static_cast<size_t>(dims[d]);
    for (size_t e = 0; e < elements; ++e)
      flatten(ncid, field_type, at + offset + e * field_size, out);
  }
}

// The definition of `type` in the file `ncid` as CDL-like text, with the
// definitions of the types it is built of; `type` must be defined in the
// root group.
std::string type_text(int ncid, nc_type type) {
  if (type < NC_FIRSTUSERTYPEID) return type == NC_STRING ? "string" : type_name(type);
  char name[NC_MAX_NAME + 1];
  size_t size = 0;
  nc_type base = NC_NAT;
  size_t fields = 0;
  int kind = NC_NAT;
  check(nc_inq_user_type(ncid, type, name, &size, &base, &fields, &kind), "nc_inq_user_type");
  nc_type in_root = NC_NAT;
  check(nc_inq_typeid(ncid, name, &in_root), name);
  EXPECT_EQ(in_root, type) << name;
  std::string text = std::string(name) + " " + std::to_string(size);
  switch (kind) {
    case NC_OPAQUE:
      return text + " opaque";
    case NC_VLEN:
      return text + " vlen of " + type_text(ncid, base);
    case NC_ENUM:
      text += " enum of " + type_text(ncid, base) + " {";
      for (int m = 0; m < static_cast<int>(fields); ++m) {
        char member[NC_MAX_NAME + 1];
        long long value = 0;  // the library fills the base type's bytes only
        check(nc_inq_enum_member(ncid, type, m, member, &value), member);
        text += std::string(" ") + member + " = " + std::to_string(value);
      }
      return text + " }";
    default:
      break;
  }
  text += " compound {";
  for (int f = 0; f < static_cast<int>(fields); ++f) {
    char field[NC_MAX_NAME + 1];
    size_t offset = 0;
    nc_type field_type = NC_NAT;
    int rank = 0;
    int dims[NC_MAX_VAR_DIMS];
    check(nc_inq_compound_field(ncid, type, f, field, &offset, &field_type, &rank, dims), field);
    text += std::string(" ") + field + " @" + std::to_string(offset) + " " +
            type_text(ncid, field_type);
    for (int d = 0; d < rank; ++d) text += "[" + std::to_string(dims[d]) + "]";
    text += ";";
  }
  return text + " }";
}

// An attribute as it reads back: its type's definition, its length and its
// values flattened.
struct user_attribute {
  std::string type;
  size_t len = 0;
  std::vector<unsigned char> values;
  bool operator==(const user_attribute&) const = default;
};

std::ostream& operator<<(std::ostream& os, const user_attribute& a) {
  return os << a.type << " x " << a.len << " (" << a.values.size() << " bytes)";
}

user_attribute read_user_attribute(const std::string& path, int varid, const char* name) {
  nc_id nc;
  open_for_reading(nc, path);
  user_attribute a;
  nc_type type = NC_NAT;
  check(nc_inq_att(nc.id, varid, name, &type, &a.len), name);
  a.type = type_text(nc.id, type);
  size_t size = 0;
  check(nc_inq_type(nc.id, type, nullptr, &size), name);
  std::vector<unsigned char> raw(size * a.len);
  check(nc_get_att(nc.id, varid, name, raw.data()), name);
  for (size_t i = 0; i < a.len; ++i) flatten(nc.id, type, raw.data() + i * size, a.values);
  check(nc_reclaim_data(nc.id, type, raw.data(), a.len), name);
  return a;
}

struct probe {
  int id;
  float depth[2][2];
  double weight;
};

struct station {
  probe first;
  int state;  // of an enum type
  int count;
};

struct reading {
  short code;
  nc_vlen_t samples;  // of int
};

// Each definition below is given once per file, and its attributes use it.
nc_type def_probe(int nc) {
  nc_type t = NC_NAT;
  check(nc_def_compound(nc, sizeof(probe), "probe_t", &t), "probe_t");
  check(nc_insert_compound(nc, t, "id", offsetof(probe, id), NC_INT), "id");
  const int dims[] = {2, 2};
  check(nc_insert_array_compound(nc, t, "depth", offsetof(probe, depth), NC_FLOAT, 2, dims),
        "depth");
  check(nc_insert_compound(nc, t, "weight", offsetof(probe, weight), NC_DOUBLE), "weight");
  return t;
}

nc_type def_state(int nc, nc_type base) {
  nc_type t = NC_NAT;
  check(nc_def_enum(nc, base, "state_t", &t), "state_t");
  const long long values[] = {0, 3, -7};
  const char* names[] = {"calm", "rough", "storm"};
  for (int m = 0; m < 3; ++m) check(nc_insert_enum(nc, t, names[m], &values[m]), names[m]);
  return t;
}

nc_type def_vlen(int nc, const char* name, nc_type base) {
  nc_type t = NC_NAT;
  check(nc_def_vlen(nc, name, base, &t), name);
  return t;
}

struct user_attribute_case {
  const char* label;
  // Defines the attribute's type in the tile `nc` and puts the attribute
  // `name` of that type on `varid`, the second time without defining it.
  std::function<nc_type(int nc)> define;
  std::function<void(int nc, int varid, const char* name, nc_type type)> put;
};

void PrintTo(const user_attribute_case& c, std::ostream* os) {
  *os << c.label;
}

// The elements the vlen values point into.
int SAMPLES[] = {5, -2147483647 - 1, 2147483647, 0, 9};

const user_attribute_case USER_ATTRIBUTES[] = {
    {"enum", [](int nc) { return def_state(nc, NC_SHORT); },
     [](int nc, int v, const char* name, nc_type t) {
       const short values[] = {3, -7, 0, 3};
       check(nc_put_att(nc, v, name, t, 4, values), name);
     }},
    {"compound_with_array", def_probe,
     [](int nc, int v, const char* name, nc_type t) {
       const probe values[] = {{7, {{1.5f, -2}, {3, 1e-30f}}, 1e300},
                               {-1, {{0, 0}, {0.25f, -0.0f}}, -0.5}};
       check(nc_put_att(nc, v, name, t, 2, values), name);
     }},
    {"compound_of_compound_and_enum",
     [](int nc) {
       const nc_type p = def_probe(nc);
       const nc_type s = def_state(nc, NC_INT);
       nc_type t = NC_NAT;
       check(nc_def_compound(nc, sizeof(station), "station_t", &t), "station_t");
       check(nc_insert_compound(nc, t, "first", offsetof(station, first), p), "first");
       check(nc_insert_compound(nc, t, "state", offsetof(station, state), s), "state");
       check(nc_insert_compound(nc, t, "count", offsetof(station, count), NC_INT), "count");
       return t;
     },
     [](int nc, int v, const char* name, nc_type t) {
       const station value = {{12, {{4, 5}, {6, 7}}, 0.125}, -7, 40};
       check(nc_put_att(nc, v, name, t, 1, &value), name);
     }},
    {"compound_with_vlen",
     [](int nc) {
       const nc_type samples = def_vlen(nc, "samples_t", NC_INT);
       nc_type t = NC_NAT;
       check(nc_def_compound(nc, sizeof(reading), "reading_t", &t), "reading_t");
       check(nc_insert_compound(nc, t, "code", offsetof(reading, code), NC_SHORT), "code");
       check(nc_insert_compound(nc, t, "samples", offsetof(reading, samples), samples), "samples");
       return t;
     },
     [](int nc, int v, const char* name, nc_type t) {
       const reading values[] = {{-3, {3, SAMPLES}}, {4, {0, nullptr}}};
       check(nc_put_att(nc, v, name, t, 2, values), name);
     }},
    {"opaque",
     [](int nc) {
       nc_type t = NC_NAT;
       check(nc_def_opaque(nc, 5, "key_t", &t), "key_t");
       return t;
     },
     [](int nc, int v, const char* name, nc_type t) {
       const unsigned char values[] = {0, 1, 2, 254, 255, 9, 8, 7, 6, 5};
       check(nc_put_att(nc, v, name, t, 2, values), name);
     }},
    {"vlen_of_int", [](int nc) { return def_vlen(nc, "ints_t", NC_INT); },
     [](int nc, int v, const char* name, nc_type t) {
       const nc_vlen_t values[] = {{2, SAMPLES}, {0, nullptr}, {5, SAMPLES}};
       check(nc_put_att(nc, v, name, t, 3, values), name);
     }},
    {"vlen_of_vlen", [](int nc) { return def_vlen(nc, "rows_t", def_vlen(nc, "ints_t", NC_INT)); },
     [](int nc, int v, const char* name, nc_type t) {
       nc_vlen_t rows[] = {{1, SAMPLES + 4}, {4, SAMPLES}};
       const nc_vlen_t values[] = {{2, rows}, {0, nullptr}};
       check(nc_put_att(nc, v, name, t, 2, values), name);
     }},
    {"vlen_of_string", [](int nc) { return def_vlen(nc, "names_t", NC_STRING); },
     [](int nc, int v, const char* name, nc_type t) {
       const char* names[] = {"north", "", "south east"};
       const nc_vlen_t values[] = {{3, names}, {1, names + 2}};
       check(nc_put_att(nc, v, name, t, 2, values), name);
     }},
};

// Puts attribute "kind" on variable "temp" and the global attribute "origin"
// into every tile of `set`, as `c` defines them.
void put_user_attributes(const temp_dir& dir, const tile_set& set, const user_attribute_case& c) {
  for (int t = 0; t < set.tiles; ++t) {
    const std::string path = dir.file(numbered_name("set.nc", 4, t));
    nc_id nc;
    check(nc_open(path.c_str(), NC_WRITE, &nc.id), path);
    const nc_type type = c.define(nc.id);
    c.put(nc.id, var_id(nc, "temp"), "kind", type);
    c.put(nc.id, NC_GLOBAL, "origin", type);
    check(nc.close(), path);
  }
}

class user_typed_attributes : public ::testing::TestWithParam<user_attribute_case> {};

TEST_P(user_typed_attributes, keep_their_types_and_values) {
  temp_dir dir;
  const tile_set set{.format = NC_FORMAT_NETCDF4};
  write_set(dir, set, "set.nc");
  put_user_attributes(dir, set, GetParam());
  const run_result run = stitch(dir, {"-nc4", "set.nc"});
  ASSERT_EQ(run.status, STATUS_OK) << run.err;
  EXPECT_EQ(run.err, "");

  const std::string tile = dir.file(numbered_name("set.nc", 4, 0));
  const std::string joined = dir.file("set.nc");
  nc_id nc;
  open_for_reading(nc, tile);
  const int temp = var_id(nc, "temp");
  for (const auto& [varid, name] : {std::pair{temp, "kind"}, std::pair{NC_GLOBAL, "origin"}}) {
    const user_attribute want = read_user_attribute(tile, varid, name);
    EXPECT_EQ(read_user_attribute(joined, varid, name), want) << name;
  }
  const std::vector<double> field = joined_field(set);
  const std::vector<float> values(field.begin(), field.end());
  const std::vector<unsigned char> bytes = read_var_bytes(joined, "temp");
  ASSERT_EQ(bytes.size(), values.size() * sizeof(float));
  EXPECT_EQ(std::memcmp(bytes.data(), values.data(), bytes.size()), 0);
}

INSTANTIATE_TEST_SUITE_P(types, user_typed_attributes, ::testing::ValuesIn(USER_ATTRIBUTES),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// -m: the holes take "missing_value", else "_FillValue", else 0.

struct hole_case {
  const char* label;
  nc_type type;
  std::vector<fx_att> atts;
  double hole;      // what the holes of the field hold
  std::string err;  // what the run says on standard error
};

void PrintTo(const hole_case& c, std::ostream* os) {
  *os << c.label;
}

class hole_values : public ::testing::TestWithParam<hole_case> {};

TEST_P(hole_values, come_from_missing_value_then_fill_value) {
  const hole_case& c = GetParam();
  temp_dir dir;
  const fx_file full = full_file({{"field", c.type, {"time", "y", "x"}, c.atts}}, {});
  write_tiles(dir, full, NC_FORMAT_NETCDF4_CLASSIC, 1);
  // Tile 3 (x 3-4 of y 2-3) is left out: its cells are the holes.
  fx_file want = full;
  std::vector<double>& values = var_named(want, "field").values;
  std::size_t n = 0;
  for (int r = 0; r < RECORDS; ++r)
    for (long y = 0; y < NY; ++y)
      for (long x = 0; x < NX; ++x, ++n)
        if (y >= 2 && x >= 3) values[n] = c.hole;
  write_fixture(dir.file("want.nc"), want);
  // Into a compressed, a classic and a 64-bit offset output alike.
  for (const std::vector<std::string>& format :
       {std::vector<std::string>{"-d", "1"}, std::vector<std::string>{}, {"-64"}}) {
    std::vector<std::string> args = {"-m"};
    args.insert(args.end(), format.begin(), format.end());
    args.insert(args.end(), {"set.nc", "set.nc.0000", "set.nc.0001", "set.nc.0002"});
    std::filesystem::remove(dir.file("set.nc"));
    const run_result run = stitch(dir, args);
    const std::string label = format.empty() ? "classic" : format[0];
    ASSERT_EQ(run.status, STATUS_OK) << label << ": " << run.err;
    // Holes that -m has no value for are told.
    EXPECT_EQ(run.err, c.err) << label;
    EXPECT_EQ(read_var_bytes(dir.file("set.nc"), "field"),
              read_var_bytes(dir.file("want.nc"), "field"))
        << label;
    // The attributes stay as they are.
    EXPECT_EQ(var_named(read_fixture(dir.file("set.nc")), "field").atts.size(), c.atts.size())
        << label;
  }
}

// The warning for a "missing_value" of "field" that cannot serve, and what
// its holes hold instead.
std::string unusable_missing_value_line(const char* instead) {
  return msg::formatted(msg::fill_value_unusable, "missing_value", "field", instead);
}

INSTANTIATE_TEST_SUITE_P(
    attributes, hole_values,

    ::testing::Values(
        hole_case{"fill_value_only", NC_FLOAT, {num_att("_FillValue", NC_FLOAT, {-999.5})}, -999.5},
        hole_case{"fill_value_int", NC_INT, {num_att("_FillValue", NC_INT, {-7})}, -7},
        hole_case{
            "fill_value_double", NC_DOUBLE, {num_att("_FillValue", NC_DOUBLE, {1e300})}, 1e300},
        hole_case{
            "missing_value_first",
            NC_FLOAT,
            {num_att("_FillValue", NC_FLOAT, {-999.5}), num_att("missing_value", NC_FLOAT, {-1})},
            -1},
        hole_case{
            "missing_value_converted",
            NC_SHORT,
            {num_att("missing_value", NC_DOUBLE, {-32768}), num_att("_FillValue", NC_SHORT, {5})},
            -32768},
        // Holes that -m has no value for are told.
        hole_case{
            "neither", NC_FLOAT, {text_att("units", "K")}, 0, hole_warning("field", 4, 20) + "\n"},
        // A missing value the variable's type cannot hold gives way to the fill value.
        hole_case{
            "unusable_missing_value",
            NC_SHORT,
            {num_att("missing_value", NC_DOUBLE, {1e30}), num_att("_FillValue", NC_SHORT, {-9})},
            -9,
            unusable_missing_value_line(msg::holes_get_fill_value)},
        // Nor can it hold a fraction: cut to -999 or 0, the holes would hold
        // a value the data may hold.
        hole_case{
            "fractional_missing_value",
            NC_SHORT,
            {num_att("missing_value", NC_DOUBLE, {-999.5}), num_att("_FillValue", NC_SHORT, {-9})},
            -9,
            unusable_missing_value_line(msg::holes_get_fill_value)},
        hole_case{
            "small_missing_value_without_fill_value",
            NC_INT,
            {num_att("missing_value", NC_FLOAT, {0.001})},
            0,
            unusable_missing_value_line(msg::holes_get_zero) + hole_warning("field", 4, 20) + "\n"},
        // A whole number is held exactly; a float takes the nearest float.
        hole_case{"whole_missing_value_of_a_real_type",
                  NC_BYTE,
                  {num_att("missing_value", NC_FLOAT, {-127})},
                  -127},
        hole_case{"missing_value_rounded_to_float",
                  NC_FLOAT,
                  {num_att("missing_value", NC_DOUBLE, {0.1})},
                  static_cast<double>(0.1f)}),
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// The command line: which format the options make, and what is refused.

struct format_case {
  const char* label;
  std::vector<std::string> options;
  int format;
};

void PrintTo(const format_case& c, std::ostream* os) {
  *os << c.label;
}

class output_format_of : public ::testing::TestWithParam<format_case> {};

TEST_P(output_format_of, follows_the_last_format_option) {
  const format_case& c = GetParam();
  temp_dir dir;
  const fx_file full = full_file({{"temp", NC_FLOAT, {"time", "y", "x"}}}, {});
  write_fixture(dir.file("want.nc"), full);
  write_tiles(dir, full, NC_FORMAT_CLASSIC);
  std::vector<std::string> args = c.options;
  args.push_back("set.nc");
  const run_result run = stitch(dir, args);
  ASSERT_EQ(run.status, STATUS_OK) << run.err;
  EXPECT_EQ(format_of(dir.file("set.nc")), c.format);
  expect_same_bytes(dir.file("set.nc"), dir.file("want.nc"), full);
}

INSTANTIATE_TEST_SUITE_P(
    options, output_format_of,
    ::testing::Values(
        format_case{"deflate_implies_nc4classic", {"-d", "1"}, NC_FORMAT_NETCDF4_CLASSIC},
        format_case{"chunks_imply_nc4classic", {"-c", "4096"}, NC_FORMAT_NETCDF4_CLASSIC},
        format_case{"deflate_with_nc4", {"-d", "1", "-nc4"}, NC_FORMAT_NETCDF4},
        format_case{"nc4_then_n4", {"-nc4", "-n4"}, NC_FORMAT_NETCDF4_CLASSIC},
        format_case{"n4_then_nc4", {"-n4", "-nc4"}, NC_FORMAT_NETCDF4},
        format_case{"nc4_then_64", {"-nc4", "-64"}, NC_FORMAT_64BIT_OFFSET},
        format_case{"64_then_nc4", {"-64", "-nc4"}, NC_FORMAT_NETCDF4},
        format_case{
            "64_overruled_before_deflate", {"-64", "-n4", "-d", "6"}, NC_FORMAT_NETCDF4_CLASSIC}),
    [](const auto& info) { return std::string(info.param.label); });

struct refused_case {
  const char* label;
  std::vector<std::string> options;
  std::string error;
};

void PrintTo(const refused_case& c, std::ostream* os) {
  *os << c.label;
}

class refused_storage : public ::testing::TestWithParam<refused_case> {};

TEST_P(refused_storage, prints_the_reason_and_the_usage) {
  const refused_case& c = GetParam();
  temp_dir dir;
  write_tiles(dir, full_file({{"temp", NC_FLOAT, {"time", "y", "x"}}}, {}), NC_FORMAT_CLASSIC);
  std::vector<std::string> args = c.options;
  args.push_back("set.nc");
  const run_result run = stitch(dir, args);
  EXPECT_EQ(run.status, STATUS_FAILURE);
  EXPECT_EQ(run.err, c.error + "\n");
  EXPECT_EQ(run.out, msg::formatted(msg::usage, version, BLOCKING_FACTOR_LIMIT,
                                    BLOCKING_FACTOR_LIMIT, DEFAULT_CHUNK_LIMIT));
  EXPECT_FALSE(std::filesystem::exists(dir.file("set.nc")));
}

const std::string NO_DEFLATE_64 = without_newline(msg::deflate_with_64bit);
const std::string NO_CHUNKS_64 = without_newline(msg::chunks_with_64bit);

INSTANTIATE_TEST_SUITE_P(
    options, refused_storage,
    ::testing::Values(
        refused_case{"deflate_then_64", {"-d", "1", "-64"}, NO_DEFLATE_64},
        refused_case{"64_then_deflate", {"-64", "-d", "9"}, NO_DEFLATE_64},
        refused_case{"n4_then_64_then_deflate", {"-n4", "-64", "-d", "3"}, NO_DEFLATE_64},
        refused_case{"deflate_and_chunks_64", {"-c", "100", "-64", "-d", "2"}, NO_DEFLATE_64},
        refused_case{"chunks_then_64", {"-c", "100", "-64"}, NO_CHUNKS_64},
        refused_case{"64_then_chunks", {"-64", "-c", "100"}, NO_CHUNKS_64},
        // The output -a adds to is stored as it already is.
        refused_case{"append_then_deflate",
                     {"-a", "-d", "1"},
                     without_newline(msg::formatted(msg::storage_with_append, 'd'))},
        refused_case{"chunks_then_append",
                     {"-c", "100", "-a"},
                     without_newline(msg::formatted(msg::storage_with_append, 'c'))},
        refused_case{
            "level_0", {"-d", "0"}, without_newline(msg::formatted(msg::bad_deflate_level, 0))},
        refused_case{
            "level_10", {"-d", "10"}, without_newline(msg::formatted(msg::bad_deflate_level, 10))},
        refused_case{"level_negative",
                     {"-d", "-1"},
                     without_newline(msg::formatted(msg::bad_deflate_level, -1))},
        refused_case{"level_not_a_number",
                     {"-d", "fast"},
                     without_newline(msg::formatted(msg::not_a_number, "fast", "-d"))},
        refused_case{
            "chunks_0", {"-c", "0"}, without_newline(msg::formatted(msg::bad_chunk_bytes, 0))},
        refused_case{"chunks_negative",
                     {"-nc4", "-c", "-4096"},
                     without_newline(msg::formatted(msg::bad_chunk_bytes, -4096))}),

    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
