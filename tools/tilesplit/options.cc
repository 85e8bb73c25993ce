/*
 * Turns the command line into a parse_result, whose outcome tells main what to do. Options are
 * taken and checked one at a time in the order given; the checks that need the whole line follow
 * the loop. The first failure returns at once through usage_error, so one error is reported per
 * run. getopt keeps its position in globals that are not reset here, so a caller that parses twice
 * has to reset them itself.
 */
#include "options.h"

#include <getopt.h>

#include <charconv>
#include <string_view>

#include "common/messages.h"
#include "messages.h"
#include "tiling.h"

namespace {

// Starting at 256 keeps these codes above the character codes that getopt_long returns, such as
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

// The row of nulls marks the end of the table for getopt_long.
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

// The whole text must be the number: "12" passes, while "", " 12" and "12x" fail, as does a value
// too large for T. `value` may have been written even on failure, as 12 is for "12x".
template <typename T>
bool parse_number(std::string_view text, T& value) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return !text.empty() && ec == std::errc() && ptr == end;
}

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
  // The leading ':' makes a missing value come back as ':' instead of '?', which keeps it apart
  // from an unknown option.
  while ((code = getopt_long(argc, argv, ":h", long_options, nullptr)) != -1) {
    const char* const arg = optarg ? optarg : "";
    const std::string_view value = arg;
    switch (code) {
      case opt_split: {
        // The last '=' divides, so a name may contain one itself: "a=b=3" cuts dimension "a=b"
        // into 3 pieces. A position of 0 means an empty name.
        const std::size_t eq = value.rfind('=');
        if (eq == std::string_view::npos || eq == 0)
          return usage_error(msg::formatted(split_msg::split_not_dim_n, arg));
        split_request split{std::string(value.substr(0, eq)), 0};
        if (!parse_number(value.substr(eq + 1), split.pieces) || split.pieces == 0)
          return usage_error(msg::formatted(split_msg::split_pieces_not_number, arg));
        for (const split_request& earlier : options.splits)
          if (earlier.dim == split.dim)
            return usage_error(msg::formatted(split_msg::split_twice, split.dim.c_str()));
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
          return usage_error(msg::formatted(split_msg::bad_format, arg));
        break;
      case opt_width:
        if (value == "4")
          options.width = 4;
        else if (value == "6")
          options.width = 6;
        else
          return usage_error(msg::formatted(split_msg::bad_width, arg));
        break;
      case opt_start:
        if (!parse_number(value, options.start))
          return usage_error(msg::formatted(split_msg::bad_start, arg));
        break;
      case opt_buffer_size:
        if (!parse_number(value, options.buffer_size) || options.buffer_size == 0)
          return usage_error(msg::formatted(split_msg::bad_buffer_size, arg));
        break;
      case opt_deflate:
        if (!parse_number(value, options.deflate_level) || options.deflate_level < 1 ||
            options.deflate_level > 9)
          return usage_error(msg::formatted(split_msg::bad_deflate, arg));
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
        // Returns at once, so mistakes later on the command line go unreported, while an earlier
        // one has already ended the parse.
        result.outcome = parse_outcome::help;
        return result;
      case opt_version:
        result.outcome = parse_outcome::version;
        return result;
      case ':':
        // optind has already moved past the option, so the element before it is the option as
        // typed.
        return usage_error(msg::formatted(split_msg::needs_value, argv[optind - 1]));
      default:
        // optopt holds the letter of an unknown short option and is 0 for an unknown long one. The
        // letter is needed because short options can be joined, as in "-xh".
        if (optopt != 0)
          return usage_error(msg::formatted(split_msg::unknown_short_option, optopt));
        return usage_error(msg::formatted(split_msg::unknown_option, argv[optind - 1]));
    }
  }

  // After the loop optind stands at the first operand.
  if (argc - optind != 2)
    return usage_error(msg::formatted(split_msg::operand_count, argc - optind));
  options.input = argv[optind];
  options.out_base = argv[optind + 1];
  if (options.splits.empty()) return usage_error(split_msg::nothing_to_split);
  // Has to wait until the loop is over, because --format may come after --deflate. An explicit
  // netcdf4-classic is kept as it is.
  if (options.deflate_level != 0) {
    if (options.format == tile_format::classic || options.format == tile_format::offset_64bit)
      return usage_error(split_msg::deflate_needs_netcdf4);
    // A netCDF-4 input keeps its own model; any other becomes the classic one.
    if (options.format == tile_format::from_input) options.format = tile_format::netcdf4_from_input;
  }

  std::vector<std::size_t> counts;
  for (const split_request& split : options.splits) counts.push_back(split.pieces);
  // Needs no input file, since the counts, first number and width all come from the command line:
  // lon=3 and lat=2 give counts {3, 2}, six tiles.
  if (!numbering_fits(counts, options.start, options.width))
    return usage_error(msg::formatted(split_msg::numbers_do_not_fit, options.start, options.width));
  return result;
}

void print_usage(std::FILE* out) {
  std::fputs(split_msg::usage, out);
}

// The format takes the version with %s, so TILESTITCH_VERSION has to be a C string.
void print_version(std::FILE* out) {
  std::fprintf(out, split_msg::version_line, TILESTITCH_VERSION);
}
