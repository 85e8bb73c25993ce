// Writes the seed corpora of the fuzz targets into the two directories named
// on the command line. For tilestitch_fuzz: small valid tile sets of several
// shapes, types, formats and command lines, each encoded as one fuzz input
// (support/fuzz_case.h). For tilestitch_set_fuzz: the bytes the first seeds
// of random_set_test hand to the set generator, so the fuzzer starts from
// those sets (support/random_set.h).

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/fuzz_case.h"
#include "support/nc_fixture.h"
#include "support/random_set.h"

namespace {

struct seed_shape {
  const char* name;
  int tiles;
  long piece;  // columns per tile
  long rows;   // 0: a one-dimensional field
  int records;
  int format;
  nc_type type;
  bool missing_value;
  std::uint8_t options;  // the first byte of the fuzz input
};

fx_file tile(const seed_shape& s, int t) {
  fx_file f;
  f.format = s.format;
  std::vector<std::string> dims;
  if (s.records > 0) {
    f.dims.push_back({"time", s.records, true});
    fx_var time{"time", NC_DOUBLE, {"time"}};
    for (int r = 0; r < s.records; ++r) time.values.push_back(r);
    f.vars.push_back(time);
    dims.push_back("time");
  }
  if (s.rows > 0) {
    f.dims.push_back({"y", s.rows});
    fx_var y{"y", NC_FLOAT, {"y"}};
    for (long j = 0; j < s.rows; ++j) y.values.push_back(static_cast<double>(j));
    f.vars.push_back(y);
    dims.push_back("y");
  }
  f.dims.push_back({"x", s.piece});
  const double first = static_cast<double>(t * s.piece + 1);
  fx_var x{"x",
           NC_DOUBLE,
           {"x"},
           {{"domain_decomposition",
             NC_INT,
             {1, static_cast<double>(s.tiles * s.piece), first,
              first + static_cast<double>(s.piece) - 1}}}};
  for (long i = 0; i < s.piece; ++i) x.values.push_back(first + static_cast<double>(i));
  f.vars.push_back(x);
  dims.push_back("x");
  fx_var field{"field", s.type, dims, {{"units", NC_CHAR, {}, "m"}}};
  if (s.missing_value)
    field.atts.push_back(s.type == NC_CHAR ? fx_att{"missing_value", NC_CHAR, {}, "-"}
                                           : fx_att{"missing_value", s.type, {-9}});
  long n = s.piece * (s.rows > 0 ? s.rows : 1) * (s.records > 0 ? s.records : 1);
  for (long i = 0; i < n; ++i) {
    if (s.type == NC_CHAR)
      field.text.push_back(static_cast<char>('a' + (i + t) % 26));
    else
      field.values.push_back(static_cast<double>((i * 7 + t) % 100));
  }
  f.vars.push_back(field);
  fx_var scalar{"scalar", NC_INT, {}};
  scalar.values = {42};
  f.vars.push_back(scalar);
  f.gatts = {{"NumFilesInSet", NC_INT, {static_cast<double>(s.tiles)}},
             {"filename", NC_CHAR, {}, "seed.nc"}};
  return f;
}

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The sets of the first 40 seeds of random_set_test.
constexpr int set_seeds = 40;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fuzz_seeds TILE_DIRECTORY SET_DIRECTORY\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  const std::filesystem::path scratch = dir / "scratch.nc";
  // Options byte: bits 0-1 -k, bit 2 -m, bits 3-4 format, bits 5-6 naming, bit 7 -r.
  const std::vector<seed_shape> shapes = {
      {"one_tile", 1, 4, 0, 2, NC_FORMAT_CLASSIC, NC_FLOAT, false, 0x00},
      {"two_tiles_listed", 2, 3, 0, 3, NC_FORMAT_CLASSIC, NC_SHORT, false, 0x01},
      {"two_tiles_set", 2, 3, 2, 2, NC_FORMAT_CLASSIC, NC_INT, true, 0x24},
      {"three_tiles_range", 3, 2, 2, 4, NC_FORMAT_64BIT_OFFSET, NC_DOUBLE, false, 0x42},
      {"char_field", 2, 5, 0, 1, NC_FORMAT_CLASSIC, NC_CHAR, true, 0x0c},
      {"byte_no_records", 2, 4, 3, 0, NC_FORMAT_CLASSIC, NC_BYTE, false, 0x10},
      {"to_offset64_remove", 2, 2, 2, 2, NC_FORMAT_CLASSIC, NC_FLOAT, false, 0x90},
      {"to_netcdf4", 2, 3, 0, 2, NC_FORMAT_64BIT_OFFSET, NC_FLOAT, true, 0x1d},
  };
  for (const seed_shape& s : shapes) {
    std::vector<std::string> tiles;
    for (int t = 0; t < s.tiles; ++t) {
      write_fixture(scratch.string(), tile(s, t));
      tiles.push_back(read_file_bytes(scratch.string()));
    }
    write_bytes(dir / s.name, encode_fuzz_input(s.options, tiles));
  }
  std::filesystem::remove(scratch);

  const std::filesystem::path set_dir = argv[2];
  std::filesystem::create_directories(set_dir);
  for (int seed = 1; seed <= set_seeds; ++seed) {
    std::vector<std::uint8_t> bytes;
    byte_source src = seeded_source(static_cast<std::uint64_t>(seed));
    src.log = &bytes;
    make_random_set(src);
    write_bytes(set_dir / ("seed_" + std::to_string(seed)),
                std::string(bytes.begin(), bytes.end()));
  }
  return 0;
}
