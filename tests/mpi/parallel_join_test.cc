// tilestitch-mpi beside tilestitch: the same inputs and options, joined once
// by the serial tool and once through mpirun on 1 to 4 processes, in two
// directories that hold the same files under the same names. The runs must
// agree in everything a user sees: the status, standard output and error
// line for line, what is left in the directory, and the output, which must
// read back the same in every dimension, variable, attribute and value, to
// the bit (its bytes on disk may differ: the parallel library lays a file
// out its own way). And whatever goes wrong, the parallel run must end.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/exit_status.h"
#include "support/damaged_tiles.h"
#include "support/dir_snapshot.h"
#include "support/fixture_checks.h"
#include "support/messages.h"
#include "support/nc_fixture.h"
#include "support/numbered_name.h"
#include "support/random_set.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"
#include "support/tile_set.h"
#include "support/tmpfs_mount.h"

namespace {

constexpr const char* output_name = "out.nc";
constexpr const char* incomplete = msg::output_incomplete;

// Every variable of `got` as `want` has it, and the same dimensions,
// attributes and values, the values compared as bytes.
void expect_same_file(const std::string& want_path, const std::string& got_path) {
  const fx_file want = read_fixture(want_path);
  const fx_file got = read_fixture(got_path);
  EXPECT_EQ(got.format, want.format);
  ASSERT_EQ(got.dims.size(), want.dims.size());
  for (std::size_t d = 0; d < want.dims.size(); ++d) {
    EXPECT_EQ(got.dims[d].name, want.dims[d].name);
    EXPECT_EQ(got.dims[d].len, want.dims[d].len) << want.dims[d].name;
    EXPECT_EQ(got.dims[d].unlimited, want.dims[d].unlimited) << want.dims[d].name;
  }
  ASSERT_EQ(got.vars.size(), want.vars.size());
  for (std::size_t v = 0; v < want.vars.size(); ++v) {
    const fx_var& w = want.vars[v];
    const fx_var& g = got.vars[v];
    SCOPED_TRACE("variable " + w.name);
    EXPECT_EQ(g.name, w.name);
    EXPECT_EQ(g.type, w.type);
    EXPECT_EQ(g.dims, w.dims);
    expect_same_atts(g.atts, w.atts);
    EXPECT_TRUE(read_var_bytes(got_path, g.name) == read_var_bytes(want_path, w.name))
        << "values differ";
  }
  expect_same_atts(got.gatts, want.gatts);
}

// The memory statistics of -M tell this process's sizes: only their numbers
// may differ, each becomes one '#'.
std::string without_digits(const std::string& text) {
  std::string masked;
  for (char c : text) {
    const bool digit = c >= '0' && c <= '9';
    if (!digit)
      masked += c;
    else if (masked.empty() || masked.back() != '#')
      masked += '#';
  }
  return masked;
}

// The serial run in `serial_dir` and the parallel one in `parallel_dir`
// agree: status, messages, the files left and the contents of the output,
// `output`.
void expect_same_runs(const run_result& serial, const temp_dir& serial_dir,
                      const run_result& parallel, const temp_dir& parallel_dir,
                      bool sizes_differ = false, const std::string& output = output_name) {
  EXPECT_EQ(parallel.status, serial.status) << parallel.err;
  if (sizes_differ) {
    EXPECT_EQ(without_digits(parallel.out), without_digits(serial.out));
  } else {
    EXPECT_EQ(parallel.out, serial.out);
  }
  EXPECT_EQ(parallel.err, serial.err);
  const dir_snapshot want = snapshot_dir(serial_dir.path);
  const dir_snapshot got = snapshot_dir(parallel_dir.path);
  std::vector<std::string> want_names, got_names;
  for (const auto& [name, what] : want) want_names.push_back(name);
  for (const auto& [name, what] : got) got_names.push_back(name);
  ASSERT_EQ(got_names, want_names) << "the runs left different files";
  EXPECT_EQ(without(got, {output}), without(want, {output})) << "an input differs after the runs";
  if (want.contains(output) && serial.status == STATUS_OK)
    expect_same_file(serial_dir.file(output), parallel_dir.file(output));
}

// --- random sets -----------------------------------------------------------

// Options added to a random set's own (blocking, -m, the format), so that
// the sets also meet compression, removal, -W, the estimate, -M and -vv.
struct option_mix {
  const char* label;
  std::vector<std::string> options;
};
const std::vector<option_mix> mixes = {
    {"plain", {}},        {"verbose", {"-v"}}, {"deflated", {"-d", "1"}},
    {"removing", {"-r"}}, {"strict", {"-W"}},  {"full_model", {"-nc4"}},
    {"estimate", {"-x"}}, {"forced", {"-f"}},  {"memory", {"-M", "-v"}},
    {"trace", {"-vv"}},
};

class parallel_random_set : public ::testing::TestWithParam<int> {};

TEST_P(parallel_random_set, joins_as_tilestitch_does) {
  const int seed = GetParam();
  byte_source src = seeded_source(static_cast<std::uint64_t>(seed));
  const random_set set = make_random_set(src);
  const option_mix& mix = mixes[static_cast<std::size_t>(seed) % mixes.size()];
  // Every mix meets every number of processes across the seeds.
  const int ranks = 1 + static_cast<int>((static_cast<std::size_t>(seed) / mixes.size()) % 4);
  std::vector<std::string> args = mix.options;
  const std::vector<std::string> own = random_set_args(set);
  args.insert(args.end(), own.begin(), own.end());
  SCOPED_TRACE(describe_random_set(set) + "\n  with " + mix.label + " on " + std::to_string(ranks) +
               " processes");

  temp_dir serial_dir, parallel_dir;
  write_random_set(set, serial_dir.path);
  write_random_set(set, parallel_dir.path);
  const run_result serial = stitch(serial_dir, args);
  const run_result parallel = stitch_parallel(parallel_dir, ranks, args);
  expect_same_runs(serial, serial_dir, parallel, parallel_dir, std::string(mix.label) == "memory");
}

std::string seed_label(const ::testing::TestParamInfo<int>& info) {
  return "seed_" + std::to_string(info.param);
}

INSTANTIATE_TEST_SUITE_P(seeds, parallel_random_set, ::testing::Range(1, 73), seed_label);

// "LABEL_on_N" for a case of `Case` run on N processes.
template <typename Case>
std::string label_on_ranks(const ::testing::TestParamInfo<std::tuple<Case, int>>& info) {
  return std::string(std::get<0>(info.param).label) + "_on_" +
         std::to_string(std::get<1>(info.param));
}

// --- every output format and blocking, on 1 to 4 processes -----------------

struct storage_case {
  const char* label;
  std::vector<std::string> options;
};

void PrintTo(const storage_case& c, std::ostream* os) {
  *os << c.label;
}

class parallel_storage : public ::testing::TestWithParam<std::tuple<storage_case, int>> {};

// Seven records of a field over rows and columns and a field without
// records, in five tiles: blocks of every length meet every process count.
const tile_set seven_records{.tiles = 5, .piece = 4, .records = 7, .rows = 3, .stat = true};

TEST_P(parallel_storage, joins_as_tilestitch_does) {
  const auto& [c, ranks] = GetParam();
  temp_dir serial_dir, parallel_dir;
  const std::vector<std::string> names = write_set(serial_dir, seven_records);
  write_set(parallel_dir, seven_records);
  std::vector<std::string> args = c.options;
  args.push_back(output_name);
  args.insert(args.end(), names.begin(), names.end());
  run_result serial = stitch(serial_dir, args);
  ASSERT_EQ(serial.status, STATUS_OK) << serial.err;
  // Which path each variable's chunks took is tilestitch's own to tell:
  // tilestitch-mpi compresses through the library.
  serial.out =
      without_lines_of(serial.out, {msg::chunks_encoded_note, msg::chunks_through_library_note});
  const run_result parallel = stitch_parallel(parallel_dir, ranks, args);
  expect_same_runs(serial, serial_dir, parallel, parallel_dir);
  expect_joined(parallel_dir.file(output_name), seven_records);
}

INSTANTIATE_TEST_SUITE_P(
    formats, parallel_storage,
    ::testing::Combine(
        ::testing::Values(storage_case{"classic", {}}, storage_case{"offset64", {"-64"}},
                          storage_case{"netcdf4_classic", {"-n4"}},
                          storage_case{"netcdf4", {"-nc4"}}, storage_case{"deflated", {"-d", "1"}},
                          storage_case{"deflated_full_model", {"-nc4", "-d", "3"}},
                          storage_case{"small_chunks", {"-c", "40"}},
                          storage_case{"blocks_of_three", {"-k", "3", "-64"}},
                          storage_case{"all_records_deflated", {"-k", "0", "-d", "1"}},
                          storage_case{"missing_values", {"-m", "-v"}},
                          storage_case{"traced_blocks", {"-vv", "-k", "3", "-d", "1"}}),
        ::testing::Range(1, 5)),
    label_on_ranks<storage_case>);

// --- sets that go wrong ----------------------------------------------------

// A numbered set of four tiles of six records, changed in one way.
struct fault_case {
  const char* label;
  std::vector<std::string> options;
  void (*change)(const temp_dir& dir, const std::vector<std::string>& names);
  bool listed = true;  // the inputs are named on the command line, else found by number
  int status = -1;     // the status both runs must end with; -1: not checked
};

void PrintTo(const fault_case& c, std::ostream* os) {
  *os << c.label;
}

const tile_set six_records{.tiles = 4, .piece = 3, .records = 6, .rows = 2, .stat = true};

void remove_third(const temp_dir& dir, const std::vector<std::string>& names) {
  std::filesystem::remove(dir.file(names[2]));
}

// Its header whole, its records cut off half way: the reads of the later
// records fail, in blocks that different processes join.
void cut_second(const temp_dir& dir, const std::vector<std::string>& names) {
  const std::string path = dir.file(names[1]);
  std::filesystem::resize_file(path, std::filesystem::file_size(path) * 6 / 10);
}

// Another number of rows: refused in every block, by name.
void reshape_last(const temp_dir& dir, const std::vector<std::string>& names) {
  tile_set other = six_records;
  other.rows = 3;
  write_tiles(dir, other, {names[3]}, 3);
}

// Two tiles that overlap with different values, in records joined by
// different processes.
void overlap_second(const temp_dir& dir, const std::vector<std::string>& names) {
  fx_file f = tile_file(six_records, 1);
  for (fx_att& a : var_named(f, "x").atts)
    if (a.name == "domain_decomposition") a = decomposition(1, 12, 3, 5);
  for (double& v : var_named(f, "temp").values) v += 0.25;
  write_fixture(dir.file(names[1]), f);
}

// The last tile of another time segment: its records six later, with other
// values. Refused by name in every block, the others joined.
void later_segment_last(const temp_dir& dir, const std::vector<std::string>& names) {
  fx_file f = tile_file(six_records, 3);
  for (double& t : var_named(f, "time").values) t += 6;
  for (double& v : var_named(f, "temp").values) v += 1000;
  write_fixture(dir.file(names[3]), f);
}

// No tile tells the set's size, and the first one is cut off: the walk of
// the numbered set then looks past it for one that tells, in every block.
void damage_first_of_unsized(const temp_dir& dir, const std::vector<std::string>& names) {
  for (std::size_t t = 0; t < names.size(); ++t) {
    fx_file f = tile_file(six_records, static_cast<int>(t));
    std::erase_if(f.gatts, [](const fx_att& a) { return a.name == "NumFilesInSet"; });
    write_fixture(dir.file(names[t]), f);
  }
  const std::string path = dir.file(names[0]);
  std::filesystem::resize_file(path, std::filesystem::file_size(path) * 8 / 10);
}

// Whether reading temp's record r of the tile at `path` fails, record by record.
std::vector<bool> unreadable_records(const std::string& path) {
  std::vector<bool> failed;
  int id = -1;
  if (nc_open(path.c_str(), NC_NOWRITE, &id) != NC_NOERR) return failed;
  int v = -1;
  nc_inq_varid(id, "temp", &v);
  for (std::size_t r = 0; r < static_cast<std::size_t>(six_records.records); ++r) {
    const std::size_t start[] = {r, 0, 0};
    const std::size_t count[] = {1, 2, 3};
    float values[6];
    failed.push_back(nc_get_vara_float(id, v, start, count, values) != NC_NOERR);
  }
  nc_close(id);
  return failed;
}

// The same with compressed tiles, the first one damaged in one record only:
// the walk looks further in that record's block alone, and every later block
// starts where it ended.
template <int damaged_record>
void damage_one_record_of_unsized(const temp_dir& dir, const std::vector<std::string>& names) {
  for (std::size_t t = 0; t < names.size(); ++t) {
    fx_file f = tile_file(six_records, static_cast<int>(t));
    f.format = NC_FORMAT_NETCDF4_CLASSIC;
    std::erase_if(f.gatts, [](const fx_att& a) { return a.name == "NumFilesInSet"; });
    fx_var& temp = var_named(f, "temp");
    temp.chunks = {1, 2, 3};
    temp.deflate = 1;
    write_fixture(dir.file(names[t]), f);
  }
  // Each record is a zlib stream of its own: a byte changed inside the right
  // one fails that record's check and no other.
  std::vector<bool> wanted(static_cast<std::size_t>(six_records.records), false);
  wanted[damaged_record] = true;
  const std::string path = dir.file(names[0]);
  const std::string valid = read_file_bytes(path);
  for (std::size_t at = valid.find("\x78\x01"); at != std::string::npos;
       at = valid.find("\x78\x01", at + 1)) {
    std::string bytes = valid;
    bytes[at + 4] = static_cast<char>(bytes[at + 4] ^ 0x5a);
    ASSERT_TRUE(std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes);
    if (unreadable_records(path) == wanted) return;
  }
  FAIL() << "no zlib stream of record " << damaged_record << " found in " << path;
}

// The record dimension holds no records: only the variables without
// records are joined, by process 0, whatever the number of processes.
void no_records(const temp_dir& dir, const std::vector<std::string>& names) {
  for (std::size_t t = 0; t < names.size(); ++t) {
    fx_file f = tile_file(six_records, static_cast<int>(t));
    dim_named(f, "time");
    f.dims[0].len = 0;
    var_named(f, "time").values.clear();
    var_named(f, "temp").values.clear();
    write_fixture(dir.file(names[t]), f);
  }
}

// "time" along time and x, cut as temp is: no record coordinate but a field
// whose pieces every tile gives at every record.
void time_along_x(const temp_dir& dir, const std::vector<std::string>& names) {
  for (std::size_t t = 0; t < names.size(); ++t) {
    fx_file f = tile_file(six_records, static_cast<int>(t));
    fx_var& time = var_named(f, "time");
    time.dims = {"time", "x"};
    time.values.clear();
    for (int r = 0; r < six_records.records; ++r)
      for (long i = 0; i < six_records.piece; ++i)
        time.values.push_back(100.0 * static_cast<double>(t) + 10.0 * r + static_cast<double>(i));
    write_fixture(dir.file(names[t]), f);
  }
}

// Tile `t` with `values` as the "domain_decomposition" of its variable `var`.
void write_redecomposed(const temp_dir& dir, const std::vector<std::string>& names, int t,
                        const char* var, const std::vector<double>& values) {
  fx_file f = tile_file(six_records, t);
  redecompose(f, var, values);
  write_fixture(dir.file(names[static_cast<std::size_t>(t)]), f);
}

// -1 is what "not decomposed" is stored as: the first tile would define x
// as the whole domain, and be written whole from its piece of three.
void first_ends_at_minus_one(const temp_dir& dir, const std::vector<std::string>& names) {
  write_redecomposed(dir, names, 0, "x", {1, 12, 1, -1});
}

void third_reversed(const temp_dir& dir, const std::vector<std::string>& names) {
  write_redecomposed(dir, names, 2, "x", {1, 12, 9, 7});
}

void second_split_along_time(const temp_dir& dir, const std::vector<std::string>& names) {
  write_redecomposed(dir, names, 1, "time", {1, 12, 7, 12});
}

// Placed by its first index and its three columns, with a warning.
void third_claims_two_columns(const temp_dir& dir, const std::vector<std::string>& names) {
  write_redecomposed(dir, names, 2, "x", {1, 12, 7, 8});
}

// Matched to the first tile's by name.
void reordered_variables(const temp_dir& dir, const std::vector<std::string>& names) {
  for (int t : {1, 3}) {
    fx_file f = tile_file(six_records, t);
    std::reverse(f.vars.begin(), f.vars.end());
    write_fixture(dir.file(names[static_cast<std::size_t>(t)]), f);
  }
}

void nothing(const temp_dir&, const std::vector<std::string>&) {}

class parallel_fault : public ::testing::TestWithParam<std::tuple<fault_case, int>> {};

TEST_P(parallel_fault, ends_as_tilestitch_does) {
  const auto& [c, ranks] = GetParam();
  temp_dir serial_dir, parallel_dir;
  const std::vector<std::string> names = write_set(serial_dir, six_records, "out.nc");
  write_set(parallel_dir, six_records, "out.nc");
  c.change(serial_dir, names);
  c.change(parallel_dir, names);
  std::vector<std::string> args = c.options;
  args.push_back(output_name);
  if (c.listed) args.insert(args.end(), names.begin(), names.end());
  const run_result serial = stitch(serial_dir, args);
  const run_result parallel = stitch_parallel(parallel_dir, ranks, args);
  expect_same_runs(serial, serial_dir, parallel, parallel_dir);
  if (c.status != -1) {
    EXPECT_EQ(parallel.status, c.status) << parallel.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    sets, parallel_fault,
    ::testing::Combine(
        ::testing::Values(
            fault_case{"missing_input", {"-v"}, remove_third, false},
            fault_case{"missing_input_forced", {"-f", "-r"}, remove_third, false},
            fault_case{"cut_tile", {"-r"}, cut_second},
            fault_case{"cut_tile_traced", {"-vv", "-k", "2"}, cut_second},
            fault_case{"cut_tile_deflated", {"-d", "1", "-k", "2"}, cut_second},
            fault_case{"tile_of_another_shape", {"-64"}, reshape_last},
            fault_case{"tile_of_another_time_segment",
                       {"-k", "2"},
                       later_segment_last,
                       true,
                       STATUS_FAILURE},
            fault_case{"tile_of_another_time_segment_numbered",
                       {"-W", "-v"},
                       later_segment_last,
                       false,
                       STATUS_FAILURE},
            fault_case{"overlap_with_other_values", {"-W", "-r"}, overlap_second},
            fault_case{"overlap_with_other_values_kept", {"-n4"}, overlap_second},
            fault_case{"removed_after_a_clean_run", {"-r", "-v"}, nothing, false},
            fault_case{"three_of_four_listed", {}, remove_third},
            fault_case{"numbered_range", {"-n", "0", "-e", "3", "-k", "2", "-v"}, nothing, false},
            fault_case{"numbered_range_with_a_gap", {"-n", "0", "-e", "3"}, remove_third, false},
            fault_case{"no_records", {"-d", "1"}, no_records},
            fault_case{"no_records_classic", {"-v"}, no_records},
            fault_case{"record_named_field", {"-k", "2"}, time_along_x},
            fault_case{
                "unsized_set_damaged_first", {"-v", "-k", "3"}, damage_first_of_unsized, false},
            fault_case{"unsized_set_first_record_damaged",
                       {"-v", "-k", "3"},
                       damage_one_record_of_unsized<0>,
                       false},
            fault_case{"unsized_set_later_record_damaged",
                       {"-v", "-k", "2"},
                       damage_one_record_of_unsized<2>,
                       false},
            fault_case{"first_piece_ending_at_minus_one", {"-k", "2"}, first_ends_at_minus_one},
            fault_case{"reversed_piece", {"-n4"}, third_reversed},
            fault_case{"record_dimension_split", {"-k", "3"}, second_split_along_time},
            fault_case{"piece_length_unlike_the_tiles", {"-W"}, third_claims_two_columns},
            fault_case{"piece_length_unlike_the_tiles_kept", {"-k", "2"}, third_claims_two_columns},
            fault_case{"variables_in_another_order", {"-k", "2", "-m"}, reordered_variables},
            fault_case{"variables_in_another_order_netcdf4", {"-n4"}, reordered_variables}),
        ::testing::Range(1, 5)),
    label_on_ranks<fault_case>);

// --- damaged tiles ---------------------------------------------------------

// The damaged tiles that tilestitch refuses by name (fault_test's table),
// each in a numbered set found by number, as fault_test runs them: refused
// alike on every number of processes.
class parallel_damaged_input : public ::testing::TestWithParam<std::tuple<damaged_case, int>> {};

TEST_P(parallel_damaged_input, is_refused_as_tilestitch_refuses_it) {
  const auto& [c, ranks] = GetParam();
  temp_dir serial_dir, parallel_dir;
  const damaged_tile t = write_damaged_set(serial_dir, c);
  write_damaged_set(parallel_dir, c);
  const std::vector<std::string> args = {"-r", "in.nc"};
  const run_result serial = stitch(serial_dir, args);
  const run_result parallel = stitch_parallel(parallel_dir, ranks, args);
  expect_same_runs(serial, serial_dir, parallel, parallel_dir, false, "in.nc");
  EXPECT_EQ(parallel.status, STATUS_FAILURE) << parallel.err;
  EXPECT_NE(parallel.err.find(damaged_error(t.name, t.what)), std::string::npos) << parallel.err;
  // The failed runs leave the other tiles joined, and alike.
  ASSERT_TRUE(std::filesystem::exists(serial_dir.file("in.nc")));
  expect_same_file(serial_dir.file("in.nc"), parallel_dir.file("in.nc"));
}

INSTANTIATE_TEST_SUITE_P(headers, parallel_damaged_input,
                         ::testing::Combine(::testing::ValuesIn(damaged_cases()),
                                            ::testing::Range(1, 5)),
                         label_on_ranks<damaged_case>);

// --- inputs staged on each node ---------------------------------------------

// Each process reads the tiles from a directory of its own (as from
// node-local staging) into an output they share, and one directory lacks a
// tile. The run must end, as tilestitch ends in that directory.
struct staging_case {
  const char* label;
  int ranks;
  int lacking;  // the process whose directory lacks the tile
  int tile;
  std::vector<std::string> options = {};
};

void PrintTo(const staging_case& c, std::ostream* os) {
  *os << c.label;
}

class parallel_staging : public ::testing::TestWithParam<staging_case> {};

TEST_P(parallel_staging, ends_as_tilestitch_does_where_the_tile_is_missing) {
  const staging_case& c = GetParam();
  const std::vector<std::string> names = numbered_names("in.nc", 4, 0, 4);
  const std::string shared_output = "../shared/" + std::string(output_name);
  std::vector<std::string> args = c.options;
  args.push_back(shared_output);
  args.insert(args.end(), names.begin(), names.end());
  // One directory for each process and one for the output, in each root.
  const auto stage = [&](const temp_dir& root, int processes) {
    std::filesystem::create_directory(root.path / "shared");
    for (int r = 0; r < processes; ++r) {
      const temp_dir& dir = root;
      const std::filesystem::path own = dir.path / ("p" + std::to_string(r));
      std::filesystem::create_directory(own);
      for (int t = 0; t < six_records.tiles; ++t)
        if (r != c.lacking || t != c.tile)
          write_fixture((own / names[static_cast<std::size_t>(t)]).string(),
                        tile_file(six_records, t));
    }
  };
  temp_dir serial_root, parallel_root;
  stage(parallel_root, c.ranks);
  // tilestitch in the lacking process's place.
  std::filesystem::create_directory(serial_root.path / "shared");
  std::filesystem::create_directory(serial_root.path / "p");
  for (int t = 0; t < six_records.tiles; ++t)
    if (t != c.tile)
      write_fixture(serial_root.file("p/" + names[static_cast<std::size_t>(t)]),
                    tile_file(six_records, t));
  const run_result serial = run_tool(tool_path("tilestitch"), args, serial_root.path / "p");

  const std::string program = tool_path("tilestitch-mpi");
  std::vector<std::string> mpirun = mpirun_args(1, program, args, 60);
  for (int r = 1; r < c.ranks; ++r) {
    mpirun.insert(mpirun.end(),
                  {":", "-n", "1", "-wdir",
                   (parallel_root.path / ("p" + std::to_string(r))).string(), program});
    mpirun.insert(mpirun.end(), args.begin(), args.end());
  }
  const dir_snapshot before = snapshot_dir(parallel_root.path);
  run_result parallel = run_tool(mpirun_path(), mpirun, parallel_root.path / "p0");
  EXPECT_EQ(parallel.status, serial.status) << parallel.err;
  EXPECT_EQ(parallel.out, serial.out);
  EXPECT_EQ(parallel.err, serial.err);
  EXPECT_EQ(changed_entries(before, snapshot_dir(parallel_root.path), {"shared"}),
            std::vector<std::string>{})
      << "an input was removed or changed";
  const std::string serial_output = serial_root.file("shared/" + std::string(output_name));
  const std::string parallel_output = parallel_root.file("shared/" + std::string(output_name));
  ASSERT_EQ(std::filesystem::exists(parallel_output), std::filesystem::exists(serial_output));
  if (std::filesystem::exists(serial_output)) expect_same_file(serial_output, parallel_output);
}

INSTANTIATE_TEST_SUITE_P(
    tiles, parallel_staging,
    ::testing::Values(staging_case{"first_lacking_on_the_second", 2, 1, 0},
                      staging_case{"first_lacking_on_the_first", 2, 0, 0},
                      staging_case{"first_lacking_on_the_last_of_four", 4, 3, 0, {"-v"}},
                      staging_case{"later_lacking_on_the_second", 2, 1, 2},
                      staging_case{"later_lacking_on_one_of_three", 3, 1, 3, {"-k", "2"}},
                      staging_case{"first_lacking_forced", 2, 1, 0, {"-f", "-r"}},
                      staging_case{"later_lacking_forced", 3, 2, 1, {"-f", "-n4"}}),
    [](const ::testing::TestParamInfo<staging_case>& info) { return info.param.label; });

// A copy that did not finish: one process finds a tile shorter than the
// others do. No process can tell which copy is the tile, so the run joins
// nothing and says which tile and both sizes (once, it hung in the output's
// definition or close).
TEST(parallel_staging, refuses_a_tile_found_at_different_sizes) {
  const std::vector<std::string> names = numbered_names("in.nc", 4, 0, 4);
  const std::string shared_output = "../shared/" + std::string(output_name);
  std::vector<std::string> args = {shared_output};
  args.insert(args.end(), names.begin(), names.end());
  temp_dir root;
  std::filesystem::create_directory(root.path / "shared");
  const std::string program = tool_path("tilestitch-mpi");
  std::vector<std::string> mpirun = mpirun_args(1, program, args, 60);
  for (int r = 0; r < 3; ++r) {
    const std::filesystem::path own = root.path / ("p" + std::to_string(r));
    std::filesystem::create_directory(own);
    for (int t = 0; t < six_records.tiles; ++t)
      write_fixture((own / names[static_cast<std::size_t>(t)]).string(), tile_file(six_records, t));
    if (r == 0) continue;
    mpirun.insert(mpirun.end(), {":", "-n", "1", "-wdir", own.string(), program});
    mpirun.insert(mpirun.end(), args.begin(), args.end());
  }
  const std::filesystem::path cut = root.path / "p2" / names[1];
  const auto full = static_cast<long long>(std::filesystem::file_size(cut));
  std::filesystem::resize_file(cut, 100);
  const run_result r = run_tool(mpirun_path(), mpirun, root.path / "p0");
  EXPECT_NE(r.status, STATUS_OK);
  EXPECT_EQ(r.err, msg::formatted(msg::input_sizes_differ, names[1].c_str(), 100LL, full));
  EXPECT_FALSE(std::filesystem::exists(root.path / "shared" / output_name));
}

// --- overwriting (-O) ------------------------------------------------------

// -O over an output of other values: replaced once the join is clean, kept
// byte for byte when it is not, as by tilestitch, and no temporary file left.
struct overwrite_case {
  const char* label;
  std::vector<std::string> options;
  bool broken = false;  // a tile the run fails on
};

void PrintTo(const overwrite_case& c, std::ostream* os) {
  *os << c.label;
}

class parallel_overwrite : public ::testing::TestWithParam<std::tuple<overwrite_case, int>> {};

TEST_P(parallel_overwrite, replaces_as_tilestitch_does) {
  const auto& [c, ranks] = GetParam();
  temp_dir serial_dir, parallel_dir;
  const tile_set old_set{.tiles = 2, .piece = 4, .records = 1, .offset = 100};
  std::vector<std::string> names;
  for (const temp_dir* dir : {&serial_dir, &parallel_dir}) {
    const std::vector<std::string> old_tiles = write_set(*dir, old_set, "old.nc");
    std::vector<std::string> first = {output_name};
    first.insert(first.end(), old_tiles.begin(), old_tiles.end());
    ASSERT_EQ(stitch(*dir, first).status, STATUS_OK);
    for (const std::string& tile : old_tiles) std::filesystem::remove(dir->file(tile));
    names = write_set(*dir, seven_records);
    if (c.broken) std::filesystem::resize_file(dir->file(names[2]), 6);
  }
  const std::string before = read_file_bytes(parallel_dir.file(output_name));
  std::vector<std::string> args = c.options;
  args.insert(args.end(), {"-O", "-r", output_name});
  args.insert(args.end(), names.begin(), names.end());
  const run_result serial = stitch(serial_dir, args);
  const run_result parallel = stitch_parallel(parallel_dir, ranks, args);
  expect_same_runs(serial, serial_dir, parallel, parallel_dir);
  EXPECT_EQ(serial.status, c.broken ? STATUS_FAILURE : STATUS_OK) << serial.err;
  if (c.broken)
    EXPECT_TRUE(read_file_bytes(parallel_dir.file(output_name)) == before)
        << "the failed run changed the old output";
  else
    expect_joined(parallel_dir.file(output_name), seven_records);
  for (const auto& [name, what] : snapshot_dir(parallel_dir.path))
    EXPECT_FALSE(name.starts_with(".")) << name << " was left";
}

INSTANTIATE_TEST_SUITE_P(
    outputs, parallel_overwrite,
    ::testing::Combine(::testing::Values(overwrite_case{"classic", {}},
                                         overwrite_case{"netcdf4_blocked", {"-n4", "-k", "3"}},
                                         overwrite_case{"deflated", {"-d", "1"}},
                                         overwrite_case{"broken_tile", {}, true},
                                         overwrite_case{"broken_tile_netcdf4", {"-n4"}, true}),
                       ::testing::Values(2, 3)),
    label_on_ranks<overwrite_case>);

// --- appending (-a) --------------------------------------------------------

// An output joined by tilestitch from tiles 0 and 1 of a set of four, to
// which -a adds tiles 2 and 3 of `added`: the same records, more of them,
// or a tile whose record coordinate says other times.
struct append_case {
  const char* label;
  std::vector<std::string> format;  // of the output
  tile_set added;
  std::vector<std::string> options = {};
  void (*change)(fx_file& tile) = nullptr;  // of each added tile
  bool refused = false;                     // the run is refused before anything is written
  // The program that makes the output: tilestitch, tilestitch-mpi, or
  // nccopy (a netCDF-4 copy of tilestitch's classic output).
  const char* maker = "tilestitch";
};

void PrintTo(const append_case& c, std::ostream* os) {
  *os << c.label;
}

const tile_set four_records{.tiles = 4, .piece = 3, .records = 4, .rows = 2, .stat = true};

class parallel_append : public ::testing::TestWithParam<std::tuple<append_case, int>> {};

TEST_P(parallel_append, adds_as_tilestitch_does) {
  const auto& [c, ranks] = GetParam();
  temp_dir serial_dir, parallel_dir;
  const std::vector<std::string> names = numbered_names("in.nc", 4, 0, 4);
  for (const temp_dir* dir : {&serial_dir, &parallel_dir}) {
    write_tiles(*dir, four_records, {names[0], names[1]});
    std::vector<std::string> first = c.format;
    const std::string maker = c.maker;
    const std::string joined = maker == "nccopy" ? "joined.nc" : output_name;
    first.insert(first.end(), {joined, names[0], names[1]});
    const run_result made =
        maker == "tilestitch-mpi" ? stitch_parallel(*dir, 2, first) : stitch(*dir, first);
    ASSERT_EQ(made.status, STATUS_OK) << made.err;
    if (maker == "nccopy") {
      const run_result copied =
          run_tool("/usr/bin/nccopy", {"-k", "nc4", joined, output_name}, dir->path);
      ASSERT_EQ(copied.status, STATUS_OK) << copied.err;
      std::filesystem::remove(dir->file(joined));
    }
    for (int t = 2; t < 4; ++t) {
      fx_file f = tile_file(c.added, t);
      if (c.change) c.change(f);
      write_fixture(dir->file(names[static_cast<std::size_t>(t)]), f);
    }
  }
  const std::string before = read_file_bytes(parallel_dir.file(output_name));
  std::vector<std::string> args = c.options;
  args.insert(args.end(), {"-a", output_name, names[2], names[3]});
  const run_result serial = stitch(serial_dir, args);
  const run_result parallel = stitch_parallel(parallel_dir, ranks, args);
  expect_same_runs(serial, serial_dir, parallel, parallel_dir);
  EXPECT_EQ(serial.status, c.refused ? STATUS_FAILURE : STATUS_OK) << serial.err;
  if (c.refused) {
    EXPECT_TRUE(read_file_bytes(parallel_dir.file(output_name)) == before)
        << "the refused run changed the output";
  }
}

tile_set with_records(int records) {
  tile_set set = four_records;
  set.records = records;
  return set;
}

// Records of other times: -a adds tiles to the records the output has.
void later_times(fx_file& tile) {
  for (double& t : var_named(tile, "time").values) t += 10;
}

// A tile re-saved with its variables in another order: matched by name.
void reverse_tile_variables(fx_file& tile) {
  std::reverse(tile.vars.begin(), tile.vars.end());
}

INSTANTIATE_TEST_SUITE_P(
    outputs, parallel_append,
    ::testing::Combine(
        ::testing::Values(append_case{"classic", {}, four_records},
                          append_case{"offset64_more_records", {"-64"}, with_records(6)},
                          append_case{"netcdf4_classic", {"-n4"}, four_records, {"-k", "3"}},
                          append_case{"netcdf4_more_records", {"-nc4"}, with_records(7), {"-m"}},
                          append_case{"other_times", {}, four_records, {"-v"}, later_times, true},
                          append_case{
                              "other_times_netcdf4", {"-n4"}, four_records, {}, later_times, true},
                          append_case{.label = "variables_in_another_order",
                                      .format = {},
                                      .added = four_records,
                                      .options = {"-k", "2"},
                                      .change = reverse_tile_variables},
                          // Records beyond the chunks the output has on disk.
                          append_case{.label = "netcdf4_small_chunks_more_records",
                                      .format = {"-nc4", "-c", "40"},
                                      .added = with_records(7)},
                          append_case{.label = "copied_more_records",
                                      .format = {},
                                      .added = with_records(6),
                                      .options = {"-v"},
                                      .maker = "nccopy"},
                          append_case{.label = "copied_same_records",
                                      .format = {},
                                      .added = four_records,
                                      .maker = "nccopy"},
                          append_case{.label = "netcdf4_parallel_more_records",
                                      .format = {"-n4", "-c", "40"},
                                      .added = with_records(9),
                                      .maker = "tilestitch-mpi"}),
        ::testing::Range(1, 5)),
    label_on_ranks<append_case>);

// -a into an output made from tiles whose record dimension holds no
// records: record 0 is new there, for every record variable.
class parallel_append_to_no_records : public ::testing::TestWithParam<int> {};

TEST_P(parallel_append_to_no_records, adds_as_tilestitch_does) {
  temp_dir serial_dir, parallel_dir;
  const std::vector<std::string> names = numbered_names("in.nc", 4, 0, 4);
  for (const temp_dir* dir : {&serial_dir, &parallel_dir}) {
    write_tiles(*dir, six_records, names);
    no_records(*dir, names);
    ASSERT_EQ(stitch(*dir, {output_name, names[0], names[1], names[2], names[3]}).status,
              STATUS_OK);
    write_tiles(*dir, six_records, names);
  }
  const std::vector<std::string> args = {"-a", output_name, names[0], names[1], names[2], names[3]};
  const run_result serial = stitch(serial_dir, args);
  const run_result parallel = stitch_parallel(parallel_dir, GetParam(), args);
  expect_same_runs(serial, serial_dir, parallel, parallel_dir);
  EXPECT_EQ(serial.status, STATUS_OK) << serial.err;
  EXPECT_EQ(var_named(read_fixture(parallel_dir.file(output_name)), "time").values,
            var_named(tile_file(six_records, 0), "time").values);
}

INSTANTIATE_TEST_SUITE_P(processes, parallel_append_to_no_records, ::testing::Range(1, 5),
                         [](const auto& info) { return "on_" + std::to_string(info.param); });

// -a with a numbered set whose first tile is cut off and whose others hold
// other records: the join would walk on past the cut one to them, so the
// check does too, and the run is refused before anything is written.
class parallel_append_damaged_first : public ::testing::TestWithParam<int> {};

TEST_P(parallel_append_damaged_first, is_refused_as_by_tilestitch) {
  const int ranks = GetParam();
  temp_dir serial_dir, parallel_dir;
  for (const temp_dir* dir : {&serial_dir, &parallel_dir}) {
    std::vector<std::string> first = {output_name};
    const std::vector<std::string> early = write_set(*dir, four_records, "early.nc");
    first.insert(first.end(), early.begin(), early.end());
    ASSERT_EQ(stitch(*dir, first).status, STATUS_OK);
    const std::vector<std::string> later = numbered_names(output_name, 4, 0, four_records.tiles);
    for (int t = 0; t < four_records.tiles; ++t) {
      fx_file f = tile_file(four_records, t);
      later_times(f);
      write_fixture(dir->file(later[static_cast<std::size_t>(t)]), f);
    }
    std::filesystem::resize_file(dir->file(later[0]), 40);
  }
  const std::string before = read_file_bytes(parallel_dir.file(output_name));
  const run_result serial = stitch(serial_dir, {"-a", output_name});
  const run_result parallel = stitch_parallel(parallel_dir, ranks, {"-a", output_name});
  expect_same_runs(serial, serial_dir, parallel, parallel_dir);
  EXPECT_EQ(parallel.status, STATUS_FAILURE) << parallel.err;
  EXPECT_TRUE(read_file_bytes(parallel_dir.file(output_name)) == before)
      << "the refused run changed the output";
}

INSTANTIATE_TEST_SUITE_P(processes, parallel_append_damaged_first, ::testing::Range(1, 5),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "on_" + std::to_string(info.param);
                         });

// Where the tiles leave points uncovered, -a reads the output's values back
// by the process that joins the record, which the parallel library allows
// in a compressed output only of all processes together.
TEST(parallel_append_compressed, is_refused_by_name) {
  temp_dir dir;
  const std::vector<std::string> names = write_set(dir, four_records);
  ASSERT_EQ(stitch(dir, {"-d", "1", output_name, names[0], names[1]}).status, STATUS_OK);
  const dir_snapshot before = snapshot_dir(dir.path);
  const run_result r = stitch_parallel(dir, 2, {"-a", output_name, names[2], names[3]});
  EXPECT_EQ(r.status, STATUS_FAILURE);
  EXPECT_EQ(r.err, msg::compressed_append_refused);

  EXPECT_EQ(changed_entries(before, snapshot_dir(dir.path)), std::vector<std::string>{});
}

// --- what only the parallel join does --------------------------------------

// A small tmpfs for the output, which fills up half way: a netCDF-4 output is
// refused the bytes that would not fit, as the parallel HDF5 library cannot
// take a write that fails.
class parallel_full_disk : public ::testing::TestWithParam<storage_case> {};

TEST_P(parallel_full_disk, fails_keeps_the_inputs_and_ends) {
  const storage_case& c = GetParam();
  temp_dir dir;
  const tile_set large{.tiles = 4, .piece = 16384, .records = 6, .stat = true};
  const std::vector<std::string> names = write_set(dir, large);
  const tmpfs_mount small(dir.path / "small", "size=1200k");
  if (!small.mounted) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(small.error);
  std::vector<std::string> args = c.options;
  args.push_back("-r");
  args.push_back("small/out.nc");
  args.insert(args.end(), names.begin(), names.end());
  const dir_snapshot before = snapshot_dir(dir.path);
  const run_result r = stitch_parallel(dir, 3, args, 60);
  EXPECT_EQ(r.status, STATUS_FAILURE) << r.err;
  if (c.options.empty() || c.options[0] == "-64") {
    EXPECT_NE(r.err.find(head_of(msg::write_failed)), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(incomplete), std::string::npos) << r.err;
  } else {
    // No write failed: the refusal tells what the check found, once.
    const std::regex refusal(pattern_of(msg::no_room, {".*", "([0-9]+)", "([0-9]+)"}));
    std::smatch numbers;
    ASSERT_TRUE(std::regex_search(r.err, numbers, refusal)) << r.err;
    const long long free = std::stoll(numbers[1]);
    const long long needed = std::stoll(numbers[2]);
    EXPECT_LT(free, needed);
    EXPECT_EQ(r.err, room_refusal("small/out.nc", free, needed) + "\n" + incomplete);
  }
  EXPECT_EQ(changed_entries(before, snapshot_dir(dir.path), {"small"}), std::vector<std::string>{})
      << "-r removed or changed an input";
}

INSTANTIATE_TEST_SUITE_P(formats, parallel_full_disk,
                         ::testing::Values(storage_case{"classic", {}},
                                           storage_case{"offset64", {"-64"}},
                                           storage_case{"netcdf4_classic", {"-n4"}},
                                           storage_case{"deflated", {"-d", "1"}}),
                         [](const ::testing::TestParamInfo<storage_case>& info) {
                           return info.param.label;
                         });

// A file-size limit on the processes (not on mpirun, whose shared memory it
// would break): a write into the netCDF-4 output fails, which no room check
// foresees, on some processes or on all. The error is told once.
class parallel_size_limit : public ::testing::TestWithParam<int> {};

TEST_P(parallel_size_limit, tells_a_failed_write_once) {
  const int ranks = GetParam();
  temp_dir dir;
  const tile_set large{.tiles = 4, .piece = 16, .records = 40, .rows = 64};
  const std::vector<std::string> names = write_set(dir, large);
  std::vector<std::string> limited = {"-c", "ulimit -f 300; exec \"$0\" \"$@\"",
                                      tool_path("tilestitch-mpi"), "-n4", output_name};
  limited.insert(limited.end(), names.begin(), names.end());
  const dir_snapshot before = snapshot_dir(dir.path);
  const run_result r =
      run_tool(mpirun_path(), mpirun_args(ranks, "/bin/sh", limited, 60), dir.path);
  EXPECT_EQ(r.status, STATUS_FAILURE) << r.err;
  const std::vector<std::string> lines = lines_of(r.err);
  ASSERT_EQ(lines.size(), 2U) << r.err;
  EXPECT_TRUE(lines[0].starts_with(head_of(msg::write_failed))) << r.err;

  EXPECT_EQ(lines[1] + "\n", incomplete);
  EXPECT_EQ(changed_entries(before, snapshot_dir(dir.path), {output_name}),
            std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(processes, parallel_size_limit, ::testing::Range(2, 5));

// One of three processes is killed once the output exists, in the middle
// of the join: the others must not wait for it, and -r must remove nothing.
// --- the start of the processes ----------------------------------------------

// The transports Open MPI opened (and so probed for) in a run whose choice
// it traced.
std::set<std::string> tried_transports(const std::string& err) {
  std::set<std::string> tried;
  const std::string mark = "components_open: found loaded component ";
  for (const std::string& line : lines_of(err))
    if (const std::size_t at = line.find(mark); at != std::string::npos)
      tried.insert(line.substr(at + mark.size()));
  return tried;
}

// On one node the processes start on shared memory alone, without probing
// for cluster networks; a transport the user chose stands.
TEST(parallel_start, takes_shared_memory_on_one_node_unless_told) {
  temp_dir dir;
  const std::vector<std::string> names = write_set(dir, six_records);
  std::vector<std::string> args = {output_name};
  args.insert(args.end(), names.begin(), names.end());
  const std::vector<std::string> traced = {"-x", "OMPI_MCA_pml_base_verbose=10"};
  for (const bool told : {false, true}) {
    std::vector<std::string> mpirun = traced;
    if (told) mpirun.insert(mpirun.end(), {"--mca", "pml", "^cm"});
    const std::vector<std::string> rest = mpirun_args(2, tool_path("tilestitch-mpi"), args);
    mpirun.insert(mpirun.end(), rest.begin(), rest.end());
    std::filesystem::remove(dir.file(output_name));
    const run_result r = run_tool(mpirun_path(), mpirun, dir.path);
    ASSERT_EQ(r.status, STATUS_OK) << r.err;
    const std::set<std::string> tried = tried_transports(r.err);
    if (told)
      EXPECT_GT(tried.size(), 1U) << "the user's choice was not taken:\n" << r.err;
    else
      EXPECT_EQ(tried, std::set<std::string>{"ob1"}) << r.err;
  }
}

TEST(parallel_killed_process, ends_the_run_and_removes_no_input) {
  temp_dir dir;
  const tile_set large{.tiles = 6, .piece = 4096, .records = 60, .rows = 8};
  const std::vector<std::string> names = write_set(dir, large);
  std::vector<std::string> args = {"-r", output_name};
  args.insert(args.end(), names.begin(), names.end());
  // Process 1 runs under a shell that kills it when the output appears.
  std::vector<std::string> killed = {"-c",
                                     "\"$0\" \"$@\" & pid=$!; while [ ! -e " +
                                         std::string(output_name) +
                                         " ]; do sleep 0.01; done; kill -9 $pid; wait $pid",
                                     tool_path("tilestitch-mpi")};
  killed.insert(killed.end(), args.begin(), args.end());
  std::vector<std::string> mpirun = mpirun_args(1, tool_path("tilestitch-mpi"), args, 60);
  mpirun.push_back(":");
  mpirun.insert(mpirun.end(), {"-n", "1", "/bin/sh"});
  mpirun.insert(mpirun.end(), killed.begin(), killed.end());
  mpirun.insert(mpirun.end(), {":", "-n", "1", tool_path("tilestitch-mpi")});
  mpirun.insert(mpirun.end(), args.begin(), args.end());
  const dir_snapshot before = snapshot_dir(dir.path);
  const run_result r = run_tool(mpirun_path(), mpirun, dir.path);
  // The status is the killed process's (its shell's), not that of mpirun's
  // time limit: the others ended without waiting for it.
  EXPECT_EQ(r.status, 128 + SIGKILL) << r.err;
  EXPECT_EQ(changed_entries(before, snapshot_dir(dir.path), {output_name}),
            std::vector<std::string>{})
      << "-r removed or changed an input";
}

}  // namespace
