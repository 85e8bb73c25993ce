// Deflated netCDF-4 tiles: the chunks of a variable stored through exactly
// shuffle then deflate are read beside the library and inflated on the
// run's threads; every other storage goes through the library. Either way
// the join must be the join of the same tiles stored uncompressed, to the
// byte, and a damaged chunk must be told as the library tells it.

#include <gtest/gtest.h>
#include <hdf5.h>
#include <libdeflate.h>
#include <netcdf.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/chunk_codec.h"
#include "codec/hdf5_chunks.h"
#include "common/exit_status.h"
#include "support/messages.h"
#include "support/nc_fixture.h"
#include "support/numbered_name.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace {

// One variable over (time,) y, x of every tile, and how the deflated set
// stores it; the uncompressed set stores it with the same chunks, byte
// order and fill, without filters.
struct field {
  const char* name;
  nc_type type = NC_FLOAT;
  bool records = true;
  std::vector<size_t> chunk;  // a length per dimension
  int shuffle = 1;
  int deflate = 1;  // the level; 0: none
  bool fletcher32 = false;
  bool big_endian = false;
  // A _FillValue, and records left unwritten (see `unwritten`).
  bool fill = false;
  // Tile 1's chunk of the last record is stored again with these filters
  // skipped: its filter mask (the chunk must be the whole record).
  unsigned skipped = 0;
};

constexpr double FILL = 120;  // outside every value written

struct tiles_case {
  const char* label;
  std::vector<field> fields;
  int format = NC_FORMAT_NETCDF4_CLASSIC;
  int records = 3;
  std::vector<std::string> blockings = {"1"};  // -k
  friend void PrintTo(const tiles_case& c, std::ostream* os) { *os << c.label; }
};

constexpr int TILES = 4;
constexpr long ROWS = 7;
constexpr long PIECE = 5;  // columns of every tile

// Every value tells its field, record, row and column, within the range
// of the field's type.
double value_of(nc_type type, int k, int record, long y, long x) {
  const double base = static_cast<double>((record * 37 + y * 11 + x * 5 + k * 3) % 97);
  switch (type) {
    case NC_UBYTE:
    case NC_USHORT:
    case NC_UINT:
      return base;
    case NC_INT64:
      return base * 1e9 - 4e10;
    case NC_FLOAT:
      return base - 48 + 0.25;
    case NC_DOUBLE:
      return (base - 48) * 1.5e10 + 0.125;
    default:
      return base - 48;
  }
}

void check(int rc, const char* call, const std::string& what) {
  if (rc != NC_NOERR)
    throw std::runtime_error(std::string(call) + " " + what + ": " + nc_strerror(rc));
}

// Whether field f of `tile` leaves `record` unwritten: record 1 of tile 1,
// whose chunks are then not stored, and the last of tile 2, beyond the
// variable's own extent; the library fills both.
bool unwritten(const field& f, int tile, int record, int records) {
  return f.fill && ((tile == 1 && record == 1) || (tile == 2 && record == records - 1));
}

// The values of field k of tile `tile` at `record`, row after row.
std::vector<double> record_values(const field& f, int k, int tile, int record) {
  std::vector<double> v;
  for (long y = 0; y < ROWS; ++y)
    for (long x = 0; x < PIECE; ++x) v.push_back(value_of(f.type, k, record, y, tile * PIECE + x));
  return v;
}

// HDF5's byte shuffle: byte b of element i goes to b * n + i.
std::vector<unsigned char> shuffled(const std::vector<unsigned char>& raw, std::size_t size) {
  const std::size_t n = raw.size() / size;
  std::vector<unsigned char> out(raw.size());
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t b = 0; b < size; ++b) out[b * n + i] = raw[i * size + b];
  return out;
}

h5_id open_dataset(const h5_id& file, const char* name) {
  h5_id d(H5Dopen2(file.id, name, H5P_DEFAULT), H5Dclose);
  if (!d.valid()) throw std::runtime_error(std::string("H5Dopen2 ") + name);
  return d;
}

h5_id open_rw(const std::string& path) {
  h5_id file(H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT), H5Fclose);
  if (!file.valid()) throw std::runtime_error("H5Fopen " + path);
  return file;
}

// `bytes` as a zlib stream, as the deflate filter stores them.
std::vector<unsigned char> deflated(const std::vector<unsigned char>& bytes) {
  const compressor_ptr compressor = make_compressor(1);
  std::vector<unsigned char> stream(libdeflate_zlib_compress_bound(compressor.get(), bytes.size()));
  stream.resize(libdeflate_zlib_compress(compressor.get(), bytes.data(), bytes.size(),
                                         stream.data(), stream.size()));
  return stream;
}

// Stores the whole-record chunk of `record` of field f again as HDF5 stores
// it with the filters of the mask `skipped` skipped, as it may keep a chunk
// that does not get smaller.
void store_skipping(const std::string& path, const field& f, int record,
                    const std::vector<unsigned char>& raw) {
  std::vector<unsigned char> bytes =
      (f.skipped & SHUFFLE_SKIPPED) != 0 ? raw : shuffled(raw, type_size(f.type));
  if ((f.skipped & DEFLATE_SKIPPED) == 0) bytes = deflated(bytes);
  const h5_id file = open_rw(path);
  const h5_id d = open_dataset(file, f.name);
  const hsize_t offset[3] = {static_cast<hsize_t>(record), 0, 0};
  if (H5Dwrite_chunk(d.id, H5P_DEFAULT, f.skipped, offset, bytes.size(), bytes.data()) < 0)
    throw std::runtime_error("H5Dwrite_chunk");
}

void write_tile(const std::string& path, const tiles_case& c, int tile, bool deflated) {
  const long first = tile * PIECE;
  fx_file base;
  base.format = c.format;
  base.dims = {{"time", c.records, true}, {"y", ROWS}, {"x", PIECE}};
  fx_var time{"time", NC_DOUBLE, {"time"}};
  for (int r = 0; r < c.records; ++r) time.values.push_back(0.5 * r);
  fx_var x{"x", NC_DOUBLE, {"x"}, {decomposition(1, TILES * PIECE, first + 1, first + PIECE)}};
  for (long i = 0; i < PIECE; ++i) x.values.push_back(static_cast<double>(first + i + 1));
  base.vars = {time, x};
  base.gatts = {num_att("NumFilesInSet", NC_INT, {double(TILES)})};
  write_fixture(path, base);

  int nc = -1;
  check(nc_open(path.c_str(), NC_WRITE, &nc), "nc_open", path);
  check(nc_redef(nc), "nc_redef", path);
  std::vector<int> ids;
  for (const field& f : c.fields) {
    const int dims[3] = {0, 1, 2};
    const int rank = f.records ? 3 : 2;
    int v = -1;
    check(nc_def_var(nc, f.name, f.type, rank, f.records ? dims : dims + 1, &v), "nc_def_var",
          f.name);
    check(nc_def_var_chunking(nc, v, NC_CHUNKED, f.chunk.data()), "nc_def_var_chunking", f.name);
    if (deflated && (f.shuffle != 0 || f.deflate != 0))
      check(nc_def_var_deflate(nc, v, f.shuffle, f.deflate != 0, f.deflate), "nc_def_var_deflate",
            f.name);
    if (deflated && f.fletcher32)
      check(nc_def_var_fletcher32(nc, v, NC_FLETCHER32), "nc_def_var_fletcher32", f.name);
    if (f.big_endian) check(nc_def_var_endian(nc, v, NC_ENDIAN_BIG), "nc_def_var_endian", f.name);
    if (f.fill)
      check(nc_put_att_double(nc, v, "_FillValue", f.type, 1, &FILL), "_FillValue", f.name);
    ids.push_back(v);
  }
  check(nc_enddef(nc), "nc_enddef", path);
  std::vector<unsigned char> raw;  // the native bytes of the chunk stored again
  for (std::size_t k = 0; k < c.fields.size(); ++k) {
    const field& f = c.fields[k];
    const int last = f.records ? c.records - 1 : 0;
    for (int r = 0; r <= last; ++r) {
      const std::vector<double> values = record_values(f, static_cast<int>(k), tile, r);
      const size_t start[3] = {static_cast<size_t>(r), 0, 0};
      const size_t count[3] = {1, ROWS, PIECE};
      const int o = f.records ? 0 : 1;
      if (unwritten(f, tile, r, c.records)) continue;
      check(nc_put_vara_double(nc, ids[k], start + o, count + o, values.data()),
            "nc_put_vara_double", f.name);
      if (deflated && f.skipped != 0 && tile == 1 && r == last) {
        raw.resize(ROWS * PIECE * type_size(f.type));
        check(nc_get_vara(nc, ids[k], start + o, count + o, raw.data()), "nc_get_vara", f.name);
      }
    }
  }
  check(nc_close(nc), "nc_close", path);
  for (const field& f : c.fields)
    if (deflated && f.skipped != 0 && tile == 1) store_skipping(path, f, c.records - 1, raw);
}

std::vector<std::string> write_tiles(const temp_dir& dir, const tiles_case& c, bool deflated) {
  const std::vector<std::string> names = numbered_names("in.nc", 4, 0, TILES);
  for (int t = 0; t < TILES; ++t) write_tile(dir.file(names[t]), c, t, deflated);
  return names;
}

// The joined values of field k: every tile's, and the fill where a tile
// left them unwritten.
std::vector<double> joined_values(const tiles_case& c, std::size_t k) {
  const field& f = c.fields[k];
  std::vector<double> out;
  for (int r = 0; r < (f.records ? c.records : 1); ++r)
    for (long y = 0; y < ROWS; ++y)
      for (long x = 0; x < TILES * PIECE; ++x)
        out.push_back(unwritten(f, static_cast<int>(x / PIECE), r, c.records)
                          ? FILL
                          : value_of(f.type, static_cast<int>(k), r, y, x));
  return out;
}

// `output`: the output's options, as words of one string.
run_result join(const temp_dir& dir, int threads, const std::string& output,
                const std::string& blocking, const std::vector<std::string>& names) {
  std::vector<std::string> args = {"-j", std::to_string(threads), "-k", blocking};
  std::istringstream words(output);
  for (std::string word; words >> word;) args.push_back(word);
  args.push_back("out.nc");
  args.insert(args.end(), names.begin(), names.end());
  return stitch(dir, args);
}

class deflated_tiles : public ::testing::TestWithParam<tiles_case> {};

TEST_P(deflated_tiles, join_as_the_same_tiles_uncompressed) {
  const tiles_case& c = GetParam();
  temp_dir plain;
  temp_dir deflated;
  const std::vector<std::string> names = write_tiles(plain, c, false);
  write_tiles(deflated, c, true);
  const std::vector<std::string> outputs = c.format == NC_FORMAT_NETCDF4
                                               ? std::vector<std::string>{"-nc4"}
                                               : std::vector<std::string>{"-n4", "-64", "-d 1"};
  for (const std::string& output : outputs)
    for (const std::string& blocking : c.blockings) {
      std::string expected;
      for (const temp_dir* dir : {&plain, &deflated})
        for (const int threads : {1, 2, 8}) {
          const std::string how = (dir == &plain ? "uncompressed " : "deflated ") + output +
                                  " -k " + blocking + " -j " + std::to_string(threads);
          const run_result r = join(*dir, threads, output, blocking, names);
          ASSERT_EQ(r.status, STATUS_OK) << how << "\n" << r.err;
          EXPECT_EQ(r.err, "") << how;
          const std::string out = dir->file("out.nc");
          if (expected.empty()) {
            // The uncompressed join at -j 1 holds the tiles' values.
            const fx_file joined = read_fixture(out);
            for (std::size_t k = 0; k < c.fields.size(); ++k)
              EXPECT_EQ(var_named(joined, c.fields[k].name).values, joined_values(c, k))
                  << c.fields[k].name << ", " << how;
            expected = read_file_bytes(out);
          } else {
            EXPECT_TRUE(read_file_bytes(out) == expected) << how;
          }
          std::filesystem::remove(out);
        }
    }
}

const std::vector<size_t> whole{1, ROWS, PIECE};
const std::vector<size_t> edges{1, 3, 2};  // 3 x 3 chunks a record, the last row and column short

INSTANTIATE_TEST_SUITE_P(
    storage, deflated_tiles,
    ::testing::Values(
        tiles_case{"byte_one_chunk", {{"v", NC_BYTE, true, whole}}},
        tiles_case{"short_one_chunk", {{"v", NC_SHORT, true, whole}}},
        tiles_case{"int_edge_chunks", {{"v", NC_INT, true, edges}}},
        tiles_case{"float_edge_chunks", {{"v", NC_FLOAT, true, edges}}},
        tiles_case{"double_edge_chunks", {{"v", NC_DOUBLE, true, edges}}},
        tiles_case{"netcdf4_types",
                   {{"ub", NC_UBYTE, true, whole},
                    {"us", NC_USHORT, true, edges},
                    {"ui", NC_UINT, true, edges},
                    {"i8", NC_INT64, true, whole}},
                   NC_FORMAT_NETCDF4},
        tiles_case{"without_records",
                   {{"stat", NC_FLOAT, false, {3, 2}}, {"v", NC_DOUBLE, true, whole}}},
        tiles_case{"shuffle_alone", {{"v", NC_FLOAT, true, edges, 1, 0}}},
        tiles_case{"deflate_alone", {{"v", NC_FLOAT, true, edges, 0, 1}}},
        tiles_case{"fletcher32_too", {{"v", NC_INT, true, edges, 1, 1, true}}},
        tiles_case{"chunks_of_two_records", {{"v", NC_FLOAT, true, {2, 3, 2}}}},
        tiles_case{"big_endian", {{"v", NC_DOUBLE, true, edges, 1, 1, false, true}}},
        tiles_case{"a_record_short",
                   {{"v", NC_FLOAT, true, edges, 1, 1, false, false, true},
                    {"w", NC_INT, true, whole, 1, 1, false, false, true}},
                   NC_FORMAT_NETCDF4_CLASSIC,
                   3,
                   {"1", "3"}},
        tiles_case{"deflate_skipped",
                   {{"v", NC_SHORT, true, whole, 1, 1, false, false, false, DEFLATE_SKIPPED},
                    {"w", NC_FLOAT, true, edges}}},
        tiles_case{"shuffle_skipped",
                   {{"v", NC_DOUBLE, true, whole, 1, 1, false, false, false, SHUFFLE_SKIPPED}}},
        tiles_case{"both_skipped",
                   {{"v", NC_INT, true, whole, 1, 1, false, false, false,
                     SHUFFLE_SKIPPED | DEFLATE_SKIPPED}}},
        tiles_case{"blocks",
                   {{"v", NC_FLOAT, true, edges},
                    {"stat", NC_DOUBLE, false, {ROWS, PIECE}},
                    {"w", NC_INT, true, whole}},
                   NC_FORMAT_NETCDF4_CLASSIC,
                   5,
                   {"1", "3", "0"}}),
    [](const ::testing::TestParamInfo<tiles_case>& info) { return info.param.label; });

// A stored chunk of tile 1, record 1, damaged after it was written: bytes
// flipped in the middle, the stream cut short, or a whole stream of more
// or fewer bytes than the chunk's.
enum class harm { flipped, truncated, longer, shorter };

struct fault_case {
  const char* label;
  harm what;
  // The damage the library fails on as the direct reading must fail on
  // `what`. (HDF5 takes a whole stream of the wrong length without a
  // word, and gives what its buffer holds.)
  harm library;
  friend void PrintTo(const fault_case& c, std::ostream* os) { *os << c.label; }
};

void damage_chunk(const std::string& path, const char* var, std::size_t chunk_bytes, harm what) {
  const h5_id file = open_rw(path);
  const h5_id d = open_dataset(file, var);
  const hsize_t offset[3] = {1, 0, 0};
  hsize_t size = 0;
  if (H5Dget_chunk_storage_size(d.id, offset, &size) < 0 || size < 16)
    throw std::runtime_error("H5Dget_chunk_storage_size");
  std::vector<unsigned char> bytes(size);
  std::uint32_t mask = 0;
  if (H5Dread_chunk(d.id, H5P_DEFAULT, offset, &mask, bytes.data()) < 0)
    throw std::runtime_error("H5Dread_chunk");
  if (what == harm::flipped) {
    for (std::size_t i = size / 2; i < size / 2 + 4; ++i) bytes[i] ^= 0x5a;
  } else if (what == harm::truncated) {
    bytes.resize(size / 2);
  } else {
    std::vector<unsigned char> chunk(chunk_bytes);
    const decompressor_ptr decompressor(libdeflate_alloc_decompressor());
    if (libdeflate_zlib_decompress(decompressor.get(), bytes.data(), bytes.size(), chunk.data(),
                                   chunk.size(), nullptr) != LIBDEFLATE_SUCCESS)
      throw std::runtime_error("libdeflate_zlib_decompress");
    chunk.resize(what == harm::longer ? chunk_bytes + 12 : chunk_bytes / 2);
    bytes = deflated(chunk);
  }
  if (H5Dwrite_chunk(d.id, H5P_DEFAULT, mask, offset, bytes.size(), bytes.data()) < 0)
    throw std::runtime_error("H5Dwrite_chunk");
}

class deflated_tile_faults : public ::testing::TestWithParam<fault_case> {};

// The damage in big-endian storage is read by the library: the direct
// reading must end as that does, with the library's message.
TEST_P(deflated_tile_faults, end_as_the_library_ends) {
  const fault_case& c = GetParam();
  const tiles_case native{"native", {{"v", NC_FLOAT, true, whole}, {"w", NC_INT, true, edges}}};
  tiles_case library = native;
  for (field& f : library.fields) f.big_endian = true;
  temp_dir direct;
  temp_dir reference;
  const std::vector<std::string> names = write_tiles(direct, native, true);
  write_tiles(reference, library, true);
  const std::size_t chunk_bytes = ROWS * PIECE * type_size(NC_FLOAT);
  damage_chunk(direct.file(names[1]), "v", chunk_bytes, c.what);
  damage_chunk(reference.file(names[1]), "v", chunk_bytes, c.library);
  const std::string line =
      msg::formatted(msg::values_unreadable, "v", names[1].c_str(), nc_strerror(NC_EHDFERR));
  for (const int threads : {1, 4}) {
    const run_result want = join(reference, threads, "-n4", "1", names);
    const run_result got = join(direct, threads, "-n4", "1", names);
    EXPECT_EQ(want.status, STATUS_FAILURE) << threads << "\n" << want.err;
    EXPECT_EQ(got.status, want.status) << threads << "\n" << got.err;
    EXPECT_NE(got.err.find(line), std::string::npos) << threads << "\n" << got.err;
    EXPECT_EQ(got.err, want.err) << threads;
    const bool written = std::filesystem::exists(reference.file("out.nc"));
    ASSERT_EQ(std::filesystem::exists(direct.file("out.nc")), written) << threads;
    if (written) {
      for (const char* var : {"x", "v", "w"})
        EXPECT_EQ(read_var_bytes(direct.file("out.nc"), var),
                  read_var_bytes(reference.file("out.nc"), var))
            << var << " at -j " << threads;
      std::filesystem::remove(direct.file("out.nc"));
      std::filesystem::remove(reference.file("out.nc"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    damaged, deflated_tile_faults,
    ::testing::Values(fault_case{"flipped_bytes", harm::flipped, harm::flipped},
                      fault_case{"cut_stream", harm::truncated, harm::truncated},
                      fault_case{"longer_stream", harm::longer, harm::flipped},
                      fault_case{"shorter_stream", harm::shorter, harm::flipped}),
    [](const ::testing::TestParamInfo<fault_case>& info) { return info.param.label; });

}  // namespace
