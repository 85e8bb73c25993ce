/*
 * Turns the command line into a parse_result: options to run with, a request for help or the
 * version, or the text of a usage error. Each option is checked on its own as getopt_long delivers
 * it, and whatever depends on several options waits until the loop has seen them all, so their
 * order does not matter. Nothing here prints errors or opens the input; the caller acts on the
 * outcome.
 */
#include "options.h"

#include <getopt.h>

#include <charconv>
#include <string_view>

#include "quote.h"
#include "tiling.h"

namespace {

// Starting at 256 keeps the codes clear of the characters that getopt_long also returns, such as
// 'h', ':' and '?'.
enum option_code : int {
  opt_split = 256,
  opt_format,
  opt_width,
  opt_start,
  opt_drop_empty,
  opt_force,
  opt_buffer_size,
  opt_deflate,
  opt_verbose,
  opt_help,
  opt_version,
};

// With a null flag pointer getopt_long returns the last member as the code for the switch. The
// entry of zeros ends the table and must stay last. A new option needs a code, a row here, a case
// in parse_options and a paragraph in the usage text.
constexpr option long_options[] = {
    {"split", required_argument, nullptr, opt_split},
    {"format", required_argument, nullptr, opt_format},
    {"width", required_argument, nullptr, opt_width},
    {"start", required_argument, nullptr, opt_start},
    {"drop-empty", no_argument, nullptr, opt_drop_empty},
    {"force", no_argument, nullptr, opt_force},
    {"buffer-size", required_argument, nullptr, opt_buffer_size},
    {"deflate", required_argument, nullptr, opt_deflate},
    {"verbose", no_argument, nullptr, opt_verbose},
    {"help", no_argument, nullptr, opt_help},
    {"version", no_argument, nullptr, opt_version},
    {nullptr, 0, nullptr, 0},
};

// Printed exactly as it stands. The limits and accepted words are written out again in the checks
// of parse_options, so a change to one needs the other.
constexpr const char usage_text[] = R"(NAME
    tilesplit - cut a netCDF file into a domain-decomposed set of tiles

SYNOPSIS
    tilesplit --split DIM=N [--split DIM=N]... [OPTION]... INPUT OUTBASE

DESCRIPTION
    tilesplit cuts INPUT into the tiles OUTBASE.0000, OUTBASE.0001, ..., a
    decomposed set that tilestitch joins back into one file.

    Each --split DIM=N cuts the dimension DIM into N contiguous pieces whose
    lengths differ by at most one; the first pieces get the extra elements.
    Several --split options make a tiling with as many tiles as the product of
    their counts. Tiles are numbered with the piece of the FIRST --split
    dimension varying fastest: with --split lon=3 --split lat=2, tiles 0, 1
    and 2 hold lon pieces 1, 2 and 3 of lat piece 1, and tiles 3, 4 and 5 the
    same lon pieces of lat piece 2.

    Every tile has the dimensions of INPUT (split ones at the length of their
    piece, the record dimension unlimited with every record), the variables of
    INPUT in the same order with all their attributes, and every global
    attribute. Each variable holds its part of the tile unconverted; a variable
    without a split dimension is copied whole into every tile. tilesplit adds
    the global attribute NumFilesInSet (int: the number of tiles of the tiling)
    and, on the coordinate variable of every split dimension, the attribute
    domain_decomposition (four ints: 1, the full length, and the first and the
    last index of the tile's piece, counted from 1). An attribute of either
    name that INPUT already has is replaced where it stands.

    A split dimension needs a coordinate variable (a variable named like the
    dimension), and the record dimension cannot be split. INPUT may be any
    netCDF file without groups whose variables have classic types and that has
    at most one unlimited dimension.

    Existing files are never overwritten without --force. When a run fails,
    every tile it created is removed.

OPTIONS
    --split DIM=N
        Cut dimension DIM into N pieces, 1 <= N <= the length of DIM. At least
        one is required; each dimension may be split once.

    --format classic|64bit|netcdf4-classic
        The format of the tiles. Default: the format of INPUT when it is one
        of these three or netCDF-4 (which gives netCDF-4 tiles in its own
        model), otherwise classic.

    --deflate LEVEL
        Compress every variable of the tiles that has dimensions with deflate
        level LEVEL (1 to 9) and the shuffle filter, in chunks of the
        library's choosing, as models that write compressed output do. The
        tiles are then netCDF-4 files, in the full model when INPUT is in it,
        else in the classic model; --format classic or 64bit cannot be
        compressed and is refused.

    --width 4|6
        Digits in the tile numbers (default 4).

    --start N
        Number of the first tile (default 0). The numbers of all tiles must
        fit in the width.

    --drop-empty
        Leave out every tile in which each variable that has a split dimension
        (coordinate variables aside) holds only its missing_value, or its
        _FillValue when it has no missing_value, as for processors that a
        land mask left idle. A variable with neither attribute counts as data,
        so then no tile is left out. The tiles written keep their numbers,
        and NumFilesInSet stays the size of the full tiling. With --force, a
        file already present under the number of a left-out tile is removed
        once all tiles are written.

    --force
        Overwrite files that already exist under the tile names.

    --buffer-size BYTES
        Read and write at most BYTES bytes of a variable at a time (default
        4194304), though never less than one element.

    --verbose
        Print one line on standard error for each tile written or left out.

    -h, --help
        Print this text on standard output and exit.

    --version
        Print the version on standard output and exit.

EXIT STATUS
    0   the tiles were written.
    1   an error with the input or the tiles: a file that cannot be read or
        written, a dimension that is missing, too short, the record dimension
        or without a coordinate variable, or a tile that already exists.
        Nothing is left of the tiles of this run.
    2   a bad command line: an unknown option, a malformed or out-of-range
        value, a dimension split twice, no --split, tile numbers that do not
        fit the width, or not exactly two operands.

    Every error is one line "tilesplit: error: ..." on standard error.

EXAMPLES
    Cut a global field into 12 x 8 tiles ocean.0000 ... ocean.0095:
        tilesplit --split lon=12 --split lat=8 ocean.nc ocean

    Six-digit numbers from 1, in the 64-bit offset format, leaving out tiles
    that hold only missing values:
        tilesplit --split x=40 --split y=30 --width 6 --start 1 \
                  --format 64bit --drop-empty run.nc run/tile
)";

// The whole text must be the number: from_chars stops at the first character that does not fit, so
// "12x" leaves `ptr` short of the end. It also takes no leading blank or plus sign, and reports a
// number too large for T through `ec`. After a false return `value` may still have changed, to 12
// in that example, so callers must not go on with it.
template <typename T>
bool parse_number(std::string_view text, T& value) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return !text.empty() && ec == std::errc() && ptr == end;
}

// Starts from a fresh result, so none of the options read so far reach the caller along with an
// error.
parse_result usage_error(std::string message) {
  parse_result result;
  result.outcome = parse_outcome::usage_error;
  result.error = std::move(message);
  return result;
}

}  // namespace

parse_result parse_options(int argc, char** argv) {
  parse_result result;
  split_options& options = result.options;
  opterr = 0;  // the messages below replace getopt's own
  int code = 0;
  // The leading colon makes a missing value come back as ':' instead of '?', so the two can have
  // different messages. -h is the only short option.
  while ((code = getopt_long(argc, argv, ":h", long_options, nullptr)) != -1) {
    // `optarg` is null for options without a value, and a string_view must not be built from a
    // null pointer.
    const std::string_view value = optarg ? optarg : "";
    switch (code) {
      case opt_split: {
        // The last '=' separates, so a dimension name may itself contain one: "a=b=3" cuts "a=b"
        // into 3 pieces. An '=' in first place would leave the name empty and is refused.
        const std::size_t eq = value.rfind('=');
        if (eq == std::string_view::npos || eq == 0)
          return usage_error("--split wants DIM=N, not " + in_quotes(value));
        split_request split{std::string(value.substr(0, eq)), 0};
        if (!parse_number(value.substr(eq + 1), split.pieces) || split.pieces == 0)
          return usage_error("--split " + in_quotes(value) +
                             ": N must be a whole number of at least 1");
        // Catches a repeated dimension even when the counts agree.
        for (const split_request& earlier : options.splits)
          if (earlier.dim == split.dim)
            return usage_error("dimension " + in_quotes(split.dim) + " is split twice");
        // The order given is kept, because it decides the numbering: the first split varies
        // fastest.
        options.splits.push_back(std::move(split));
        break;
      }
      case opt_format:
        if (value == "classic")
          options.format = tile_format::classic;
        else if (value == "64bit")
          options.format = tile_format::offset_64bit;
        else if (value == "netcdf4-classic")
          options.format = tile_format::netcdf4_classic;
        else
          return usage_error("--format must be classic, 64bit or netcdf4-classic, not " +
                             in_quotes(value));
        break;
      case opt_width:
        if (value == "4")
          options.width = 4;
        else if (value == "6")
          options.width = 6;
        else
          return usage_error("--width must be 4 or 6, not " + in_quotes(value));
        break;
      case opt_start:
        // Only the form is checked here. Whether the numbers fit depends on --width and every
        // --split, which may still follow.
        if (!parse_number(value, options.start))
          return usage_error("--start must be a whole number, not " + in_quotes(value));
        break;
      case opt_buffer_size:
        // Zero would allow no progress. Sizes smaller than an element are accepted, as the usage
        // text promises that at least one element is moved at a time.
        if (!parse_number(value, options.buffer_size) || options.buffer_size == 0)
          return usage_error("--buffer-size must be a whole number of at least 1, not " +
                             in_quotes(value));
        break;
      case opt_deflate:
        // Refusing 0 leaves that value free to mean that no compression was asked for, which the
        // check after the loop relies on.
        if (!parse_number(value, options.deflate_level) || options.deflate_level < 1 ||
            options.deflate_level > 9)
          return usage_error("--deflate must be a level from 1 to 9, not " + in_quotes(value));
        break;
      case opt_drop_empty:
        options.drop_empty = true;
        break;
      case opt_force:
        options.force = true;
        break;
      case opt_verbose:
        options.verbose = true;
        break;
      case 'h':
      case opt_help:
        // Returns at once, so help needs no operands and ignores what follows; an error in an
        // earlier option is still reported first.
        result.outcome = parse_outcome::help;
        return result;
      case opt_version:
        result.outcome = parse_outcome::version;
        return result;
      case ':':
        // A value can be missing only at the end of the command line, and getopt_long has already
        // stepped past the option, so the word before `optind` is the option itself.
        return usage_error(in_quotes(argv[optind - 1]) + " needs a value");
      default:
        // For an unknown short option `optopt` holds its letter, which is needed because in "-xy"
        // the letter is only part of a word. For an unknown long option it is 0, and the whole
        // word is quoted instead.
        if (optopt != 0)
          return usage_error("unknown option " +
                             in_quotes(std::string{'-', static_cast<char>(optopt)}));
        return usage_error("unknown option " + in_quotes(argv[optind - 1]));
    }
  }

  // getopt_long has moved the operands behind the options by now, so they are exactly the words
  // from `optind` on, even if they were typed in between.
  if (argc - optind != 2)
    return usage_error("want INPUT and OUTBASE, got " + std::to_string(argc - optind) +
                       " operands (see --help)");
  options.input = argv[optind];
  options.out_base = argv[optind + 1];
  if (options.splits.empty())
    return usage_error("nothing to split: give at least one --split DIM=N");
  // Checked after the loop because --format may come before or after --deflate. An explicit
  // netcdf4-classic passes through unchanged.
  if (options.deflate_level != 0) {
    if (options.format == tile_format::classic || options.format == tile_format::offset_64bit)
      return usage_error(
          "--deflate writes netCDF-4 tiles; the --format given cannot be compressed");
    // A netCDF-4 input keeps its own model; any other becomes the classic one.
    if (options.format == tile_format::from_input) options.format = tile_format::netcdf4_from_input;
  }

  // Needs the final start and width. Two splits into 100 pieces make 10000 tiles: from 0 the last
  // is 9999 and fits in 4 digits, but with --start 1 it would be 10000 and need --width 6.
  std::vector<std::size_t> counts;
  for (const split_request& split : options.splits) counts.push_back(split.pieces);
  if (!numbering_fits(counts, options.start, options.width))
    return usage_error("the tile numbers from " + std::to_string(options.start) +
                       " on do not fit in " + std::to_string(options.width) + " digits");
  return result;
}

void print_usage(std::FILE* out) {
  std::fputs(usage_text, out);
}

void print_version(std::FILE* out) {
  // The version has to be a macro holding a string literal, since it is joined with its neighbours
  // at compile time.
  std::fputs("tilesplit (tilestitch) " TILESTITCH_VERSION "\n", out);
}
