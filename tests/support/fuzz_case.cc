/*
 * Maps a fuzzer's byte string to a command line and its input files. The first byte selects
 * options and the way inputs are named, and the rest is cut into tiles at a separator. A decoded
 * case can be tested for scope and then staged, which writes the tiles to a directory and returns
 * the arguments. Encoding produces the same byte layout from given tiles.
 */
#include "support/fuzz_case.h"

#include <fstream>
#include <stdexcept>

namespace {

// The record count field of a classic header: 4 bytes after the magic for
// CDF-1 and CDF-2, 8 for CDF-5; all ones means "count the records".
std::uint64_t claimed_records(const std::string& tile) {
  // Anything too short or without the magic counts as 0 records, so it stays in scope as malformed
  // input.
  if (tile.size() < 8 || tile.compare(0, 3, "CDF") != 0) return 0;
  const int width = tile[3] == 5 ? 8 : 4;
  if (tile.size() < static_cast<std::size_t>(4 + width)) return 0;
  std::uint64_t n = 0;
  // The bytes are big-endian: 00 00 01 02 gives 258. The cast keeps bytes above 127 from being
  // sign-extended.
  for (int i = 0; i < width; ++i) n = (n << 8) | static_cast<unsigned char>(tile[4 + i]);
  return n;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// n must have at most four digits, or the unsigned subtraction wraps. Tile 7 of out.nc becomes
// out.nc.0007.
std::string numbered(const std::filesystem::path& base, int n) {
  std::string digits = std::to_string(n);
  return base.string() + "." + std::string(4 - digits.size(), '0') + digits;
}

}  // namespace

fuzz_case decode_fuzz_input(const std::uint8_t* data, std::size_t size) {
  fuzz_case c;
  if (size == 0) return c;
  // For example, 0x5E gives -k 3, -m, -n4 and naming 2, without -r. Values that no case handles
  // add no option, so every byte is valid.
  const std::uint8_t bits = data[0];
  switch (bits & 3) {
    case 1:
      c.options.insert(c.options.end(), {"-k", "0"});
      break;
    case 2:
      c.options.insert(c.options.end(), {"-k", "3"});
      break;
    default:
      break;
  }
  if (bits & 4) c.options.push_back("-m");
  switch ((bits >> 3) & 3) {
    case 2:
      c.options.push_back("-64");
      break;
    case 3:
      c.options.push_back("-n4");
      break;
    default:
      break;
  }
  // The two bits can hold 3, which wraps round to naming 0.
  c.naming = ((bits >> 5) & 3) % 3;
  if (bits & 0x80) c.options.push_back("-r");

  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t at = 0;
  while (c.tiles.size() < fuzz_max_tiles) {
    const std::size_t next = rest.find(fuzz_tile_separator, at);
    // The last tile allowed takes all the remaining bytes, separators included, so no input is
    // dropped.
    if (next == std::string_view::npos || c.tiles.size() + 1 == fuzz_max_tiles) {
      c.tiles.emplace_back(rest.substr(at));
      break;
    }
    c.tiles.emplace_back(rest.substr(at, next - at));
    at = next + fuzz_tile_separator.size();
  }
  return c;
}

// Decoding gives the same tiles back only if none contains the separator and there are no more
// than fuzz_max_tiles.
std::string encode_fuzz_input(std::uint8_t options, const std::vector<std::string>& tiles) {
  std::string bytes(1, static_cast<char>(options));
  for (std::size_t t = 0; t < tiles.size(); ++t) {
    if (t > 0) bytes += fuzz_tile_separator;
    bytes += tiles[t];
  }
  return bytes;
}

bool fuzz_case_out_of_scope(const fuzz_case& c) {
  for (const std::string& tile : c.tiles) {
    // These bytes open an HDF5 file, the container of netCDF-4.
    if (tile.compare(0, 4, "\x89HDF") == 0) return true;
    const std::uint64_t records = claimed_records(tile);
    // Counts above 64 are out of scope, except the all-ones marks of both field widths, which
    // claim no particular number.
    if (records > 64 && records != 0xffffffffu && records != ~std::uint64_t{0}) return true;
  }
  return false;
}

std::vector<std::string> stage_fuzz_case(const fuzz_case& c, const std::filesystem::path& dir) {
  const std::filesystem::path out = dir / "out.nc";
  std::vector<std::string> args = c.options;
  std::vector<std::string> names;
  for (std::size_t t = 0; t < c.tiles.size(); ++t) {
    // Naming 0 uses unrelated names that have to be listed as arguments; the others number the
    // tiles after the output, so that they can be found from its name.
    names.push_back(c.naming == 0 ? (dir / ("tile" + std::to_string(t) + ".nc")).string()
                                  : numbered(out, static_cast<int>(t)));
    write_file(names.back(), c.tiles[t]);
  }
  // Order matters: options first, then the output, then any listed inputs.
  if (c.naming == 2) args.insert(args.end(), {"-n", "0", "-e", std::to_string(c.tiles.size() - 1)});
  args.push_back(out.string());
  if (c.naming == 0) args.insert(args.end(), names.begin(), names.end());
  return args;
}
