/*
 * Tests the helpers that the other tests stand on: netCDF fixtures, numbered names and the runner
 * of child processes. The fixture tests write a description to a fresh temp_dir, read it back and
 * compare it field by field through expect_same_file. The run_tool tests give small scripts to
 * /bin/sh and compare the exit status and both streams, with a signal expected as 128 plus its
 * number. Limits on file size and on the reader of stdout are tried twice, once with a child the
 * signal ends and once with a child that ignores it and sees the write fail.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "support/fixture_checks.h"
#include "support/nc_fixture.h"
#include "support/numbered_name.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace {

// The size checks are fatal because the loops index both lists by the length of `want`. A fatal
// failure leaves only this function; the calling test goes on, already marked as failed.
void expect_same_file(const fx_file& got, const fx_file& want) {
  EXPECT_EQ(got.format, want.format);
  ASSERT_EQ(got.dims.size(), want.dims.size());
  for (size_t i = 0; i < want.dims.size(); ++i) {
    SCOPED_TRACE(want.dims[i].name);
    EXPECT_EQ(got.dims[i].name, want.dims[i].name);
    EXPECT_EQ(got.dims[i].len, want.dims[i].len);
    EXPECT_EQ(got.dims[i].unlimited, want.dims[i].unlimited);
  }
  ASSERT_EQ(got.vars.size(), want.vars.size());
  for (size_t i = 0; i < want.vars.size(); ++i) {
    SCOPED_TRACE(want.vars[i].name);
    EXPECT_EQ(got.vars[i].name, want.vars[i].name);
    EXPECT_EQ(got.vars[i].type, want.vars[i].type);
    EXPECT_EQ(got.vars[i].dims, want.vars[i].dims);
    EXPECT_EQ(got.vars[i].values, want.vars[i].values);
    EXPECT_EQ(got.vars[i].text, want.vars[i].text);
    expect_same_atts(got.vars[i].atts, want.vars[i].atts);
  }
  expect_same_atts(got.gatts, want.gatts);
}

// Two records on an unlimited dimension, a scalar, text, attributes of several
// types, and a variable left unwritten (which reads back as fill values).
fx_file sample(int format) {
  fx_file f;
  f.format = format;
  f.dims = {{"time", 2, true}, {"y", 2, false}, {"x", 3, false}, {"len", 4, false}};
  f.vars = {
      {"time", NC_DOUBLE, {"time"}, {{"units", NC_CHAR, {}, "days"}}, {0.5, 1.5}, ""},
      {"temp",
       NC_FLOAT,
       {"time", "y", "x"},
       {{"_FillValue", NC_FLOAT, {-1}, ""}, {"valid_range", NC_SHORT, {-5, 300}, ""}},
       {1, 2, 3, 4, 5, 6, 0.25, -8, 9, 10, 11, 12.5},
       ""},
      {"level", NC_INT, {}, {}, {7}, ""},
      {"label", NC_CHAR, {"y", "len"}, {}, {}, "abcdwxyz"},
      {"unset", NC_SHORT, {"x"}, {}, {}, ""},
  };
  f.gatts = {{"title", NC_CHAR, {}, "tiles"}, {"version", NC_INT, {2, 5}, ""}};
  return f;
}

class fixture_round_trip : public testing::TestWithParam<int> {};

TEST_P(fixture_round_trip, reads_back_what_was_written) {
  temp_dir dir;
  const std::string path = dir.file("f.nc");
  const fx_file desc = sample(GetParam());
  write_fixture(path, desc);

  fx_file want = desc;
  // Entry 4 is "unset", which the sample describes without values. Its dimension x has length 3,
  // so three default short fill values are expected in the file.
  want.vars[4].values.assign(3, NC_FILL_SHORT);
  expect_same_file(read_fixture(path), want);
}

INSTANTIATE_TEST_SUITE_P(formats, fixture_round_trip,
                         testing::Values(NC_FORMAT_CLASSIC, NC_FORMAT_64BIT_OFFSET,
                                         NC_FORMAT_NETCDF4_CLASSIC, NC_FORMAT_NETCDF4),
                         [](const testing::TestParamInfo<int>& info) {
                           // gtest accepts only letters, digits and underscores in these suffixes,
                           // and they must differ from one another. The default branch stands for
                           // NC_FORMAT_NETCDF4, the one listed format without a case of its own.
                           switch (info.param) {
                             case NC_FORMAT_CLASSIC:
                               return "classic";
                             case NC_FORMAT_64BIT_OFFSET:
                               return "offset64";
                             case NC_FORMAT_NETCDF4_CLASSIC:
                               return "netcdf4_classic";
                             default:
                               return "netcdf4";
                           }
                         });

TEST(fixture, var_bytes_are_unconverted) {
  temp_dir dir;
  const std::string path = dir.file("f.nc");
  fx_file f;
  f.dims = {{"x", 3, false}};
  f.vars = {{"s", NC_SHORT, {"x"}, {}, {1, -2, 300}, ""}};
  write_fixture(path, f);

  // The expected bytes are the shorts as this machine holds them in memory, 6 in all, so
  // read_var_bytes has to return the variable's own type in native byte order and not doubles.
  const int16_t want[] = {1, -2, 300};
  const std::vector<unsigned char> bytes = read_var_bytes(path, "s");
  ASSERT_EQ(bytes.size(), sizeof want);
  EXPECT_EQ(std::memcmp(bytes.data(), want, sizeof want), 0);
}

TEST(fixture, errors_name_the_failure) {
  temp_dir dir;
  fx_file f;
  f.dims = {{"x", 3, false}};
  // Two values for a dimension of length 3: a description that does not fill its variable has to
  // be refused.
  f.vars = {{"s", NC_SHORT, {"x"}, {}, {1, 2}, ""}};
  EXPECT_THROW(write_fixture(dir.file("short.nc"), f), std::runtime_error);
  f.vars[0].dims = {"nowhere"};
  EXPECT_THROW(write_fixture(dir.file("nodim.nc"), f), std::runtime_error);
  try {
    read_fixture(dir.file("missing.nc"));
    // Reached only when no exception came. ADD_FAILURE records the failure without throwing, so
    // the handler below does not swallow it.
    ADD_FAILURE() << "read_fixture opened a missing file";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("nc_open"), std::string::npos) << e.what();
  }
  EXPECT_THROW(read_file_bytes(dir.file("missing")), std::runtime_error);
}

// The width is a minimum: 7 is padded to 0007, while 12345 keeps its five digits. A run of names
// may therefore grow longer in the middle, as from t.9999 to t.10000.
TEST(numbered_name, pads_to_the_width_and_keeps_longer_numbers) {
  EXPECT_EQ(numbered_name("out.nc", 4, 7), "out.nc.0007");
  EXPECT_EQ(numbered_name("out.nc", 6, 0), "out.nc.000000");
  EXPECT_EQ(numbered_name("out.nc", 4, 12345), "out.nc.12345");
  EXPECT_EQ(numbered_names("t", 4, 9998, 3),
            (std::vector<std::string>{"t.9998", "t.9999", "t.10000"}));
}

// A script for /bin/sh and the exact status and output expected of it.
struct shell_case {
  const char* script;
  int status;
  std::string out;
  std::string err;
};

TEST(run_tool, captures_streams_and_status_apart) {
  // stderr is filled well past a pipe's capacity before anything reaches
  // stdout, which hangs a reader that drains the streams one after the other.
  const std::string big(200000, 'e');
  const shell_case cases[] = {
      {"printf out; printf err >&2; exit 3", 3, "out", "err"},
      // Standard input is /dev/null (where /proc can tell: a bare chroot may lack it).
      {"if [ -e /proc/self/fd/0 ]; then readlink /proc/self/fd/0; else echo /dev/null; fi", 0,
       "/dev/null\n", ""},
      {"kill -9 $$", 128 + 9, "", ""},
      {"head -c 200000 /dev/zero | tr '\\0' e >&2; printf done", 0, "done", big},
  };
  temp_dir dir;
  for (const shell_case& c : cases) {
    SCOPED_TRACE(c.script);
    const run_result r = run_tool("/bin/sh", {"-c", c.script}, dir.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(run_tool, runs_in_the_given_directory) {
  temp_dir dir;
  const run_result r = run_tool("/bin/sh", {"-c", "pwd -P"}, dir.path);
  // pwd -P prints the path with symbolic links resolved, so the expected path is made canonical
  // too; otherwise a linked temporary directory would fail the test.
  EXPECT_EQ(r.out, std::filesystem::canonical(dir.path).string() + "\n");
  // A program that cannot be started is reported by an exception, so it cannot be confused with
  // one that ran and exited with an error.
  EXPECT_THROW(run_tool("/nonexistent/program", {}, dir.path), std::system_error);
}

// The program runs under the wrapper, named on the PATH, with its options.
TEST(run_tool, runs_the_program_under_the_wrapper) {
  temp_dir dir;
  const char* previous = std::getenv("TILESTITCH_TEST_WRAPPER");
  // The value is copied before setenv, which may invalidate the pointer that getenv returned.
  const std::string saved = previous ? previous : "";
  ::setenv("TILESTITCH_TEST_WRAPPER", "env  WRAPPED=yes", 1);
  const run_result r = run_tool("/bin/sh", {"-c", "echo $WRAPPED $0"}, dir.path);
  // The variable belongs to the whole test process, so it is put back, or removed if it was unset,
  // before the results are checked. Later run_tool calls would otherwise run under this wrapper.
  if (previous)
    ::setenv("TILESTITCH_TEST_WRAPPER", saved.c_str(), 1);
  else
    ::unsetenv("TILESTITCH_TEST_WRAPPER");
  EXPECT_EQ(r.status, 0) << r.err;
  // The wrapper string has two spaces in a row, and splitting it must not yield an empty argument,
  // which env would take for the program's name.
  EXPECT_EQ(r.out, "yes /bin/sh\n");
}

TEST(run_tool, file_size_limit_fails_the_write) {
  temp_dir dir;
  run_limits limits;
  limits.fsize_bytes = 4096;
  // A writer that does not ignore SIGXFSZ is ended by it at the limit,
  // whatever the test's process does with the signal.
  const run_result killed =
      run_tool("/bin/sh", {"-c", "head -c 100000 /dev/zero > big"}, dir.path, limits);
  EXPECT_EQ(killed.status, 128 + SIGXFSZ);
  EXPECT_EQ(std::filesystem::file_size(dir.file("big")), 4096u);
  // One that ignores it sees its write fail instead.
  const run_result r =
      run_tool("/bin/sh", {"-c", "trap '' XFSZ; head -c 100000 /dev/zero > big2; echo $?"},
               dir.path, limits);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "1\n");
  EXPECT_EQ(std::filesystem::file_size(dir.file("big2")), 4096u);
}

TEST(run_tool, unread_stdout_has_no_reader) {
  temp_dir dir;
  run_limits limits;
  limits.unread_stdout = true;
  // Even a single byte meets the missing reader (a pipe buffer would take it),
  // and SIGPIPE ends the writer, whatever the test's process does with it.
  const run_result killed = run_tool("/bin/sh", {"-c", "head -c 1 /dev/zero"}, dir.path, limits);
  EXPECT_EQ(killed.status, 128 + SIGPIPE);
  EXPECT_EQ(killed.out, "");
  // A writer that ignores SIGPIPE sees its write fail instead.
  const run_result failed =
      run_tool("/bin/sh", {"-c", "trap '' PIPE; head -c 1 /dev/zero; echo \"status $?\" >&2"},
               dir.path, limits);
  // The shell exits with the status of its last command, the echo, so 0 is right although head
  // failed. head may print its own message first, hence the check of the end of stderr only.
  EXPECT_EQ(failed.status, 0);
  EXPECT_TRUE(failed.err.ends_with("status 1\n")) << failed.err;
}

}  // namespace
