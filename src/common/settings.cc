#include "common/settings.h"

#include <netcdf.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/exit_status.h"
#include "common/messages.h"
#include "common/shared_settings.h"
#include "memstats/memstats.h"

void usage() {
  std::printf("tilestitch %s - (written by Stitchwright)\n", version);
  std::printf("\n");
  std::printf(
      "Usage:  tilestitch [-v] [-V] [-M] [-a] [-r] [-n #] [-k #] [-e #] [-h #] [-64] [-n4] [-m]\n");
  std::printf("                     output.nc [input ...]\n");
  std::printf("\n");
  std::printf("  -v    Print some progress information.\n");
  std::printf("  -V    Print version information.\n");
  std::printf("  -M    Print memory usage statistics.\n");
  std::printf("  -f    Force combine to happen even if input files are missing.\n");
  std::printf("  -a    Append to an existing netCDF file (not heavily tested...).\n");
  std::printf("  -r    Remove the \".####\" decomposed files after a successful run.\n");
  std::printf("  -n #  Input filename extensions start with number #### instead of 0000.\n");
  std::printf("  -k #  Blocking factor. k records are read from an input file at a time.\n");
  std::printf("        Valid values are between 0 and %d. For a given input, the maximum\n",
              BLOCKING_FACTOR_LIMIT);
  std::printf("        permissible value for k is min(total number of records, %d).\n",
              BLOCKING_FACTOR_LIMIT);
  std::printf("        Setting k to zero will set the blocking factor to this maximum\n");
  std::printf("        permissible value. Setting k to a value higher than this value,\n");
  std::printf("        will make the system implictly set k to the highest permissible value.\n");
  std::printf("        A value of 1 for k disables blocking. This is the default behavior.\n");
  std::printf("        Blocking often improves performance, but increases the peak memory\n");
  std::printf("        footprint (by the blocking factor). Beware of running out of\n");
  std::printf("        available physical memory and causing swapping to disk due to\n");
  std::printf("        large blocking factors and/or large input datasets.\n");
  std::printf("        A value of 10 for k has worked well on many input datasets.\n");
  std::printf("        See -x for estimating memory usage for a given input set.\n");
  std::printf("  -e #  Ending number #### of a specified range of input filename extensions.\n");
  std::printf("        Files within the range do not have to be consecutively numbered.\n");
  std::printf("  -h #  Add a specified number of bytes of padding at the end of the header.\n");
  std::printf("  -64   Create netCDF output files with the 64-bit offset format.\n");
  std::printf(
      "  -n4   Create netCDF output files in NETCDF4_CLASSIC mode (no v4 enhanced features).\n");
  std::printf("  -m    Initialize output variables with a \"missing_value\" from the variables\n");
  std::printf("        of the first input file instead of the default 0 value.\n");
  std::printf("  -x    Print an estimate for peak memory resident size in (MB) and exit.\n");
  std::printf("        No output file will be created. Setting -x automatically sets\n");
  std::printf("        the blocking factor (-k) to 1. Any value set for -k on the\n");
  std::printf("        command-line will be ignored. To estimate memory usage for a\n");
  std::printf("        a different blocking factor, simply multiply the estimate by k.\n");
  std::printf("  -W    Treat the warnings about the inputs (points that no input covers,\n");
  std::printf("        overlapping tiles with different values, disagreeing \"NumFilesInSet\")\n");
  std::printf("        as errors: the run then ends with status 1 and no input is removed.\n");
  std::printf("  -nc4  Create netCDF output files in NETCDF4 mode (the full netCDF-4 model:\n");
  std::printf("        64-bit and unsigned integer variables, attributes of every type).\n");
  std::printf("  -d #  Compress every variable with dimensions with deflate level # (1 to 9)\n");
  std::printf("        and the shuffle filter. Implies -n4 unless -nc4 is given; not with -64\n");
  std::printf("        nor -a.\n");
  std::printf("  -c #  The most bytes of a chunk of a netCDF-4 output (default %lld); as -d,\n",
              DEFAULT_CHUNK_LIMIT);
  std::printf("        implies -n4. A chunk holds one record, cut along the slowest dimensions\n");
  std::printf("        (records of less than 4096 bytes share chunks).\n");
  std::printf("  -m    also: a variable without \"missing_value\" takes its \"_FillValue\".\n");
  std::printf("\n");
  std::printf("tilestitch joins together an arbitrary number of netCDF input files, each\n");
  std::printf("containing parts of a decomposed domain, into a unified netCDF output file.\n");
  std::printf("An output file must be specified and it is assumed to be the first filename\n");
  std::printf("argument.  If the output file already exists, then it will not be modified\n");
  std::printf("unless the option is chosen to append to it.  If no input files are specified\n");
  std::printf("then their names will be based on the name of the output file plus the default\n");
  std::printf("numeric extension \".0000\", which will increment by 1.  There is an option for\n");
  std::printf("starting the filename extensions with an arbitrary number instead of 0.  There\n");
  std::printf("is an option for specifying an end to the range of filename extension numbers;\n");
  std::printf("files within the range do not have to be consecutively numbered.  If input\n");
  std::printf("files are specified then names will be used verbatim.\n");
  std::printf("\n");
  std::printf("A value of 0 is returned if execution completed successfully; a value of 1\n");
  std::printf("otherwise.\n");
}

namespace {

// Reads a decimal option value: an optional sign and at least one digit,
// nothing else. strtol alone would take "5x" as 5 and "abc" as 0, turning a
// typing slip into a different run. A value outside the int range cannot be
// stored faithfully, so it is refused rather than narrowed.
bool read_number(const char* option, const char* text, int& value) {
  const std::string_view digits = text[0] == '+' || text[0] == '-' ? text + 1 : text;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    std::fprintf(stderr, msg::not_a_number, text, option);
    return false;
  }
  errno = 0;
  const long v = std::strtol(text, nullptr, 10);
  if (errno == ERANGE || v < INT_MIN || v > INT_MAX) {
    std::fprintf(stderr, msg::out_of_range, text, option, INT_MIN, INT_MAX);
    return false;
  }
  value = static_cast<int>(v);
  return true;
}

// Compression and chunks exist only in netCDF-4 files: -d and -c make the
// output one (the classic model, unless -nc4 asked for the full one) and
// cannot go with -64, whichever of them came first. An output that -a adds to
// keeps the storage it has, so they cannot go with -a either. False after the
// message.
bool settle_output_format(storage_settings& output_storage, int& create_mode, bool chunks_given,
                          bool appending) {
  const bool storage_given = output_storage.deflate_level != 0 || chunks_given;
  if (storage_given && appending) {
    std::fprintf(stderr, msg::storage_with_append, output_storage.deflate_level != 0 ? 'd' : 'c');
    return false;
  }
  if (storage_given && (create_mode & NC_64BIT_OFFSET) != 0) {
    if (output_storage.deflate_level != 0)
      std::fprintf(stderr, msg::deflate_with_64bit);
    else
      std::fprintf(stderr, msg::chunks_with_64bit);
    return false;
  }
  if (storage_given && (create_mode & NC_NETCDF4) == 0)
    create_mode = NC_NOCLOBBER | NC_NETCDF4 | NC_CLASSIC_MODEL;
  output_storage.netcdf4 = (create_mode & NC_NETCDF4) != 0;
  output_storage.classic_types = !output_storage.netcdf4 || (create_mode & NC_CLASSIC_MODEL) != 0;
  return true;
}

// The version lines of -V (standard error) and --version (standard output).
void print_version(std::FILE* stream) {
  std::fprintf(stream, msg::version_line, version);
  std::fprintf(stream, msg::last_updated_line, last_updated);
}

}  // namespace

outcome parse_command_line(int argc, const char* const* argv, run_settings& s) {
  s.create_mode = NC_NOCLOBBER;
  bool chunks_given = false;
  if (argc < 2) {
    usage();
    return outcome::end(STATUS_FAILURE);
  }
  int a = 1;
  for (; a < argc; ++a) {
    const std::string_view arg = argv[a];
    if (arg == "-v") {
      s.verbosity = 1;
    } else if (arg == "-vv") {
      s.verbosity = 2;
    } else if (arg == "-V") {
      print_version(stderr);
      return outcome::end(STATUS_OK);
    } else if (arg == "--version") {
      print_version(stdout);
      return outcome::end(STATUS_OK);
    } else if (arg == "--help") {
      usage();
      return outcome::end(STATUS_OK);
    } else if (arg == "-M") {
      s.print_mem_usage = 1;
    } else if (arg == "-x") {
      s.mem_dry_run = 1;
    } else if (arg == "-a") {
      s.append_mode = 1;
    } else if (arg == "-r") {
      s.remove_inputs = 1;
    } else if (arg == "-f") {
      s.force = 1;
    } else if (arg == "-n" || arg == "-k" || arg == "-e" || arg == "-h" || arg == "-d" ||
               arg == "-c") {
      if (a + 1 >= argc) {
        usage();
        return outcome::end(STATUS_FAILURE);
      }
      const char* text = argv[++a];
      int value = 0;
      if (!read_number(argv[a - 1], text, value)) {
        usage();
        return outcome::end(STATUS_FAILURE);
      }
      if (arg == "-n") {
        s.start_number = value;
      } else if (arg == "-e") {
        s.end_number = value;
      } else if (arg == "-d") {
        if (value < 1 || value > 9) {
          std::fprintf(stderr, msg::bad_deflate_level, value);
          usage();
          return outcome::end(STATUS_FAILURE);
        }
        s.storage.deflate_level = value;
      } else if (arg == "-c") {
        if (value < 1) {
          std::fprintf(stderr, msg::bad_chunk_bytes, value);
          usage();
          return outcome::end(STATUS_FAILURE);
        }
        s.storage.chunk_limit = value;
        chunks_given = true;
      } else if (arg == "-h") {
        // A negative pad would reach the library as an enormous unsigned request.
        if (value < 0) {
          std::fprintf(stderr, msg::negative_padding);
          usage();
          return outcome::end(STATUS_FAILURE);
        }
        s.header_pad = value;
      } else {
        if (!s.mem_dry_run && value > BLOCKING_FACTOR_LIMIT) {
          std::fprintf(stderr, msg::k_too_high, BLOCKING_FACTOR_LIMIT);
          value = BLOCKING_FACTOR_LIMIT;
        }
        s.blocking_factor = value;
      }
    } else if (arg == "-64") {
      s.create_mode = NC_NOCLOBBER | NC_64BIT_OFFSET;
    } else if (arg == "-n4") {
      s.create_mode = NC_NOCLOBBER | NC_NETCDF4 | NC_CLASSIC_MODEL;
    } else if (arg == "-nc4") {
      s.create_mode = NC_NOCLOBBER | NC_NETCDF4;
    } else if (arg == "-m") {
      s.use_missing = 1;
    } else if (arg == "-W") {
      s.warnings_fatal = 1;
    } else {
      break;
    }
  }
  if (a >= argc) {
    usage();
    return outcome::end(STATUS_FAILURE);
  }
  if (!settle_output_format(s.storage, s.create_mode, chunks_given, s.append_mode != 0)) {
    usage();
    return outcome::end(STATUS_FAILURE);
  }
  s.out_name = argv[a];
  constexpr std::string_view suffix = ".0000";
  if (s.out_name.ends_with(suffix))  // also a name that is exactly the suffix
    s.out_name.resize(s.out_name.size() - suffix.size());
  for (++a; a < argc; ++a) s.in_names.emplace_back(argv[a]);
  return outcome::ok();
}

void adjust_for_estimating_run(run_settings& s) {
  if (!s.mem_dry_run) return;
  if (s.blocking_factor != 1) std::fprintf(stderr, msg::estimate_ignores_k);
  s.blocking_factor = 1;
  if (s.verbosity >= 1) std::printf(msg::estimate_only);
}
