#include "support/run_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <system_error>

std::string tool_path(std::string_view name) {
  return std::string(TILESTITCH_BUILD_DIR) + "/" + std::string(name);
}

namespace {

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Closes a descriptor on every path out of run_tool.
struct fd_guard {
  int fd = -1;
  fd_guard() = default;
  fd_guard(const fd_guard&) = delete;
  fd_guard& operator=(const fd_guard&) = delete;
  ~fd_guard() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Reaps the child if run_tool leaves early (an exception while reading), so
// no process outlives the call.
struct child_guard {
  pid_t pid = -1;
  child_guard(const child_guard&) = delete;
  child_guard& operator=(const child_guard&) = delete;
  explicit child_guard(pid_t p) : pid(p) {}
  ~child_guard() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  // Waits for the child and returns its raw wait status.
  int wait() {
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0) {
      if (errno != EINTR) throw_errno("waitpid");
    }
    pid = -1;
    return wstatus;
  }
};

void make_pipe(fd_guard& read_end, fd_guard& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno("pipe2");
  read_end.fd = fds[0];
  write_end.fd = fds[1];
}

void make_terminal(fd_guard& master, fd_guard& slave, unsigned short columns) {
  open_pseudo_terminal(columns, master.fd, slave.fd);
}

// What the child reports through the error pipe when it cannot start the program.
struct child_failure {
  int stage;  // index into stage_names
  int error;
};
constexpr std::array<const char*, 6> stage_names = {
    "dup2", "chdir", "setrlimit", "execv", "sched_setaffinity", "TIOCSCTTY"};

// Runs in the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void child_fail(int report_fd, int stage) {
  const child_failure failure{stage, errno};
  [[maybe_unused]] const ssize_t n = ::write(report_fd, &failure, sizeof failure);
  ::_exit(127);
}

// The words of TILESTITCH_TEST_WRAPPER: a program, with its options, that
// runs every program under test (Valgrind's memcheck, say), its name found
// on the PATH. Empty when the variable is unset.
std::vector<std::string> wrapper_words() {
  std::vector<std::string> words;
  const char* wrapper = std::getenv("TILESTITCH_TEST_WRAPPER");
  if (wrapper == nullptr) return words;
  std::istringstream in(wrapper);
  for (std::string word; in >> word;) words.push_back(word);
  if (words.empty() || words[0].find('/') != std::string::npos) return words;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + words[0];
    if (::access(candidate.c_str(), X_OK) == 0) {
      words[0] = candidate;
      break;
    }
  }
  return words;
}

void set_limit(int report_fd, int resource, long long value) {
  if (value < 0) return;
  const rlimit lim{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
  if (::setrlimit(resource, &lim) != 0) child_fail(report_fd, 2);
}

}  // namespace

void open_pseudo_terminal(unsigned short columns, int& master, int& slave) {
  fd_guard m, s;
  m.fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m.fd < 0) throw_errno("posix_openpt");
  if (::grantpt(m.fd) != 0 || ::unlockpt(m.fd) != 0) throw_errno("unlockpt");
  const char* name = ::ptsname(m.fd);
  if (name == nullptr) throw_errno("ptsname");
  s.fd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s.fd < 0) throw_errno("open " + std::string(name));
  termios mode{};
  if (::tcgetattr(s.fd, &mode) != 0) throw_errno("tcgetattr");
  ::cfmakeraw(&mode);
  if (::tcsetattr(s.fd, TCSANOW, &mode) != 0) throw_errno("tcsetattr");
  const winsize size{24, columns, 0, 0};
  if (::ioctl(m.fd, TIOCSWINSZ, &size) != 0) throw_errno("TIOCSWINSZ");
  master = m.fd;
  slave = s.fd;
  m.fd = s.fd = -1;
}

started_tool::started_tool(started_tool&& other) noexcept
    : pid(other.pid), out_fd(other.out_fd), err_fd(other.err_fd) {
  other.pid = -1;
  other.out_fd = other.err_fd = -1;
}

started_tool::~started_tool() {
  if (out_fd >= 0) ::close(out_fd);
  if (err_fd >= 0) ::close(err_fd);
  child_guard reaped(pid);
}

started_tool start_tool(const std::string& program, const std::vector<std::string>& args,
                        const std::filesystem::path& cwd, const run_limits& limits) {
  // Everything the child needs is prepared before fork: after it, the child
  // may only make async-signal-safe calls.
  const std::vector<std::string> wrapper = wrapper_words();
  std::vector<char*> argv;
  argv.reserve(wrapper.size() + args.size() + 2);
  for (const std::string& word : wrapper) argv.push_back(const_cast<char*>(word.c_str()));
  const std::string& file = wrapper.empty() ? program : wrapper[0];
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const std::string dir = cwd.string();
  cpu_set_t only_cpu;
  CPU_ZERO(&only_cpu);
  if (limits.only_cpu >= 0) CPU_SET(limits.only_cpu, &only_cpu);

  fd_guard null_in, out_read, out_write, err_read, err_write, report_read, report_write;
  null_in.fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_in.fd < 0) throw_errno("open /dev/null");
  make_pipe(out_read, out_write);
  // Closed before fork, so that not even the child holds a reader: its first
  // write to standard output meets a pipe with none.
  if (limits.unread_stdout) out_read.reset();
  if (limits.terminal == run_limits::on_terminal::none)
    make_pipe(err_read, err_write);
  else
    make_terminal(err_read, err_write, limits.terminal_columns);
  const bool out_on_terminal = limits.terminal == run_limits::on_terminal::both;
  // Close-on-exec: it reads end-of-file once the program has started, or a
  // child_failure when it could not be.
  make_pipe(report_read, report_write);

  const pid_t pid = ::fork();
  if (pid < 0) throw_errno("fork");
  if (pid == 0) {
    const int report = report_write.fd;
    // dup2 clears close-on-exec on the copies, so only 0, 1 and 2 survive exec.
    if (::dup2(null_in.fd, STDIN_FILENO) < 0 ||
        ::dup2(out_on_terminal ? err_write.fd : out_write.fd, STDOUT_FILENO) < 0 ||
        ::dup2(err_write.fd, STDERR_FILENO) < 0)
      child_fail(report, 0);
    if (limits.terminal_controls && limits.terminal != run_limits::on_terminal::none &&
        (::setsid() < 0 || ::ioctl(STDERR_FILENO, TIOCSCTTY, 0) != 0))
      child_fail(report, 5);
    if (::chdir(dir.c_str()) != 0) child_fail(report, 1);
    set_limit(report, RLIMIT_FSIZE, limits.fsize_bytes);
    set_limit(report, RLIMIT_AS, limits.as_bytes);
    set_limit(report, RLIMIT_NOFILE, limits.nofile);
    set_limit(report, RLIMIT_STACK, limits.stack_bytes);
    // Ignoring SIGXFSZ and SIGPIPE is the program's own business: a
    // disposition inherited from the test's process would hide that it does
    // not (an ignored signal stays ignored across exec).
    if (limits.fsize_bytes >= 0) ::signal(SIGXFSZ, SIG_DFL);
    if (limits.unread_stdout) ::signal(SIGPIPE, SIG_DFL);
    // Likewise the signals that interrupt a run: a test started in the
    // background of a script has SIGINT ignored, which the program keeps.
    ::signal(SIGHUP, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    if (limits.ignored_signal > 0) ::signal(limits.ignored_signal, SIG_IGN);
    if (limits.only_cpu >= 0 && ::sched_setaffinity(0, sizeof only_cpu, &only_cpu) != 0)
      child_fail(report, 4);
    ::execv(file.c_str(), argv.data());
    child_fail(report, 3);
  }

  child_guard child(pid);
  // The parent's copies of the write ends must go, or the reads never see EOF.
  null_in.reset();
  out_write.reset();
  err_write.reset();
  report_write.reset();

  child_failure failure{};
  ssize_t got;
  while ((got = ::read(report_read.fd, &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof failure)) {
    child.wait();
    const char* stage = failure.stage >= 0 && failure.stage < static_cast<int>(stage_names.size())
                            ? stage_names[failure.stage]
                            : "child";
    throw std::system_error(failure.error, std::generic_category(),
                            std::string(stage) + " " + program + " in " + dir);
  }
  started_tool started;
  started.pid = child.pid;
  child.pid = -1;
  started.out_fd = out_read.fd;
  out_read.fd = -1;
  started.err_fd = err_read.fd;
  err_read.fd = -1;
  return started;
}

run_result finish_tool(started_tool& started) {
  // Both streams are drained together: a child blocked on a full stderr pipe
  // while we wait on stdout would never finish.
  run_result result;
  std::array<pollfd, 2> fds{pollfd{started.out_fd, POLLIN, 0}, pollfd{started.err_fd, POLLIN, 0}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  std::array<char, 65536> buffer;
  int open_streams = 0;
  for (const pollfd& p : fds) open_streams += p.fd >= 0 ? 1 : 0;
  while (open_streams > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      throw_errno("poll");
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // A terminal's reader gets EIO once the child's side is all closed.
      if (n < 0 && errno != EIO) throw_errno("read");
      if (n <= 0) {
        fds[i].fd = -1;  // poll skips negative descriptors
        --open_streams;
      } else {
        sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
      }
    }
  }

  child_guard child(started.pid);
  started.pid = -1;
  const int wstatus = child.wait();
  if (WIFEXITED(wstatus))
    result.status = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus))
    result.status = 128 + WTERMSIG(wstatus);
  return result;
}

run_result run_tool(const std::string& program, const std::vector<std::string>& args,
                    const std::filesystem::path& cwd, const run_limits& limits) {
  started_tool started = start_tool(program, args, cwd, limits);
  return finish_tool(started);
}

run_result stitch(const temp_dir& dir, const std::vector<std::string>& args) {
  return run_tool(tool_path("tilestitch"), args, dir.path);
}

std::string mpirun_path() {
  return TILESTITCH_MPIEXEC;
}

std::vector<std::string> mpirun_args(int ranks, const std::string& program,
                                     const std::vector<std::string>& args, int seconds) {
  // Open MPI refuses to start as root unless told twice that it may.
  ::setenv("OMPI_ALLOW_RUN_AS_ROOT", "1", 1);
  ::setenv("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1", 1);
  std::vector<std::string> all = {"-q", "--oversubscribe",     "--timeout", std::to_string(seconds),
                                  "-n", std::to_string(ranks), program};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

run_result stitch_parallel(const temp_dir& dir, int ranks, const std::vector<std::string>& args,
                           int seconds) {
  if (mpirun_path().empty()) throw std::runtime_error("stitch_parallel: built without MPI");
  run_result r = run_tool(mpirun_path(),
                          mpirun_args(ranks, tool_path("tilestitch-mpi"), args, seconds), dir.path);
  r.err = without_mpirun_warnings(r.err);
  return r;
}

std::string without_mpirun_warnings(const std::string& err) {
  // Under load, mpirun's event library may warn of a descriptor that its own
  // teardown closed ("[warn] Epoll MOD(1) on fd 29 failed ..."): not the
  // tool's words, which never begin so.
  std::string kept;
  for (const std::string& line : lines_of(err))
    if (!line.starts_with("[warn] Epoll ")) kept += line + "\n";
  if (!err.empty() && err.back() != '\n' && !kept.empty()) kept.pop_back();
  return kept;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}
