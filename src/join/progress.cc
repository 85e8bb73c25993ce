#include "join/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/messages.h"
#include "common/write_all.h"

namespace {

using namespace std::chrono_literals;

// A few redraws a second keep the line live at no cost; a log that asked
// for it (-p) gets a line a second.
constexpr auto terminal_interval = 250ms;
constexpr auto lines_interval = 1s;

// Bytes in three figures, in powers of 1000 as the estimate of -x counts.
std::string amount(double bytes) {
  static constexpr const char* units[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  std::size_t u = 0;
  while (bytes >= 999.5 && u + 1 < std::size(units)) {
    bytes /= 1000;
    ++u;
  }
  if (u == 0) return msg::formatted("%.0f B", bytes);
  const char* format = bytes < 9.995 ? "%.2f %s" : bytes < 99.95 ? "%.1f %s" : "%.0f %s";
  return msg::formatted(format, bytes, units[u]);
}

// Seconds under a minute with a decimal; longer as m:ss or h:mm:ss.
std::string duration(double seconds) {
  if (seconds < 59.95) return msg::formatted("%.1f s", seconds);
  const long long s = static_cast<long long>(seconds + 0.5);
  if (s < 3600) return msg::formatted("%lld:%02lld", s / 60, s % 60);
  return msg::formatted("%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
}

}  // namespace

std::string progress_text(const progress_counts& c, std::size_t width) {
  std::string where = c.blocks > 0 ? msg::formatted(msg::progress_block, c.block + 1, c.blocks)
                                   : msg::formatted(msg::progress_block_unknown, c.block + 1);
  where += c.files > 0 ? msg::formatted(msg::progress_files, c.files_done, c.files)
                       : msg::formatted(msg::progress_files_unknown, c.files_done);
  // In the order told; a narrow terminal gives up the part that least
  // tells how long the run takes first.
  struct part {
    std::string text;
    int kept_longer;
  };
  const double read = static_cast<double>(c.read);
  std::vector<part> parts = {
      {msg::formatted(msg::progress_read, amount(read).c_str()), 1},
      {msg::formatted(msg::progress_written, amount(static_cast<double>(c.written)).c_str()), 0}};
  // The first second's rate says more of the start than of the run.
  if (c.seconds >= 1) {
    parts.push_back({msg::formatted(msg::progress_rate, amount(read / c.seconds).c_str()), 2});
    // The share of blocks and files walked, and that of the output's bytes
    // read and written, each half of the work: the smaller tells more. The
    // walk ends before its last records are written; tiles that overlap
    // read and write more than the output holds.
    double done = 1;
    bool known = false;
    if (c.blocks > 0 && c.files > 0) {
      done = (c.block + std::min(1.0, static_cast<double>(c.files_done) / c.files)) / c.blocks;
      known = true;
    }
    if (c.total > 0) {
      done = std::min(done, 0.5 * std::min(1.0, read / c.total) +
                                0.5 * std::min(1.0, static_cast<double>(c.written) / c.total));
      known = true;
    }
    if (known && done > 0)
      parts.push_back(
          {msg::formatted(msg::progress_left, duration(c.seconds * (1 - done) / done).c_str()), 3});
  }
  const auto text_of = [&] {
    std::string text = where;
    const char* separator = ": ";
    for (const part& p : parts) {
      text += separator;
      text += p.text;
      separator = ", ";
    }
    return text;
  };
  std::string text = text_of();
  while (width > 0 && text.size() > width && !parts.empty()) {
    parts.erase(std::min_element(parts.begin(), parts.end(), [](const part& a, const part& b) {
      return a.kept_longer < b.kept_longer;
    }));
    text = text_of();
  }
  if (width > 0 && text.size() > width) text.resize(width);
  return text;
}

std::string progress_summary(const progress_counts& c, std::size_t inputs) {
  const double read = static_cast<double>(c.read);
  return msg::formatted(msg::progress_summary, inputs, inputs == 1 ? "input" : "inputs",
                        duration(c.seconds).c_str(), amount(read).c_str(),
                        amount(static_cast<double>(c.written)).c_str(),
                        amount(c.seconds > 0 ? read / c.seconds : 0).c_str());
}

progress_line::~progress_line() {
  if (mode_ == mode::off) return;
  erase();
  unhook();
}

void progress_line::start(progress_choice choice, int verbosity, const progress_target& where) {
  mode_ = mode::off;
  if (choice == progress_choice::never || where.fd < 0) return;
  const bool terminal = where.terminal_fd >= 0 && ::isatty(where.terminal_fd) == 1;
  if (choice == progress_choice::on_terminal && (!terminal || verbosity > 0)) return;
  mode_ = terminal ? mode::terminal : mode::lines;
  where_ = where;
  started_ = next_draw_ = clock::now();
  if (mode_ == mode::terminal && where.hook_stdio) hook();
}

bool progress_line::in_foreground() const {
  // A terminal that is not this session's tells no foreground: drawn there.
  const pid_t foreground = ::tcgetpgrp(where_.terminal_fd);
  return foreground < 0 || foreground == where_.group;
}

void progress_line::begin_block(int block, int blocks, int files) {
  // A numbered range tells its files only by walking them: the later blocks
  // have as many as block 0.
  if (block_ == 0 && block > 0 && first_block_files_ == 0) first_block_files_ = files_done_;
  block_ = block;
  if (blocks > 0) blocks_ = blocks;
  files_ = files > 0 ? files : first_block_files_;
  files_done_ = 0;
  if (mode_ != mode::off) tick();
}

void progress_line::file_done(int blocks, int files) {
  ++files_done_;
  if (blocks > 0) blocks_ = blocks;
  if (files > 0) files_ = files;
  if (mode_ != mode::off) tick();
}

void progress_line::tick() {
  const clock::time_point now = clock::now();
  if (now < next_draw_) return;
  draw();
  next_draw_ = now + (mode_ == mode::terminal ? terminal_interval : lines_interval);
}

progress_counts progress_line::counts() const {
  return {block_,
          blocks_,
          files_done_,
          files_,
          read_ + others_read_,
          written_ + others_written_,
          total_,
          std::chrono::duration<double>(clock::now() - started_).count()};
}

void progress_line::draw() {
  if (mode_ == mode::lines) {
    write_out(progress_text(counts(), 0) + '\n');
    return;
  }
  if (!in_foreground()) {
    drawn_ = 0;  // whatever the job in front wrote has moved the line on
    return;
  }
  winsize size{};
  if (::ioctl(where_.terminal_fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
    columns_ = size.ws_col;
  // Kept three columns short of the edge, where the terminal would wrap it
  // (the line drawn last, or the "^C" it echoes after it), and the next
  // redraw or the erase could no longer reach its first row. A terminal
  // narrower than that has no room for it.
  if (columns_ <= 3) return;
  const std::size_t width = columns_ - 3;
  const std::string line = progress_text(counts(), width);
  // Over the last one: a shorter line is padded out, and the cursor goes
  // back to its end.
  const std::size_t pad =
      std::min(drawn_, width) > line.size() ? std::min(drawn_, width) - line.size() : 0;
  write_out("\r" + line + std::string(pad, ' ') + std::string(pad, '\b'));
  drawn_ = line.size();
}

void progress_line::erase() {
  if (drawn_ == 0) return;
  const std::size_t width = std::min(drawn_ + 2, columns_ - 1);  // drawn on 4 or more
  drawn_ = 0;
  // In the background the terminal is another job's: nothing of the line
  // is left where it was drawn.
  if (!in_foreground()) return;
  write_out("\r" + std::string(width, ' ') + "\r");
}

void progress_line::finish(bool joined, std::size_t inputs) {
  if (mode_ == mode::off) return;
  erase();
  if (joined && (mode_ == mode::lines || in_foreground()))
    write_out(progress_summary(counts(), inputs));
  unhook();
  mode_ = mode::off;
}

void progress_line::write_out(const std::string& s) const {
  // Off a terminal, standard output into the same file gets its text in
  // first, not after the line or in the middle of one of its own.
  if (mode_ == mode::lines) std::fflush(stdout);
  write_all(where_.fd, s.data(), s.size());
}

ssize_t progress_line::write_hooked(void* cookie, const char* data, std::size_t size) {
  const stream_hook& h = *static_cast<stream_hook*>(cookie);
  h.line->erase();
  for (;;) {
    const ssize_t w = ::write(h.fd, data, size);
    if (w >= 0 || errno != EINTR) return w;
  }
}

void progress_line::hook() {
  const cookie_io_functions_t io{nullptr, write_hooked, nullptr, nullptr};
  // Standard error as it was: every byte unbuffered, as it comes.
  std::fflush(stderr);
  err_hook_.fd = STDERR_FILENO;
  std::FILE* err = fopencookie(&err_hook_, "w", io);
  if (!err || std::setvbuf(err, nullptr, _IONBF, 0) != 0) {
    // Without the hook, messages would be written over the line.
    if (err) std::fclose(err);
    mode_ = mode::off;
    return;
  }
  kept_err_ = stderr;
  stderr = err;
  if (::isatty(STDOUT_FILENO) != 1) return;
  // A standard output on a terminal is written a line at a time.
  std::fflush(stdout);
  out_hook_.fd = STDOUT_FILENO;
  std::FILE* out = fopencookie(&out_hook_, "w", io);
  if (!out || std::setvbuf(out, nullptr, _IOLBF, BUFSIZ) != 0) {
    if (out) std::fclose(out);
    return;
  }
  kept_out_ = stdout;
  stdout = out;
}

void progress_line::unhook() {
  if (kept_out_) {
    std::FILE* hooked = stdout;
    std::fflush(hooked);
    stdout = kept_out_;
    std::fclose(hooked);
    kept_out_ = nullptr;
  }
  if (kept_err_) {
    std::FILE* hooked = stderr;
    stderr = kept_err_;
    std::fclose(hooked);
    kept_err_ = nullptr;
  }
}
