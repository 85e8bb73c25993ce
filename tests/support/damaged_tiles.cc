#include "support/damaged_tiles.h"

#include <climits>
#include <cstdint>
#include <fstream>
#include <stdexcept>

#include "common/messages.h"
#include "support/messages.h"
#include "support/nc_fixture.h"

namespace {

// The first `size` bytes of a tile whose data ends where the file does.
damage cut(const std::string& valid, std::size_t size) {
  return {valid.substr(0, size), cut_off_reason(size, valid.size())};
}

// The same for a netCDF-4 tile, whose HDF5 superblock tells where its data
// end: where the library closed the file, its end.
damage cut_hdf5(const std::string& valid, std::size_t size) {
  return {valid.substr(0, size), cut_off_reason(size, valid.size(), msg::placed_by_superblock)};
}

// The reason for a tile claiming `records` records, more than can be joined:
// the too_many_records_claimed error after its "is damaged: ", less its "!".
std::string records_claimed(unsigned long long records) {
  const std::string line = msg::formatted(msg::too_many_records_claimed, "", records, INT_MAX);
  const std::string head = msg::formatted(msg::input_damaged, "", "");
  return line.substr(head.size() - 2, line.size() - head.size());
}

std::string name_too_long(unsigned long long length) {
  return msg::formatted(msg::header_name_too_long, length, 256);
}

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

}  // namespace

cdf_file tile_named(const std::string& where, const std::string& name, bool alone) {
  const std::string x = where == "dim" ? name : "x";
  cdf_file f;
  f.numrecs = 2;
  f.dims = {{"time", 0}, {x, 4}};
  f.gatts = {{"NumFilesInSet", NC_INT, {alone ? 1.0 : 3.0}}};
  if (where == "gatt") f.gatts.push_back({name, NC_INT, {1}});
  std::vector<cdf_att> x_atts = {
      {"domain_decomposition", NC_INT,
       alone ? std::vector<double>{1, 4, 1, 4} : std::vector<double>{1, 12, 5, 8}}};
  if (where == "vatt") x_atts.push_back({name, NC_CHAR, {}, "m"});
  f.vars = {{x, NC_DOUBLE, {1}, x_atts}, {where == "var" ? name : "temp", NC_FLOAT, {0, 1}}};
  return f;
}

const std::vector<damaged_case>& damaged_cases() {
  const tile_set fixed_only{.tiles = 3, .piece = 4, .records = 0, .stat = true};
  const tile_set offset64{.tiles = 3, .piece = 4, .format = NC_FORMAT_64BIT_OFFSET, .stat = true};
  const tile_set cdf5_tiles{.tiles = 3, .piece = 4, .format = NC_FORMAT_CDF5, .stat = true};
  // Tiles of about 800 KB: beyond the size that is read whole into memory, so
  // the header is checked where it lies in the file.
  const tile_set large_tiles{.tiles = 3, .piece = 40000, .stat = true};
  const tile_set netcdf4_tiles{.tiles = 3, .piece = 4, .format = NC_FORMAT_NETCDF4, .stat = true};
  const tile_set large_netcdf4_tiles{
      .tiles = 3, .piece = 40000, .format = NC_FORMAT_NETCDF4_CLASSIC, .stat = true};
  static const std::vector<damaged_case> cases = {
      // Valid tiles cut off: once joined without a word, their missing
      // data read as zeros.
      damaged_case{"cut_in_the_last_record", three_tiles, 1,
                   [](const std::string& v) { return cut(v, v.size() - 1); }},
      damaged_case{"cut_in_fixed_data", fixed_only, 2,
                   [](const std::string& v) { return cut(v, v.size() - 8); }},
      damaged_case{"cut_in_the_records_offset64", offset64, 0,
                   [](const std::string& v) { return cut(v, v.size() - 30); }},
      damaged_case{"cut_in_the_last_record_of_a_large_tile", large_tiles, 1,
                   [](const std::string& v) { return cut(v, v.size() - 1); }},
      // The HDF5 library would say only "HDF error" of these.
      damaged_case{"netcdf4_one_byte_short", netcdf4_tiles, 1,
                   [](const std::string& v) { return cut_hdf5(v, v.size() - 1); }},
      damaged_case{"netcdf4_cut_after_its_superblock", netcdf4_tiles, 0,
                   [](const std::string& v) { return cut_hdf5(v, 200); }},
      damaged_case{"netcdf4_large_tile_cut_in_its_data", large_netcdf4_tiles, 2,
                   [](const std::string& v) { return cut_hdf5(v, v.size() / 2); }},
      // One record more claimed than written: 24 bytes each (time, a
      // double, and four floats of temp).
      damaged_case{"a_record_claimed_beyond_the_end", three_tiles, 1,
                   [](const std::string& v) {
                     std::string b = v;
                     b.replace(4, 4, be32(3));
                     return damage{b, cut_off_reason(v.size(), v.size() + 24)};
                   }},
      // The streaming mark (all ones) of a file never closed: the library
      // counts it as records, which came out as -1 and wrapped every size
      // reckoned from it (the first tile's asked for 2^64 - 1 bytes).
      damaged_case{"the_streaming_mark_in_the_first_tile", three_tiles, 0,
                   [](const std::string& v) {
                     std::string b = v;
                     b.replace(4, 4, be32(0xFFFFFFFF));
                     return damage{b, records_claimed(4294967295ULL)};
                   }},
      damaged_case{"the_streaming_mark_in_the_64_bit_data_format", cdf5_tiles, 1,
                   [](const std::string& v) {
                     std::string b = v;
                     b.replace(4, 8, std::string(8, '\xff'));
                     return damage{b, records_claimed(18446744073709551615ULL)};
                   }},
      damaged_case{"cut_inside_its_header", three_tiles, 1,
                   [](const std::string& v) {
                     return damage{v.substr(0, 40), msg::header_ends_early};
                   }},
      // Counts no file of this size can hold: the library allocates for
      // them before it reads on (a failed allocation it does not check).
      damaged_case{"two_billion_dimensions", three_tiles, 1,
                   [](const std::string&) {
                     return damage{
                         std::string("CDF\x01", 4) + be32(0) + be32(0x0A) + be32(0x7FFFFFFF) +
                             be32(1) + "x" + std::string(3, '\0') + be32(4),
                         msg::formatted(msg::header_claims, 2147483647ULL, msg::listed_dimensions)};
                   }},
      damaged_case{"two_billion_variables", three_tiles, 2,
                   [](const std::string&) {
                     std::string b = cdf_bytes(tile_named("", ""));
                     // The variable count follows the variable list's tag.
                     const std::size_t at = b.find(be32(0x0B) + be32(2));
                     b.replace(at + 4, 4, be32(0x7FFFFFFF));
                     return damage{b, msg::formatted(msg::header_claims, 2147483647ULL,
                                                     msg::listed_variables)};
                   }},
      damaged_case{
          "an_unknown_dimension", three_tiles, 1,
          [](const std::string&) {
            cdf_file f = tile_named("", "");
            f.vars[1].dimids = {0, 7};
            f.vars[1].vsize = 16;
            return damage{cdf_bytes(f, 64), msg::formatted(msg::header_dimension_unknown, 7ULL)};
          }},
      // Names longer than any name buffer: they overflowed the tool's.
      damaged_case{"a_long_dimension_name", three_tiles, 1,
                   [](const std::string&) {
                     return damage{cdf_bytes(tile_named("dim", std::string(1000, 'd'))),
                                   name_too_long(1000)};
                   }},
      damaged_case{"a_long_variable_name", three_tiles, 0,
                   [](const std::string&) {
                     return damage{cdf_bytes(tile_named("var", std::string(1000, 'v'))),
                                   name_too_long(1000)};
                   }},
      damaged_case{"a_long_global_attribute_name", three_tiles, 1,
                   [](const std::string&) {
                     return damage{cdf_bytes(tile_named("gatt", std::string(1000, 'a'))),
                                   name_too_long(1000)};
                   }},
      damaged_case{
          "a_variable_attribute_name_one_too_long", three_tiles, 2, [](const std::string&) {
            return damage{cdf_bytes(tile_named("vatt", std::string(257, 'a'))), name_too_long(257)};
          }}};
  return cases;
}

damaged_tile write_damaged_set(const temp_dir& dir, const damaged_case& c) {
  const std::vector<std::string> names = write_set(dir, c.set);
  damaged_tile t{names[static_cast<std::size_t>(c.tile)], {}};
  t.what = c.make(read_file_bytes(dir.file(t.name)));
  std::ofstream out(dir.file(t.name), std::ios::binary | std::ios::trunc);
  out.write(t.what.bytes.data(), static_cast<std::streamsize>(t.what.bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + dir.file(t.name));
  return t;
}

std::string damaged_error(const std::string& name, const damage& d) {
  return msg::formatted(msg::input_damaged, name.c_str(), d.reason.c_str());
}
