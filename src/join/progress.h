#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/settings.h"

/// Where a run stands, as its progress line tells it.
struct progress_counts {
  int block = 0;   // from 0
  int blocks = 0;  // 0: not known yet
  int files_done = 0;
  int files = 0;  // of the block; 0: not known yet
  // Bytes of values read from the tiles and handed to the output (before
  // any compression), by every process of the run.
  long long read = 0;
  long long written = 0;
  double total = 0;    // bytes of values the output is to hold; 0: not known yet
  double seconds = 0;  // since the run began
};

/// "block 3/8, file 57/96: 1.21 GB read, 1.18 GB written, 48.2 MB/s, 2:14
/// left", less what is not known yet. The rate and the time left wait for
/// the first second; the time left is told from the share of the output's
/// bytes read and written, or, until their total is known, of the blocks
/// and files walked. Within `width` characters (0: any): the bytes written
/// go first, then those read, then the rate, and the time left last.
std::string progress_text(const progress_counts& c, std::size_t width);

/// The line left in place of the progress line when `inputs` inputs were
/// joined, with a newline.
std::string progress_summary(const progress_counts& c, std::size_t inputs);

/// Where a run's progress line goes.
struct progress_target {
  int fd = -1;           // where it is written
  int terminal_fd = -1;  // the terminal that reaches, if any: often fd itself
  // The process group that has the terminal in the foreground while the
  // line may be drawn there: a job sent to the background draws nothing.
  pid_t group = 0;
  // Standard error, and standard output when it is a terminal too, erase
  // the line before each write.
  bool hook_stdio = false;
};

/// The line a run redraws on its terminal while it joins (progress_text).
/// Off a terminal (-p), each update is a line of its own. Every other text
/// written to the terminal erases the line first: the stdio streams are
/// hooked while it is shown, or, where a process prints its own captured
/// text (tilestitch-mpi), the printer calls erase(). All of it runs on the
/// thread that walks the inputs.
class progress_line {
 public:
  progress_line() = default;
  progress_line(const progress_line&) = delete;
  progress_line& operator=(const progress_line&) = delete;
  ~progress_line();

  /// Shows the line at `where` as `choice` and `verbosity` (-v draws none
  /// by default) allow, redrawn in place when it reaches a terminal.
  void start(progress_choice choice, int verbosity, const progress_target& where);
  bool shown() const { return mode_ != mode::off; }

  /// Block `block` (from 0) of `blocks` begins, with `files` files; a
  /// count of 0 is not known yet.
  void begin_block(int block, int blocks, int files);
  /// A file of the block was handed to the reader; the counts as they are known now.
  void file_done(int blocks, int files);
  void add_read(long long bytes) {
    read_ += bytes;
    if (mode_ != mode::off) tick();
  }
  void add_written(long long bytes) {
    written_ += bytes;
    if (mode_ != mode::off) tick();
  }

  /// The bytes of values the output is to hold, once known: the time left
  /// is then told by the bytes read and written.
  void set_total(double bytes) { total_ = bytes; }
  bool has_total() const { return total_ > 0; }

  /// What this process read and handed to the output so far.
  long long read_bytes() const { return read_; }
  long long written_bytes() const { return written_; }
  /// What the other processes of the run (tilestitch-mpi) read and handed
  /// to the output so far, counted with this process's own: told at the end
  /// of a round, when this process has its block's files behind it.
  void set_others(long long read, long long written) {
    others_read_ = read;
    others_written_ = written;
    if (mode_ != mode::off) tick();
  }

  /// The run's end: a joined output leaves a summary of `inputs` inputs in
  /// place of the line; any other end only erases it. The line is then gone
  /// for good, and the streams are as they were.
  void finish(bool joined, std::size_t inputs);
  /// Erases the drawn line, before other text goes to the terminal.
  void erase();

 private:
  enum class mode : std::uint8_t { off, terminal, lines };
  using clock = std::chrono::steady_clock;

  progress_counts counts() const;
  void tick();
  void draw();
  void write_out(const std::string& s) const;
  bool in_foreground() const;
  void hook();
  void unhook();

  mode mode_ = mode::off;
  progress_target where_;
  clock::time_point started_{};
  clock::time_point next_draw_{};
  long long read_ = 0;
  long long written_ = 0;
  long long others_read_ = 0;
  long long others_written_ = 0;
  double total_ = 0;
  int block_ = 0;
  int blocks_ = 0;
  int files_ = 0;
  int files_done_ = 0;
  int first_block_files_ = 0;  // the files block 0 had, for the blocks after it
  std::size_t drawn_ = 0;      // width of the line on the terminal; 0: nothing drawn
  std::size_t columns_ = 80;   // of the terminal, when the line was drawn
  // A hooked stream writes to `fd` once the line is erased.
  struct stream_hook {
    progress_line* line;
    int fd;
  };
  stream_hook err_hook_{this, -1};
  stream_hook out_hook_{this, -1};
  std::FILE* kept_err_ = nullptr;  // the streams the hooks stand in for
  std::FILE* kept_out_ = nullptr;

  static ssize_t write_hooked(void* cookie, const char* data, std::size_t size);
};
