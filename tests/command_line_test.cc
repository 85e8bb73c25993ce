// The command line end to end: each case is the arguments, the tiles present
// in the run's directory, and everything the run shows: its status, both
// streams and the files it leaves. Settings that print nothing are shown by
// what the run does with them (the output's name and format, the inputs it
// finds, the estimate it prints).

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/exit_status.h"
#include "common/settings.h"
#include "common/shared_settings.h"
#include "support/messages.h"
#include "support/nc_fixture.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"
#include "support/tile_set.h"

namespace {

// The usage text as users and scripts read it, kept as a literal on purpose:
// the one check that its rows stay what they are (the cases below compare
// with the table's text).
const std::string usage_rows = R"usage(tilestitch 2.2.5 - (written by Stitchwright)

Usage:  tilestitch [-v] [-V] [-M] [-a] [-r] [-n #] [-k #] [-e #] [-h #] [-64] [-n4] [-m]
                     output.nc [input ...]

  -v    Print some progress information.
  -V    Print version information.
  -M    Print memory usage statistics.
  -f    Force combine to happen even if input files are missing.
  -a    Append to an existing netCDF file (not heavily tested...).
  -r    Remove the ".####" decomposed files after a successful run.
  -n #  Input filename extensions start with number #### instead of 0000.
  -k #  Blocking factor. k records are read from an input file at a time.
        Valid values are between 0 and 100. For a given input, the maximum
        permissible value for k is min(total number of records, 100).
        Setting k to zero will set the blocking factor to this maximum
        permissible value. Setting k to a value higher than this value,
        will make the system implictly set k to the highest permissible value.
        A value of 1 for k disables blocking. This is the default behavior.
        Blocking often improves performance, but increases the peak memory
        footprint (by the blocking factor). Beware of running out of
        available physical memory and causing swapping to disk due to
        large blocking factors and/or large input datasets.
        A value of 10 for k has worked well on many input datasets.
        See -x for estimating memory usage for a given input set.
  -e #  Ending number #### of a specified range of input filename extensions.
        Files within the range do not have to be consecutively numbered.
  -h #  Add a specified number of bytes of padding at the end of the header.
  -64   Create netCDF output files with the 64-bit offset format.
  -n4   Create netCDF output files in NETCDF4_CLASSIC mode (no v4 enhanced features).
  -m    Initialize output variables with a "missing_value" from the variables
        of the first input file instead of the default 0 value.
  -x    Print an estimate for peak memory resident size in (MB) and exit.
        No output file will be created. Setting -x automatically sets
        the blocking factor (-k) to 1. Any value set for -k on the
        command-line will be ignored. To estimate memory usage for a
        a different blocking factor, simply multiply the estimate by k.
  -W    Treat the warnings about the inputs (points that no input covers,
        overlapping tiles with different values, disagreeing "NumFilesInSet")
        as errors: the run then ends with status 1 and no input is removed.
  -nc4  Create netCDF output files in NETCDF4 mode (the full netCDF-4 model:
        64-bit and unsigned integer variables, attributes of every type).
  -d #  Compress every variable with dimensions with deflate level # (1 to 9)
        and the shuffle filter. Implies -n4 unless -nc4 is given; not with -64
        nor -a.
  -c #  The most bytes of a chunk of a netCDF-4 output (default 2097152); as -d,
        implies -n4. A chunk holds one record, cut along the slowest dimensions
        (records of less than 4096 bytes share chunks).
  -j #  The threads that compress and decompress the chunks of netCDF-4 files
        (at least 1; by default, and at most, the CPUs this run may use).
  -m    also: a variable without "missing_value" takes its "_FillValue".
  -O    Overwrite an existing output: the new one is written beside it under
        a temporary name and renamed over it once complete; a failed run
        leaves the old output as it was. Not with -a.
  -p    Show the progress line, which a run draws on a terminal without -v,
        also off a terminal (as a line every second) and with -v.
  -q    Show no progress line.

tilestitch joins together an arbitrary number of netCDF input files, each
containing parts of a decomposed domain, into a unified netCDF output file.
An output file must be specified and it is assumed to be the first filename
argument.  If the output file already exists, then it will not be modified
unless the option is chosen to append to it.  If no input files are specified
then their names will be based on the name of the output file plus the default
numeric extension ".0000", which will increment by 1.  There is an option for
starting the filename extensions with an arbitrary number instead of 0.  There
is an option for specifying an end to the range of filename extension numbers;
files within the range do not have to be consecutively numbered.  If input
files are specified then names will be used verbatim.

A value of 0 is returned if execution completed successfully; a value of 1
otherwise.
)usage";
const std::string usage_text = msg::formatted(msg::usage, version, BLOCKING_FACTOR_LIMIT,
                                              BLOCKING_FACTOR_LIMIT, DEFAULT_CHUNK_LIMIT);

const std::string version_lines = msg::formatted(msg::version_line, "2.2.5") +
                                  msg::formatted(msg::last_updated_line, "Mar-02-2012");
const std::string clamp_warning = msg::formatted(msg::k_too_high, 100);
const std::string estimate_line = msg::estimate_ignores_k;
// An estimating run over the tile: at k = 1 the slot table and one record
// round up to 1 MB (the 500 slots of an unadjusted -k 500 would exceed 30 MB).
const std::string terse_estimate = "1\n";
// The library takes an empty name for a malformed address.
const std::string cannot_create_empty = msg::formatted(msg::create_failed, "NetCDF: Malformed URL");

std::string out_of_range(const std::string& value, const std::string& option) {
  return msg::formatted(msg::out_of_range, value.c_str(), option.c_str(), INT_MIN, INT_MAX);
}

std::string not_whole(const std::string& value, const std::string& option) {
  return msg::formatted(msg::not_a_number, value.c_str(), option.c_str());
}

std::string bad_threads(int value) {
  return msg::formatted(msg::bad_thread_count, value);
}

// The CPUs the test's process may run on, which its runs inherit: what -j
// defaults to and is clamped to.
int affinity_count() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
  return CPU_COUNT(&set);
}

std::string missing(const std::string& name) {
  return msg::formatted(msg::missing_input, name.c_str());
}

// A one-file set: the tile covers the whole of x, with as many records as
// the largest blocking factor, so that a clamped -k fits the records exactly
// and draws no further message.
const tile_set one_tile{.tiles = 1, .piece = 4, .records = 100};

// Whatever the name, the content is tile 0 of one_tile, which is the whole field. A case can
// therefore call its inputs as its arguments need, and the result can still be held against
// joined_field(one_tile).
void write_tile(const temp_dir& dir, const std::string& name) {
  write_fixture(dir.file(name), tile_file(one_tile, 0));
}

// How the streams are judged: exactly (stderr always, stdout as given), with
// the usage text on stdout, or both equal to those of a run with other
// arguments (`same_as`) whose stdout is not empty.
enum class shown { exact, usage, same_as };

// One expected output file. The name is looked up directly in the run's directory, and the format
// is compared with what read_fixture reports, so it has to be one of the library's NC_FORMAT_
// constants.
struct made_file {
  std::string name;
  int format;
};

// One run and all that it may show. The defaults describe a run that succeeds, prints nothing and
// leaves no new file, so a case spells out just its differences. The table fills the fields by
// position: a case that sets `made` has to write out the status, the way of judging and both
// streams before it, and a field inserted in the middle would shift the values of existing cases.
struct cli_case {
  // Becomes the last part of the test's name, so it has to be unique within the table and made of
  // letters, digits and underscores, as GoogleTest demands of parameter names.
  const char* label;
  // Without the program's name. File names in it are relative and are meant for the run's own
  // directory.
  std::vector<std::string> args;
  std::vector<std::string> tiles = {};  // written with write_tile before the run
  int status = STATUS_OK;
  shown out_is = shown::exact;
  // Read only when out_is is shown::exact; the two other ways take the expected standard output
  // from usage_text or from the reference run.
  std::string out = {};
  // Read for shown::exact and shown::usage. With shown::same_as the reference run supplies the
  // expected text, so what stands here has no effect.
  std::string err = {};
  // Left empty, it is a check as well: the run must then create nothing, as the refused, version
  // and estimating cases require.
  std::vector<made_file> made = {};  // every file the run leaves besides the tiles
  // The arguments of the reference run, used only with shown::same_as. It gets the same tiles as
  // the run under test.
  std::vector<std::string> same_as = {};
  // GoogleTest finds this by argument-dependent lookup and uses it in failure messages, and
  // PrintToStringParamName builds the test's name from it. Without it, the name would come from a
  // dump of the struct, which is not a valid test name.
  friend void PrintTo(const cli_case& c, std::ostream* os) { *os << c.label; }
};

class command_line_test : public ::testing::TestWithParam<cli_case> {};

// Writes the tiles, runs the tool once, and then judges the status, the streams, the names left in
// the directory and last the content of each output. Nearly all checks are EXPECT, so one failing
// run reports all that differs, not just the first difference.
TEST_P(command_line_test, behaves_as_described) {
  const cli_case& c = GetParam();
  // A fresh directory for each case: what another case left behind could otherwise be taken for an
  // input, or for an output that already exists.
  temp_dir dir;
  for (const std::string& tile : c.tiles) write_tile(dir, tile);

  const run_result r = run_tool(tool_path("tilestitch"), c.args, dir.path);
  // Both streams are attached to a failure, since a wrong status is usually explained by what the
  // tool printed.
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  switch (c.out_is) {
    case shown::exact:
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, c.err);
      break;
    case shown::usage:
      EXPECT_EQ(r.out, usage_text);
      EXPECT_EQ(r.err, c.err);
      break;
    case shown::same_as: {
      // The reference run needs a directory of its own. In the first one out.nc exists by now, and
      // the tool does not modify an existing output without -a, so the second run would behave
      // differently. The file names are relative and hence the same in both, so the streams can be
      // compared as they are.
      temp_dir other;
      for (const std::string& tile : c.tiles) write_tile(other, tile);
      const run_result reference = run_tool(tool_path("tilestitch"), c.same_as, other.path);
      // Two silent runs would be equal too and would show nothing about which of -v and -vv took
      // effect.
      EXPECT_NE(reference.out, "");
      EXPECT_EQ(r.out, reference.out);
      EXPECT_EQ(r.err, reference.err);
      break;
    }
  }

  // The tiles are expected to be still there after the run. For suffix_cut that makes two names:
  // the tile set.nc.0000 and the output set.nc, made from the argument after its ".0000" is cut.
  std::set<std::string> expected(c.tiles.begin(), c.tiles.end());
  for (const made_file& m : c.made) expected.insert(m.name);
  std::set<std::string> present;
  // Only the last part of each path is kept, to match the bare names in the cases. The iterator
  // gives entries in no particular order, which the set evens out.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path))
    present.insert(entry.path().filename().string());
  // Equality works in both directions: it catches an expected output that was not made as well as
  // a stray file, such as an output left by a run that should have been refused.
  EXPECT_EQ(present, expected);
  for (const made_file& m : c.made) {
    // A file that is absent has already failed the comparison of the two sets, and there is
    // nothing in it to read.
    if (!present.contains(m.name)) continue;
    const fx_file out = read_fixture(dir.file(m.name));
    // This is where the rule that the later of -64 and -n4 counts becomes visible: "-64 -n4" has
    // to give nc4classic and "-n4 -64" has to give offset64.
    EXPECT_EQ(out.format, m.format) << m.name;
    // The tile's data made it in, so the file is the run's output.
    ASSERT_EQ(out.vars.size(), 3u) << m.name;
    // The index is in range thanks to the ASSERT before it, which ends the test on any other
    // number of variables. The same 100 records are expected for each -k that is accepted, from -3
    // to 2147483647, so the blocking factor must not change the data.
    EXPECT_EQ(out.vars[2].values, joined_field(one_tile)) << m.name;
  }
}

TEST(command_line_usage, keeps_its_rows) {
  temp_dir dir;
  const run_result r = run_tool(tool_path("tilestitch"), {"--help"}, dir.path);
  EXPECT_EQ(r.status, STATUS_OK);
  EXPECT_EQ(r.out, usage_rows);
}

// What a run without a format option has to produce, and thus the format in most of the table. The
// three constants merely keep the cases short.
constexpr int classic = NC_FORMAT_CLASSIC;
constexpr int offset64 = NC_FORMAT_64BIT_OFFSET;
constexpr int nc4classic = NC_FORMAT_NETCDF4_CLASSIC;

// Cases that need tiles use "tile.nc" as a listed input, or a numbered set
// derived from the output name.
const std::vector<std::string> tile = {"tile.nc"};

INSTANTIATE_TEST_SUITE_P(
    command_line, command_line_test,
    ::testing::Values(
        // Nothing to run: the usage text.
        cli_case{"no_arguments", {}, {}, STATUS_FAILURE, shown::usage},
        cli_case{"v_alone", {"-v"}, {}, STATUS_FAILURE, shown::usage},
        cli_case{"k_without_value", {"-k"}, {}, STATUS_FAILURE, shown::usage},
        cli_case{"j_without_value", {"-v", "-j"}, {}, STATUS_FAILURE, shown::usage},
        cli_case{"valued_option_last", {"-v", "-x", "-h"}, {}, STATUS_FAILURE, shown::usage},
        cli_case{"options_only",
                 {"-v", "-vv", "-M", "-x", "-a", "-r", "-f", "-n", "1", "-k", "2", "-e", "3", "-h",
                  "4", "-64", "-n4", "-m", "-W"},
                 {},
                 STATUS_FAILURE,
                 shown::usage},
        cli_case{"value_taken_as_is",
                 {"-n", "-v"},
                 {},
                 STATUS_FAILURE,
                 shown::usage,
                 "",
                 not_whole("-v", "-n")},

        // -V ends the run wherever it stands among the options.
        cli_case{"version", {"-V"}, {}, STATUS_OK, shown::exact, "", version_lines},
        cli_case{"version_after_options",
                 {"-v", "-a", "-n", "3", "-V", "out.nc"},
                 {},
                 STATUS_OK,
                 shown::exact,
                 "",
                 version_lines},
        cli_case{"version_after_clamp",
                 {"-k", "500", "-V"},
                 {},
                 STATUS_OK,
                 shown::exact,
                 "",
                 clamp_warning + version_lines},
        cli_case{"version_after_output_is_input",
                 {"out.nc", "-V"},
                 {},
                 STATUS_MISSING_INPUT,
                 shown::exact,
                 missing("-V")},

        // --version prints the same lines on standard output, --help the usage
        // text with status 0; both are options only before the output name.
        cli_case{"long_version", {"--version"}, {}, STATUS_OK, shown::exact, version_lines},
        cli_case{"long_version_after_clamp",
                 {"-k", "500", "--version", "out.nc"},
                 {},
                 STATUS_OK,
                 shown::exact,
                 version_lines,
                 clamp_warning},
        cli_case{"help", {"--help"}, {}, STATUS_OK, shown::usage},
        cli_case{"help_after_options",
                 {"-v", "-n", "3", "--help", "out.nc"},
                 {},
                 STATUS_OK,
                 shown::usage},
        cli_case{"help_before_version", {"--help", "-V"}, {}, STATUS_OK, shown::usage},
        cli_case{"long_version_after_output_is_input",
                 {"out.nc", "--version"},
                 {},
                 STATUS_MISSING_INPUT,
                 shown::exact,
                 missing("--version")},
        cli_case{"help_after_output_is_input",
                 {"out.nc", "--help"},
                 {},
                 STATUS_MISSING_INPUT,
                 shown::exact,
                 missing("--help")},
        cli_case{"option_after_output_is_input",
                 {"out.nc", "tile.nc", "-v"},
                 tile,
                 STATUS_MISSING_INPUT,
                 shown::exact,
                 missing("-v")},

        // Arguments that are no option's exact text are the output name.
        cli_case{"vvv_is_output",
                 {"-x", "-vvv", "tile.nc"},
                 tile,
                 STATUS_OK,
                 shown::exact,
                 terse_estimate},
        cli_case{"k5_is_output",
                 {"-x", "-k5", "tile.nc"},
                 tile,
                 STATUS_OK,
                 shown::exact,
                 terse_estimate},
        cli_case{"z_is_output",
                 {"-z", "tile.nc"},
                 tile,
                 STATUS_OK,
                 shown::exact,
                 "",
                 "",
                 {{"-z", classic}}},
        cli_case{"dash_is_output",
                 {"-", "tile.nc"},
                 tile,
                 STATUS_OK,
                 shown::exact,
                 "",
                 "",
                 {{"-", classic}}},
        cli_case{"help_prefix_is_output",
                 {"--hel", "tile.nc"},
                 tile,
                 STATUS_OK,
                 shown::exact,
                 "",
                 "",
                 {{"--hel", classic}}},
        cli_case{"single_dash_help_is_output",
                 {"-help", "tile.nc"},
                 tile,
                 STATUS_OK,
                 shown::exact,
                 "",
                 "",
                 {{"-help", classic}}},
        cli_case{"dashdash_is_output",
                 {"--", "tile.nc"},
                 tile,
                 STATUS_OK,
                 shown::exact,
                 "",
                 "",
                 {{"--", classic}}},

        // -n4 is a format, -n 4 a start number; of -64 and -n4 the later one counts.
        cli_case{"n4_is_format",
                 {"-n4", "set.nc"},
                 {"set.nc.0000"},
                 STATUS_OK,
                 shown::exact,
                 "",
                 "",
                 {{"set.nc", nc4classic}}},
        cli_case{"n_4_is_start_number",
                 {"-n", "4", "set.nc"},
                 {"set.nc.0004"},
                 STATUS_OK,
                 shown::exact,
                 "",
                 "",
                 {{"set.nc", classic}}},
        cli_case{"n_last_wins",
                 {"-n", "7", "-n", "4", "set.nc"},
                 {"set.nc.0004"},
                 STATUS_OK,
                 shown::exact,
                 "",
                 "",
                 {{"set.nc", classic}}},
        cli_case{"n_plus_sign",
                 {"-n", "+4", "set.nc"},
                 {"set.nc.0004"},
                 STATUS_OK,
                 shown::exact,
                 "",
                 "",
                 {{"set.nc", classic}}},
        cli_case{"n_leading_zero_is_decimal",
                 {"-n", "010", "set.nc"},
                 {"set.nc.0010"},
                 STATUS_OK,
                 shown::exact,
                 "",
                 "",
                 {{"set.nc", classic}}},
        cli_case{"64_then_n4",
                 {"-64", "-n4", "out.nc", "tile.nc"},
                 tile,
                 STATUS_OK,
                 shown::exact,
                 "",
                 "",
                 {{"out.nc", nc4classic}}},
        cli_case{"n4_then_64",
                 {"-n4", "-64", "out.nc", "tile.nc"},
                 tile,
                 STATUS_OK,
                 shown::exact,
                 "",
                 "",
                 {{"out.nc", offset64}}},

        // The blocking factor's clamp, and -x before or after -k.
        cli_case{"k_100_kept",
                 {"-k", "100", "out.nc", "tile.nc"},
                 tile,
                 STATUS_OK,
                 shown::exact,
                 "",
                 "",
                 {{"out.nc", classic}}},
        cli_case{"k_101_clamped",
                 {"-k", "101", "out.nc", "tile.nc"},
                 tile,
                 STATUS_OK,
                 shown::exact,
                 "",
                 clamp_warning,
                 {{"out.nc", classic}}},
        cli_case{"k_500_clamped",
                 {"-k", "500", "out.nc", "tile.nc"},
                 tile,
                 STATUS_OK,
                 shown::exact,
                 "",
                 clamp_warning,
                 {{"out.nc", classic}}},
        cli_case{"k_int_max_clamped",
                 {"-k", "2147483647", "out.nc", "tile.nc"},
                 tile,
                 STATUS_OK,
                 shown::exact,
                 "",
                 clamp_warning,
                 {{"out.nc", classic}}},
        cli_case{"k_negative_kept",
                 {"-k", "-3", "out.nc", "tile.nc"},
                 tile,
                 STATUS_OK,
                 shown::exact,
                 "",
                 "",
                 {{"out.nc", classic}}},
        cli_case{"x_then_k_500",
                 {"-x", "-k", "500", "out.nc", "tile.nc"},
                 tile,
                 STATUS_OK,
                 shown::exact,
                 terse_estimate,
                 estimate_line},
        cli_case{"k_500_then_x",
                 {"-k", "500", "-x", "out.nc", "tile.nc"},
                 tile,
                 STATUS_OK,
                 shown::exact,
                 terse_estimate,
                 clamp_warning + estimate_line},

        // A value that is not a whole number is refused before -V is looked at.
        cli_case{"refused_before_version",
                 {"-k", "abc", "-V"},
                 {},
                 STATUS_FAILURE,
                 shown::usage,
                 "",
                 not_whole("abc", "-k")},

        // Values beyond the int range, and a negative header padding, are refused.
        cli_case{"k_above_int",
                 {"-k", "2147483648", "out.nc", "tile.nc"},
                 tile,
                 STATUS_FAILURE,
                 shown::usage,
                 "",
                 out_of_range("2147483648", "-k")},
        cli_case{"n_below_int",
                 {"-n", "-2147483649", "out.nc"},
                 {},
                 STATUS_FAILURE,
                 shown::usage,
                 "",
                 out_of_range("-2147483649", "-n")},
        cli_case{"e_beyond_long",
                 {"-e", "99999999999999999999", "out.nc"},
                 {},
                 STATUS_FAILURE,
                 shown::usage,
                 "",
                 out_of_range("99999999999999999999", "-e")},
        cli_case{"h_above_int",
                 {"-h", "4294967296", "out.nc", "tile.nc"},
                 tile,
                 STATUS_FAILURE,
                 shown::usage,
                 "",
                 out_of_range("4294967296", "-h")},
        cli_case{"h_negative",
                 {"-h", "-1", "out.nc", "tile.nc"},
                 tile,
                 STATUS_FAILURE,
                 shown::usage,
                 "",
                 msg::negative_padding},
        cli_case{"h_minus_zero_kept",
                 {"-h", "-0", "out.nc", "tile.nc"},
                 tile,
                 STATUS_OK,
                 shown::exact,
                 "",
                 "",
                 {{"out.nc", classic}}},
        cli_case{"strict_option_takes_no_value",
                 {"-W", "out.nc", "tile.nc"},
                 tile,
                 STATUS_OK,
                 shown::exact,
                 "",
                 "",
                 {{"out.nc", classic}}},
        // -O takes no value and cannot go with -a, in either order.
        cli_case{"overwrite_takes_no_value",
                 {"-O", "out.nc", "tile.nc"},
                 tile,
                 STATUS_OK,
                 shown::exact,
                 "",
                 "",
                 {{"out.nc", classic}}},
        cli_case{"overwrite_with_append",
                 {"-O", "-a", "out.nc", "tile.nc"},
                 tile,
                 STATUS_FAILURE,
                 shown::usage,
                 "",
                 msg::overwrite_with_append},
        cli_case{"append_with_overwrite",
                 {"-a", "-v", "-O", "out.nc", "tile.nc"},
                 tile,
                 STATUS_FAILURE,
                 shown::usage,
                 "",
                 msg::overwrite_with_append},
        // -p and -q take no value; of the two, the later one counts (what -p
        // shows off a terminal is tested with the progress line).
        cli_case{"quiet_takes_no_value",
                 {"-q", "out.nc", "tile.nc"},
                 tile,
                 STATUS_OK,
                 shown::exact,
                 "",
                 "",
                 {{"out.nc", classic}}},
        cli_case{"later_progress_choice_counts",
                 {"-p", "-q", "out.nc", "tile.nc"},
                 tile,
                 STATUS_OK,
                 shown::exact,
                 "",
                 "",
                 {{"out.nc", classic}}},
        cli_case{"h_zero_kept",
                 {"-h", "0", "out.nc", "tile.nc"},
                 tile,
                 STATUS_OK,
                 shown::exact,
                 "",
                 "",
                 {{"out.nc", classic}}},

        // The threads: at least 1; more than the CPUs are clamped silently
        // without -v (the line it prints at -v is shown below).
        cli_case{"j_1_kept",
                 {"-j", "1", "out.nc", "tile.nc"},
                 tile,
                 STATUS_OK,
                 shown::exact,
                 "",
                 "",
                 {{"out.nc", classic}}},
        cli_case{"j_4_kept",
                 {"-j", "4", "-d", "1", "out.nc", "tile.nc"},
                 tile,
                 STATUS_OK,
                 shown::exact,
                 "",
                 "",
                 {{"out.nc", nc4classic}}},
        cli_case{"j_clamped_quietly",
                 {"-j", "100000", "out.nc", "tile.nc"},
                 tile,
                 STATUS_OK,
                 shown::exact,
                 "",
                 "",
                 {{"out.nc", classic}}},
        cli_case{"j_zero",
                 {"-j", "0", "out.nc", "tile.nc"},
                 tile,
                 STATUS_FAILURE,
                 shown::usage,
                 "",
                 bad_threads(0)},
        cli_case{"j_negative",
                 {"-j", "-2", "out.nc", "tile.nc"},
                 tile,
                 STATUS_FAILURE,
                 shown::usage,
                 "",
                 bad_threads(-2)},
        cli_case{"j_refused_before_version",
                 {"-j", "0", "-V"},
                 {},
                 STATUS_FAILURE,
                 shown::usage,
                 "",
                 bad_threads(0)},

        // A trailing ".0000" is cut once; nothing else is.
        cli_case{"suffix_cut",
                 {"set.nc.0000"},
                 {"set.nc.0000"},
                 STATUS_OK,
                 shown::exact,
                 "",
                 "",
                 {{"set.nc", classic}}},
        cli_case{"suffix_cut_once",
                 {"x.0000.0000"},
                 {"x.0000.0000"},
                 STATUS_OK,
                 shown::exact,
                 "",
                 "",
                 {{"x.0000", classic}}},
        cli_case{"suffix_alone_leaves_no_name",
                 {".0000", "tile.nc"},
                 tile,
                 STATUS_FAILURE,
                 shown::exact,
                 "",
                 cannot_create_empty},
        cli_case{"four_characters_kept",
                 {"abcd", "tile.nc"},
                 tile,
                 STATUS_OK,
                 shown::exact,
                 "",
                 "",
                 {{"abcd", classic}}},
        cli_case{"six_zeros_kept",
                 {"out.nc.000000", "tile.nc"},
                 tile,
                 STATUS_OK,
                 shown::exact,
                 "",
                 "",
                 {{"out.nc.000000", classic}}},
        cli_case{"other_number_kept",
                 {"out.nc.0001", "tile.nc"},
                 tile,
                 STATUS_OK,
                 shown::exact,
                 "",
                 "",
                 {{"out.nc.0001", classic}}},

        // "%" is an ordinary character, in the output name and in derived input names.
        cli_case{"percent_listed",
                 {"out%d%s.nc", "tile.nc"},
                 tile,
                 STATUS_OK,
                 shown::exact,
                 "",
                 "",
                 {{"out%d%s.nc", classic}}},
        cli_case{"percent_numbered",
                 {"p%s%n.nc"},
                 {"p%s%n.nc.0000"},
                 STATUS_OK,
                 shown::exact,
                 "",
                 "",
                 {{"p%s%n.nc", classic}}},

        // Repeated options: the last occurrence wins.
        cli_case{"vv_then_v",
                 {"-vv", "-v", "out.nc", "tile.nc"},
                 tile,
                 STATUS_OK,
                 shown::same_as,
                 "",
                 "",
                 {{"out.nc", classic}},
                 {"-v", "out.nc", "tile.nc"}},
        cli_case{"v_then_vv",
                 {"-v", "-vv", "out.nc", "tile.nc"},
                 tile,
                 STATUS_OK,
                 shown::same_as,
                 "",
                 "",
                 {{"out.nc", classic}},
                 {"-vv", "out.nc", "tile.nc"}}),
    ::testing::PrintToStringParamName());

// A value must be an optional sign and digits, nothing else. What is not is
// refused with the usage text before anything is created, whatever the option.
struct refused_value {
  // Subject to the same demands as the label of cli_case: unique in its table, and only letters,
  // digits and underscores.
  const char* label;
  const char* option;
  // Handed to the tool as one argument of its own, without a shell in between, so the blanks in "
  // 5" and "5 " reach it unchanged.
  const char* text;
  // Gives the test its name and keeps failure messages short, as in cli_case.
  friend void PrintTo(const refused_value& c, std::ostream* os) { *os << c.label; }
};

class refused_value_test : public ::testing::TestWithParam<refused_value> {};

// Checks the refusal in full: the status, the usage text on standard output, the message on
// standard error, and that no output exists.
TEST_P(refused_value_test, is_not_a_whole_number) {
  const refused_value& c = GetParam();
  temp_dir dir;
  // With a good tile in place and listed as input, the join could go ahead, so the value is the
  // only thing left that can make the run fail.
  write_tile(dir, "tile.nc");
  // The refused value stands before the output name, where options are still recognized; behind
  // it, both words would be taken as input names.
  const run_result r =
      run_tool(tool_path("tilestitch"), {c.option, c.text, "out.nc", "tile.nc"}, dir.path);
  EXPECT_EQ(r.status, STATUS_FAILURE);
  EXPECT_EQ(r.out, usage_text);
  EXPECT_EQ(r.err, not_whole(c.text, c.option));
  // Shows that the value is refused while the command line is read, before the output is created.
  EXPECT_FALSE(std::filesystem::exists(dir.file("out.nc")));
}

INSTANTIATE_TEST_SUITE_P(
    command_line, refused_value_test,
    ::testing::Values(
        refused_value{"k_text_without_digits", "-k", "abc"},
        refused_value{"n_of_option_text", "-n", "-v"}, refused_value{"k_empty", "-k", ""},
        refused_value{"k_trailing_letter", "-k", "5x"}, refused_value{"e_exponent", "-e", "1e3"},
        refused_value{"e_fraction", "-e", "2.0"}, refused_value{"n_leading_blank", "-n", " 5"},
        refused_value{"n_trailing_blank", "-n", "5 "}, refused_value{"n_hexadecimal", "-n", "0x10"},
        refused_value{"h_sign_alone", "-h", "-"}, refused_value{"h_plus_alone", "-h", "+"},
        refused_value{"h_two_signs", "-h", "+-1"}, refused_value{"h_negative_text", "-h", "-abc"},
        refused_value{"k_long_text_not_range", "-k", "99999999999999999999x"},
        refused_value{"j_letter", "-j", "x"}, refused_value{"j_fraction", "-j", "1.5"}),
    ::testing::PrintToStringParamName());

// -W prints nothing of its own; what it sets is seen in the settings. After
// the output name it is an input name like any other.
TEST(command_line, strict_option_counts_only_before_the_output) {
  const auto parse = [](std::vector<const char*> argv, run_settings& s) {
    argv.insert(argv.begin(), "tilestitch");
    return parse_command_line(static_cast<int>(argv.size()), argv.data(), s).status;
  };
  run_settings plain, fatal, late;
  ASSERT_EQ(parse({"out.nc"}, plain), -1);
  EXPECT_EQ(plain.warnings_fatal, 0);
  ASSERT_EQ(parse({"-v", "-W", "-k", "3", "out.nc"}, fatal), -1);
  EXPECT_EQ(fatal.warnings_fatal, 1);
  EXPECT_EQ(fatal.blocking_factor, 3);
  EXPECT_EQ(fatal.out_name, "out.nc");
  ASSERT_EQ(parse({"out.nc", "-W"}, late), -1);
  EXPECT_EQ(late.warnings_fatal, 0);
  EXPECT_EQ(late.in_names, std::vector<std::string>{"-W"});
}

// -j sets the threads, from 1 up to the CPUs the process may run on, which
// are also the default; the last -j counts.
TEST(command_line, threads_are_settled_by_the_affinity_mask) {
  const auto parse = [](std::vector<const char*> argv, run_settings& s) {
    argv.insert(argv.begin(), "tilestitch");
    return parse_command_line(static_cast<int>(argv.size()), argv.data(), s).status;
  };
  const int allowed = affinity_count();
  ASSERT_GE(allowed, 1);
  run_settings plain, one, four, many, last;
  ASSERT_EQ(parse({"out.nc"}, plain), -1);
  EXPECT_EQ(plain.threads, allowed);
  ASSERT_EQ(parse({"-j", "1", "out.nc"}, one), -1);
  EXPECT_EQ(one.threads, 1);
  ASSERT_EQ(parse({"-j", "4", "out.nc"}, four), -1);
  EXPECT_EQ(four.threads, std::min(4, allowed));
  ASSERT_EQ(parse({"-j", "100000", "out.nc"}, many), -1);
  EXPECT_EQ(many.threads, allowed);
  ASSERT_EQ(parse({"-j", "100000", "-j", "1", "out.nc"}, last), -1);
  EXPECT_EQ(last.threads, 1);
}

// A -v join of the tile with `options` before the output name, in a
// directory of its own, whose output is checked to hold the tile.
run_result verbose_join(std::vector<std::string> options, const run_limits& limits = {}) {
  temp_dir dir;
  write_tile(dir, "tile.nc");
  options.insert(options.begin(), "-v");
  options.insert(options.end(), {"out.nc", "tile.nc"});
  const run_result r = run_tool(tool_path("tilestitch"), options, dir.path, limits);
  if (r.status == STATUS_OK) {
    EXPECT_EQ(read_fixture(dir.file("out.nc")).vars.at(2).values, joined_field(one_tile));
  }
  return r;
}

// The mask, not the machine: a process allowed one CPU defaults to one
// thread. At -v, a -j above the mask's count is told ahead of the progress a
// run without -j prints, and one within it prints nothing more.
TEST(command_line, threads_follow_the_affinity_mask) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const int allowed = CPU_COUNT(&set);
  int first = 0;
  while (!CPU_ISSET(first, &set)) ++first;

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    cpu_set_t only;
    CPU_ZERO(&only);
    CPU_SET(first, &only);
    if (sched_setaffinity(0, sizeof only, &only) != 0) _exit(100);
    const char* argv[] = {"tilestitch", "out.nc"};
    run_settings s;
    parse_command_line(2, argv, s);
    _exit(s.threads);
  }
  int wstatus = 0;
  ASSERT_EQ(waitpid(child, &wstatus, 0), child);
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 1);

  const run_result reference = verbose_join({});
  ASSERT_EQ(reference.status, STATUS_OK) << reference.err;
  ASSERT_NE(reference.out, "");
  run_limits one_cpu;
  one_cpu.only_cpu = first;
  struct told {
    std::vector<std::string> options;
    run_limits limits;
    std::string line;
  };
  const std::vector<told> cases = {
      {{"-j", "64"}, one_cpu, msg::formatted(msg::threads_clamped, 64, 1)},
      {{"-j", std::to_string(allowed + 1)},
       {},
       msg::formatted(msg::threads_clamped, allowed + 1, allowed)},
      {{"-j", std::to_string(allowed)}, {}, ""},
      {{"-j", "1"}, one_cpu, ""},
  };
  for (const told& c : cases) {
    const run_result r = verbose_join(c.options, c.limits);
    EXPECT_EQ(r.status, STATUS_OK) << c.options[1] << ": " << r.err;
    EXPECT_EQ(r.out, c.line + reference.out) << c.options[1];
    EXPECT_EQ(r.err, reference.err) << c.options[1];
  }
}

// Progress into a pipe whose reader has quit (`tilestitch -v out.nc | head -1`)
// is lost, but the join goes on to the end: status 0 and the very bytes of a
// join whose progress was read.
TEST(command_line, closed_stdout_leaves_the_join_whole) {
  // Enough records that the progress overflows the stdio buffer mid-run,
  // well before the output is closed.
  const tile_set set{.tiles = 3, .piece = 4, .records = 200, .stat = true};
  // The same set is joined once in each directory, so neither run meets the other's output.
  temp_dir read_dir, closed_dir;
  std::vector<std::string> args = {"-v", "out.nc"};
  const std::vector<std::string> names = write_set(read_dir, set);
  // Equal names allow one argument list to serve both runs; with different ones, the runs and
  // their messages would not be comparable.
  ASSERT_EQ(write_set(closed_dir, set), names);
  args.insert(args.end(), names.begin(), names.end());

  const run_result read = run_tool(tool_path("tilestitch"), args, read_dir.path);
  ASSERT_EQ(read.status, STATUS_OK) << read.err;
  // Guards the premise of the test. With little progress printed, all of it could stay in the
  // buffer until the end, and the closed pipe would not be met during the join.
  ASSERT_GT(read.out.size(), 8192u);

  // The only difference between the two runs: nobody reads standard output, so writes to it fail
  // once the pipe is closed.
  run_limits unread;
  unread.unread_stdout = true;
  const run_result closed = run_tool(tool_path("tilestitch"), args, closed_dir.path, unread);
  EXPECT_EQ(closed.status, STATUS_OK) << closed.err;
  // The lost progress must not draw a message either, so standard error has to match that of the
  // run that was read.
  EXPECT_EQ(closed.err, read.err);
  // Compared whole but reported by size: a dump of two binary files says less.
  const std::string closed_bytes = read_file_bytes(closed_dir.file("out.nc"));
  const std::string read_bytes = read_file_bytes(read_dir.file("out.nc"));
  EXPECT_TRUE(closed_bytes == read_bytes)
      << "sizes " << closed_bytes.size() << " and " << read_bytes.size();
  // Equal bytes alone would also hold if both joins were wrong in the same way. Reading the field
  // back and comparing it with the expected values settles that the output is complete.
  const fx_file joined = read_fixture(closed_dir.file("out.nc"));
  EXPECT_EQ(var_named(joined, "temp").values, joined_field(set));
}

}  // namespace
