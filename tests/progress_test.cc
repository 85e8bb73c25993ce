// The progress line: drawn on a terminal (a pseudo-terminal here) and
// replaced by a summary once the output is joined; erased before every
// other text, so that what the user reads on the terminal is what the
// streams held without it; a line a second off a terminal with -p; nothing
// at all with -q, with -v, or without a terminal.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "common/exit_status.h"
#include "join/progress.h"
#include "support/messages.h"
#include "support/nc_fixture.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"
#include "support/tile_set.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using on_terminal = run_limits::on_terminal;

// Four tiles of three records, joined a record a block: blocks and files to count.
const tile_set set{.tiles = 4, .records = 3, .rows = 2, .stat = true};

// What a terminal shows after `bytes`: its rows, as far as "\r", "\b" and
// "\n" move the cursor and printed characters overwrite the row, without
// the spaces at their ends. A row the text leaves unfinished counts too.
std::vector<std::string> screen_of(const std::string& bytes) {
  std::vector<std::string> rows;
  std::string row;
  std::size_t column = 0;
  const auto end_row = [&] {
    row.erase(row.find_last_not_of(' ') + 1);
    rows.push_back(row);
    row.clear();
    column = 0;
  };
  for (const char c : bytes) {
    if (c == '\n') {
      end_row();
    } else if (c == '\r') {
      column = 0;
    } else if (c == '\b') {
      if (column > 0) --column;
    } else {
      if (column >= row.size()) row.resize(column + 1, ' ');
      row[column++] = c;
    }
  }
  if (row.find_first_not_of(' ') != std::string::npos) end_row();
  return rows;
}

// The texts the line was drawn with: what follows each "\r" up to the next
// "\r" or "\b", less the padding. (A message, and the summary, end with a
// newline instead.)
std::vector<std::string> drawn_lines(const std::string& bytes) {
  std::vector<std::string> drawn;
  for (std::size_t at = bytes.find('\r'); at != std::string::npos; at = bytes.find('\r', at + 1)) {
    const std::size_t end = bytes.find_first_of("\r\b\n", at + 1);
    if (end == std::string::npos || bytes[end] == '\n') continue;
    std::string text = bytes.substr(at + 1, end - at - 1);
    text.erase(text.find_last_not_of(' ') + 1);
    if (!text.empty()) drawn.push_back(text);
  }
  return drawn;
}

const std::string size_pattern = R"([0-9.]+ [kMGTPE]?B)";

// The values of `set`, whole: temp and stat (4 bytes each), x and time (8).
const std::string set_bytes = [] {
  const long columns = set.tiles * set.piece;
  const long bytes =
      4 * (set.records * set.rows * columns + set.rows * columns) + 8 * (columns + set.records);
  return std::to_string(bytes) + " B";
}();
const std::regex line_pattern("block [0-9]+(/[0-9]+)?, file [0-9]+(/[0-9]+)?: " + size_pattern +
                              " read, " + size_pattern + " written(, " + size_pattern +
                              "/s(, .* left)?)?");

bool is_summary(const std::string& line, std::size_t inputs) {
  return std::regex_match(
      line, std::regex(pattern_of(msg::progress_summary,
                                  {std::to_string(inputs), inputs == 1 ? "input" : "inputs", ".*",
                                   size_pattern, size_pattern, size_pattern})));
}

// A summary's inputs and bytes, less the times and the rate.
std::string amounts_of(const std::string& summary) {
  const std::size_t from = summary.find('(');
  return summary.substr(0, summary.find(" in ")) + summary.substr(from, summary.rfind(", ") - from);
}

run_result join(const temp_dir& dir, const std::vector<std::string>& options, on_terminal where,
                unsigned short columns = 100) {
  std::vector<std::string> args = options;
  args.push_back("in.nc");
  run_limits limits;
  limits.terminal = where;
  limits.terminal_columns = columns;
  return run_tool(tool_path("tilestitch"), args, dir.path, limits);
}

// What the terminal holds once a run ends.
enum class left { summary, nothing_drawn, erased_line };

struct shown_case {
  const char* label;
  std::vector<std::string> options;
  left shows;
  friend void PrintTo(const shown_case& c, std::ostream* os) { *os << c.label; }
};

class progress_shown : public ::testing::TestWithParam<shown_case> {};

// On a terminal: drawn by default and with -p, also with -v; never with
// -q or plain -v. What else the run writes to standard error (-v's notes)
// reads as it does without a terminal.
TEST_P(progress_shown, on_a_terminal_as_chosen) {
  const shown_case& c = GetParam();
  temp_dir plain_dir, dir;
  write_set(plain_dir, set);
  write_set(dir, set);
  // -q, last, counts over the case's own -p.
  std::vector<std::string> without_line = c.options;
  without_line.push_back("-q");
  const run_result plain = join(plain_dir, without_line, on_terminal::none);
  const run_result r = join(dir, c.options, on_terminal::err);
  ASSERT_EQ(r.status, STATUS_OK) << r.err;
  EXPECT_EQ(r.out, plain.out);
  if (c.shows == left::nothing_drawn) {
    EXPECT_EQ(r.err, plain.err);
    expect_joined(dir.file("in.nc"), set);
    return;
  }
  const std::vector<std::string> drawn = drawn_lines(r.err);
  ASSERT_FALSE(drawn.empty()) << r.err;
  // Before the first tile is read the walk knows neither the set's size nor its blocks.
  EXPECT_EQ(drawn.front(), "block 1, file 0: 0 B read, 0 B written");
  std::vector<std::string> screen = screen_of(r.err);
  if (c.shows == left::summary) {
    expect_joined(dir.file("in.nc"), set);
    ASSERT_FALSE(screen.empty()) << r.err;
    EXPECT_TRUE(is_summary(screen.back(), set.tiles)) << screen.back();
    // Every value read once and written once.
    EXPECT_NE(screen.back().find("(" + set_bytes + " read, " + set_bytes + " written"),
              std::string::npos)
        << screen.back();
    EXPECT_EQ(r.err.back(), '\n');
    screen.pop_back();
  }
  EXPECT_EQ(screen, lines_of(plain.err));
  for (const std::string& line : drawn) EXPECT_TRUE(std::regex_match(line, line_pattern)) << line;
}

INSTANTIATE_TEST_SUITE_P(
    progress, progress_shown,
    ::testing::Values(shown_case{"by_default", {"-k", "1"}, left::summary},
                      shown_case{"compressed", {"-d", "1", "-j", "2"}, left::summary},
                      shown_case{"with_p_and_v", {"-p", "-v"}, left::summary},
                      shown_case{"not_with_q", {"-q"}, left::nothing_drawn},
                      shown_case{"not_with_v", {"-v"}, left::nothing_drawn},
                      shown_case{"not_when_q_comes_last", {"-p", "-q"}, left::nothing_drawn},
                      // The estimate on standard output is all it leaves.
                      shown_case{"erased_after_an_estimate", {"-x"}, left::erased_line}));

// How a case spoils the set before the run.
enum class spoiled { nothing, missing_tile, truncated_tile, hole };

void write_spoiled_set(const temp_dir& dir, spoiled how) {
  write_set(dir, set);
  if (how == spoiled::missing_tile) fs::remove(dir.file("in.nc.0002"));
  if (how == spoiled::truncated_tile) fs::resize_file(dir.file("in.nc.0001"), 100);
  if (how == spoiled::hole) {
    // The last tile claims the third tile's columns: the fourth's stay empty.
    fx_file t = tile_file(set, 3);
    redecompose(t, "x", {1, 12, 7, 9});
    write_fixture(dir.file("in.nc.0003"), t);
  }
}

// What a terminal shows after a run that ended with `status`, less the
// summary a joined output leaves last (checked here).
std::vector<std::string> messages_on(const std::string& terminal, int status) {
  std::vector<std::string> screen = screen_of(terminal);
  if (status == STATUS_OK) {
    EXPECT_FALSE(screen.empty());
    if (screen.empty()) return screen;
    EXPECT_TRUE(is_summary(screen.back(), set.tiles)) << screen.back();
    screen.pop_back();
  }
  return screen;
}

struct message_case {
  const char* label;
  std::vector<std::string> options;
  spoiled how;
  int status;
  friend void PrintTo(const message_case& c, std::ostream* os) { *os << c.label; }
};

class progress_messages : public ::testing::TestWithParam<message_case> {};

// The line is erased before every message, the library's too, and before
// what goes to standard output on the same terminal: the terminal shows the
// messages as the streams held them without it, and after a joined output
// the summary below them.
TEST_P(progress_messages, read_as_without_the_line) {
  const message_case& c = GetParam();
  temp_dir plain_dir, terminal_dir;
  write_spoiled_set(plain_dir, c.how);
  write_spoiled_set(terminal_dir, c.how);
  const run_result plain = join(plain_dir, c.options, on_terminal::none);
  const run_result shown = join(terminal_dir, c.options, on_terminal::both);
  ASSERT_EQ(plain.status, c.status) << plain.out << plain.err;
  EXPECT_EQ(shown.status, c.status);
  ASSERT_FALSE(drawn_lines(shown.err).empty()) << shown.err;
  // One of the streams holds all the messages of each case.
  ASSERT_TRUE(plain.out.empty() || plain.err.empty()) << plain.out << plain.err;
  EXPECT_EQ(messages_on(shown.err, c.status), lines_of(plain.out + plain.err)) << shown.err;
}

INSTANTIATE_TEST_SUITE_P(
    progress, progress_messages,
    ::testing::Values(
        // "ERROR: missing ..." on standard output, the same terminal.
        message_case{"missing_tile", {}, spoiled::missing_tile, STATUS_MISSING_INPUT},
        message_case{"missing_tile_forced", {"-f"}, spoiled::missing_tile, STATUS_FAILURE},
        message_case{"damaged_tile", {"-k", "1"}, spoiled::truncated_tile, STATUS_FAILURE},
        message_case{"compressed_damaged_tile",
                     {"-d", "1", "-j", "2"},
                     spoiled::truncated_tile,
                     STATUS_FAILURE},
        // Warnings, then the summary of a joined output.
        message_case{"hole", {}, spoiled::hole, STATUS_OK}));

// -p off a terminal: whole lines, the last the summary; none after a failure.
TEST(progress_off_a_terminal, is_a_line_an_update_with_p) {
  temp_dir dir;
  write_set(dir, set);
  const run_result r = join(dir, {"-p", "-k", "1"}, on_terminal::none);
  ASSERT_EQ(r.status, STATUS_OK) << r.err;
  expect_joined(dir.file("in.nc"), set);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.find_first_of("\r\b"), std::string::npos) << r.err;
  const std::vector<std::string> lines = lines_of(r.err);
  ASSERT_GE(lines.size(), 2u) << r.err;
  EXPECT_EQ(lines.front(), "block 1, file 0: 0 B read, 0 B written");
  for (std::size_t i = 0; i + 1 < lines.size(); ++i)
    EXPECT_TRUE(std::regex_match(lines[i], line_pattern)) << lines[i];
  EXPECT_TRUE(is_summary(lines.back(), set.tiles)) << lines.back();

  temp_dir failing;
  write_set(failing, set);
  fs::remove(failing.file("in.nc.0002"));
  const run_result f = join(failing, {"-p", "-f"}, on_terminal::none);
  EXPECT_EQ(f.status, STATUS_FAILURE);
  for (const std::string& line : lines_of(f.err)) EXPECT_FALSE(is_summary(line, set.tiles)) << line;
}

// A line as wide as the terminal would wrap (or the "^C" a terminal echoes
// after it would), and the redraw or the erase could no longer reach its
// first row: it is kept three columns short of the edge.
TEST(progress_on_a_narrow_terminal, stays_on_one_row) {
  temp_dir dir;
  write_set(dir, set);
  const run_result r = join(dir, {"-q", "-p"}, on_terminal::err, 40);
  ASSERT_EQ(r.status, STATUS_OK) << r.err;
  const std::vector<std::string> drawn = drawn_lines(r.err);
  ASSERT_FALSE(drawn.empty());
  for (const std::string& line : drawn) EXPECT_LE(line.size(), 37u) << line;
  // The first line is 38 wide: the bytes written go first.
  EXPECT_EQ(drawn.front(), "block 1, file 0: 0 B read");
}

// tilestitch-mpi: process 0 alone draws the line, on the terminal of
// mpirun, whose processes write into pipes. What process 0 prints for all
// of them erases it too, and the summary counts every process's bytes, as
// tilestitch's does.
class progress_of_a_parallel_join : public ::testing::TestWithParam<message_case> {};

TEST_P(progress_of_a_parallel_join, is_drawn_once_by_process_0) {
  if (mpirun_path().empty()) GTEST_SKIP() << "built without MPI";
  const message_case& c = GetParam();
  temp_dir serial_dir, plain_dir, parallel_dir;
  write_spoiled_set(serial_dir, c.how);
  write_spoiled_set(plain_dir, c.how);
  write_spoiled_set(parallel_dir, c.how);
  std::vector<std::string> args = c.options;
  args.push_back("in.nc");
  const run_result plain = stitch_parallel(plain_dir, 3, args);
  ASSERT_EQ(plain.status, c.status) << plain.err;
  // Standard output on the terminal too: what process 0 prints there must
  // not overtake the line's erasure, which mpirun passes on by another pipe.
  run_limits limits;
  limits.terminal = on_terminal::both;
  const run_result r = run_tool(mpirun_path(), mpirun_args(3, tool_path("tilestitch-mpi"), args),
                                parallel_dir.path, limits);
  ASSERT_EQ(r.status, c.status) << r.err;
  const std::string shown = without_mpirun_warnings(r.err);
  ASSERT_FALSE(drawn_lines(shown).empty()) << shown;
  const std::vector<std::string> screen = screen_of(shown);
  ASSERT_TRUE(plain.out.empty() || plain.err.empty()) << plain.out << plain.err;
  EXPECT_EQ(messages_on(shown, c.status), lines_of(plain.out + plain.err)) << shown;
  if (c.status != STATUS_OK) return;
  if (c.how == spoiled::nothing) expect_joined(parallel_dir.file("in.nc"), set);
  // The same bytes read and written as the serial join's (the times differ).
  const run_result serial = join(serial_dir, c.options, on_terminal::err);
  const std::vector<std::string> serial_screen = screen_of(serial.err);
  ASSERT_FALSE(serial_screen.empty());
  EXPECT_EQ(amounts_of(screen.back()), amounts_of(serial_screen.back()));
}

INSTANTIATE_TEST_SUITE_P(
    progress, progress_of_a_parallel_join,
    ::testing::Values(
        message_case{"clean", {"-k", "1"}, spoiled::nothing, STATUS_OK},
        message_case{"hole", {"-k", "1"}, spoiled::hole, STATUS_OK},
        message_case{"missing_tile_forced", {"-f"}, spoiled::missing_tile, STATUS_FAILURE},
        // "ERROR: missing ..." on standard output.
        message_case{"missing_tile", {}, spoiled::missing_tile, STATUS_MISSING_INPUT}));

// tilestitch-mpi started alone, from a shell on a terminal, with its
// standard error sent to a file: that file stays as clean as without the line.
TEST(progress_of_a_lone_parallel_process, stays_out_of_a_redirected_log) {
  if (mpirun_path().empty()) GTEST_SKIP() << "built without MPI";
  temp_dir dir;
  write_set(dir, set);
  run_limits limits;
  limits.terminal = on_terminal::err;
  // In the background, so that the shell, its parent, keeps the terminal:
  // in the foreground it may redirect its own standard error for the program.
  const run_result r =
      run_tool("/bin/sh", {"-c", "\"$0\" -k 1 in.nc 2>log & wait $!", tool_path("tilestitch-mpi")},
               dir.path, limits);
  ASSERT_EQ(r.status, STATUS_OK) << r.err;
  expect_joined(dir.file("in.nc"), set);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(fs::file_size(dir.file("log")), 0u);
}

// A job a shell sends to the background, while the shell keeps the
// terminal, draws nothing there and leaves no summary; the same join in
// the foreground does.
TEST(progress_of_a_background_job, is_not_drawn) {
  for (const bool background : {false, true}) {
    temp_dir dir;
    write_set(dir, set);
    run_limits limits;
    limits.terminal = on_terminal::err;
    limits.terminal_controls = true;
    const std::string job =
        background ? "set -m; \"$0\" -k 1 in.nc & wait $!" : "\"$0\" -k 1 in.nc";
    const run_result r =
        run_tool("/bin/bash", {"-c", job, tool_path("tilestitch")}, dir.path, limits);
    ASSERT_EQ(r.status, STATUS_OK) << r.err;
    expect_joined(dir.file("in.nc"), set);
    if (background) {
      // What the shell says of its job is all there is.
      EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
      for (const std::string& line : lines_of(r.err)) EXPECT_FALSE(is_summary(line, set.tiles));
    } else {
      EXPECT_FALSE(drawn_lines(r.err).empty()) << r.err;
      const std::vector<std::string> screen = screen_of(r.err);
      ASSERT_EQ(screen.size(), 1u) << r.err;
      EXPECT_TRUE(is_summary(screen[0], set.tiles)) << screen[0];
    }
  }
}

// -p with -v, both streams into one log: every -v line whole and in its
// order, each update of the line a line of its own, and the summary last.
TEST(progress_off_a_terminal, keeps_the_lines_of_v_whole) {
  temp_dir plain_dir, dir;
  write_set(plain_dir, set);
  write_set(dir, set);
  const run_result plain = join(plain_dir, {"-v", "-k", "1"}, on_terminal::none);
  ASSERT_EQ(plain.status, STATUS_OK) << plain.err;
  const run_result r = run_tool(
      "/bin/sh", {"-c", "\"$0\" -p -v -k 1 in.nc >log 2>&1", tool_path("tilestitch")}, dir.path);
  ASSERT_EQ(r.status, STATUS_OK) << r.err;
  std::vector<std::string> log = lines_of(read_file_bytes(dir.file("log")));
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(is_summary(log.back(), set.tiles)) << log.back();
  log.pop_back();
  const std::vector<std::string> out = lines_of(plain.out);
  const std::vector<std::string> err = lines_of(plain.err);
  std::vector<std::string> out_in_log;
  for (const std::string& line : log) {
    if (std::find(out.begin(), out.end(), line) != out.end()) {
      out_in_log.push_back(line);
    } else if (std::find(err.begin(), err.end(), line) == err.end()) {
      EXPECT_TRUE(std::regex_match(line, line_pattern)) << line;
    }
  }
  EXPECT_EQ(out_in_log, out);
}

// The line redrawn in place: a shorter one pads out the longer one before
// it and goes back to its own end, no more than four times a second
// however often the join moves on, erased before other text, and replaced
// by the summary.
TEST(progress_line_on_a_terminal, is_redrawn_in_place) {
  int master = -1, slave = -1;
  open_pseudo_terminal(100, master, slave);
  std::string bytes;
  {
    progress_line line;
    line.start(progress_choice::on_terminal, 0,
               {.fd = slave, .terminal_fd = slave, .group = getpgrp()});
    ASSERT_TRUE(line.shown());
    line.begin_block(0, 12, 12);
    for (int i = 0; i < 10; ++i) line.file_done(12, 12);
    std::this_thread::sleep_for(300ms);
    line.add_read(0);
    std::this_thread::sleep_for(300ms);
    const auto burst = std::chrono::steady_clock::now();
    line.begin_block(1, 12, 12);
    for (int i = 0; i < 1000; ++i) line.add_read(0);
    const double burst_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - burst).count();
    line.erase();
    line.finish(true, 12);
    ::close(slave);
    for (char buffer[4096];;) {
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(master);
    const std::vector<std::string> drawn = drawn_lines(bytes);
    ASSERT_GE(drawn.size(), 3u) << bytes;
    EXPECT_EQ(drawn[0], "block 1/12, file 0/12: 0 B read, 0 B written");
    EXPECT_EQ(drawn[1], "block 1/12, file 10/12: 0 B read, 0 B written");
    EXPECT_EQ(drawn[2], "block 2/12, file 0/12: 0 B read, 0 B written");
    // One draw when the burst began, and one more for each quarter second it took.
    EXPECT_LE(drawn.size(), 3u + static_cast<std::size_t>(burst_seconds / 0.25)) << bytes;
    EXPECT_NE(bytes.find("\rblock 2/12, file 0/12: 0 B read, 0 B written \b"), std::string::npos)
        << bytes;
    const std::vector<std::string> screen = screen_of(bytes);
    ASSERT_EQ(screen.size(), 1u) << bytes;
    EXPECT_TRUE(is_summary(screen[0], 12)) << screen[0];
  }
}

struct text_case {
  const char* label;
  progress_counts counts;
  std::string text;
  std::size_t width = 0;
  friend void PrintTo(const text_case& c, std::ostream* os) { *os << c.label; }
};

class progress_text_of : public ::testing::TestWithParam<text_case> {};

TEST_P(progress_text_of, tells_what_is_known) {
  EXPECT_EQ(progress_text(GetParam().counts, GetParam().width), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    progress, progress_text_of,
    ::testing::Values(
        text_case{"at_the_start", {}, "block 1, file 0: 0 B read, 0 B written"},
        text_case{"counts_not_known_yet",
                  {.block = 0, .files_done = 3, .read = 999, .written = 1000, .seconds = 0.5},
                  "block 1, file 3: 999 B read, 1.00 kB written"},
        // (2 + 57/96) / 8 of the run in 25 s: 52.1 s more.
        text_case{"rate_and_time_left",
                  {2, 8, 57, 96, 1'210'000'000, 1'180'000'000, 0, 25},
                  "block 3/8, file 57/96: 1.21 GB read, 1.18 GB written, 48.4 MB/s, 52.1 s left"},
        // A narrow terminal gives up whole parts, those that tell least of
        // how long the run takes first, and then cuts what is left.
        text_case{"without_the_bytes_written",
                  {2, 8, 57, 96, 1'210'000'000, 1'180'000'000, 0, 25},
                  "block 3/8, file 57/96: 1.21 GB read, 48.4 MB/s, 52.1 s left",
                  75},
        text_case{"without_the_bytes",
                  {2, 8, 57, 96, 1'210'000'000, 1'180'000'000, 0, 25},
                  "block 3/8, file 57/96: 48.4 MB/s, 52.1 s left",
                  58},
        text_case{"with_the_time_left_alone",
                  {2, 8, 57, 96, 1'210'000'000, 1'180'000'000, 0, 25},
                  "block 3/8, file 57/96: 52.1 s left",
                  44},
        text_case{
            "cut_short", {2, 8, 57, 96, 1'210'000'000, 1'180'000'000, 0, 25}, "block 3/8,", 10},
        text_case{"minutes_left",
                  {0, 10, 1, 2, 12'345, 123'456, 0, 10},
                  "block 1/10, file 1/2: 12.3 kB read, 123 kB written, 1.23 kB/s, 3:10 left"},
        text_case{"hours_left",
                  {0, 100, 1, 4, 5'000'000'000'000, 0, 0, 100},
                  "block 1/100, file 1/4: 5.00 TB read, 0 B written, 50.0 GB/s, 11:05:00 left"},
        // Nothing done yet: no time to tell.
        text_case{"no_time_left_before_the_first_file",
                  {0, 4, 0, 8, 0, 0, 0, 2},
                  "block 1/4, file 0/8: 0 B read, 0 B written, 0 B/s"},
        // Once the output's size is known, the bytes tell the time left:
        // half of the run reads them, half writes them. (0.5 * 1/2 + 0.5 *
        // 1/4 in 30 s: 50 s more.)
        text_case{"time_left_from_the_bytes",
                  {0, 1, 96, 96, 1'000'000'000, 500'000'000, 2e9, 30},
                  "block 1/1, file 96/96: 1.00 GB read, 500 MB written, 33.3 MB/s, 50.0 s left"},
        // Halos read more than the output holds, which stands in for no
        // writes: 0.5 + 0.5 * 1/4 in 30 s, 18 s more.
        text_case{"halos_read_do_not_count_as_written",
                  {0, 1, 96, 96, 3'000'000'000, 500'000'000, 2e9, 30},
                  "block 1/1, file 96/96: 3.00 GB read, 500 MB written, 100 MB/s, 18.0 s left"},
        // Tiles that overlap read and write more than the output holds: the
        // blocks and files walked tell more (1/2 in 30 s, 30 s more).
        text_case{"overlapping_tiles_halfway",
                  {0, 2, 96, 96, 3'000'000'000, 2'000'000'000, 2e9, 30},
                  "block 1/2, file 96/96: 3.00 GB read, 2.00 GB written, 100 MB/s, 30.0 s left"},
        // More files than a range's first block had: no more than all of the block.
        text_case{"files_beyond_the_count",
                  {1, 2, 5, 4, 0, 0, 0, 4},
                  "block 2/2, file 5/4: 0 B read, 0 B written, 0 B/s, 0.0 s left"}));

TEST(progress_summary_text, names_its_inputs) {
  const progress_counts c{.read = 2'000'000, .written = 1'000'000, .seconds = 2};
  EXPECT_EQ(progress_summary(c, 1),
            "1 input joined in 2.0 s (2.00 MB read, 1.00 MB written, 1.00 MB/s)\n");
  EXPECT_EQ(progress_summary({.seconds = 75}, 96),
            "96 inputs joined in 1:15 (0 B read, 0 B written, 0 B/s)\n");
}

}  // namespace
