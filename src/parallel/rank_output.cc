#include "parallel/rank_output.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fcntl.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/write_all.h"

namespace {

int kept_out = -1;  // the real standard output and error, of process 0
int kept_err = -1;
int memory_out = -1;
int memory_err = -1;
progress_line* shown_line = nullptr;  // keep_line_clear
bool out_with_err = false;

// Where process 0's text goes: the streams it kept, or, when they were not
// taken over, the standard ones.
int real_out() {
  return kept_out < 0 ? STDOUT_FILENO : kept_out;
}
int real_err() {
  return kept_err < 0 ? STDERR_FILENO : kept_err;
}

// A file in memory that stands in for `stream_fd`; -1 when none can be made.
int redirect(int stream_fd, const char* name, int& kept) {
  const int memory = memfd_create(name, MFD_CLOEXEC);
  if (memory < 0) return -1;
  // Asking for a descriptor of at least 3 keeps the copy off the standard numbers, even if one of
  // those is closed.
  kept = fcntl(stream_fd, F_DUPFD_CLOEXEC, 3);
  // Appending, every write lands at the end however the file was emptied.
  if (kept < 0 || fcntl(memory, F_SETFL, O_APPEND) != 0 || dup2(memory, stream_fd) < 0) {
    close(memory);
    return -1;
  }
  return memory;
}

std::string drain(int memory) {
  std::string text;
  if (memory < 0) return text;
  const off_t size = lseek(memory, 0, SEEK_END);
  if (size <= 0) return text;
  text.resize(static_cast<std::size_t>(size));
  std::size_t got = 0;
  while (got < text.size()) {
    // pread leaves the file offset alone and can resume after a short read.
    const ssize_t r = pread(memory, text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  text.resize(got);
  // Text that cannot be removed is not returned either: it stays in the file for the next take,
  // instead of being printed twice.
  if (ftruncate(memory, 0) != 0) text.clear();
  return text;
}

// Prints on process 0's real stream `fd`, clear of its progress line.
void print_to(int fd, const char* data, std::size_t size) {
  if (size > 0 && shown_line) {
    shown_line->erase();
    if (out_with_err && fd == real_out()) fd = real_err();
  }
  write_all(fd, data, size);
}

int rank_of(MPI_Comm comm) {
  int rank = 0;
  MPI_Comm_rank(comm, &rank);
  return rank;
}

}  // namespace

bool capture_output() {
  // Text still buffered from before the swap would otherwise land in the memory files.
  std::fflush(nullptr);
  memory_out = redirect(STDOUT_FILENO, "stdout", kept_out);
  if (memory_out < 0) return false;
  memory_err = redirect(STDERR_FILENO, "stderr", kept_err);
  return memory_err >= 0;
}

captured_text take_captured() {
  std::fflush(stdout);
  std::fflush(stderr);
  return {drain(memory_out), drain(memory_err)};
}

void drop_captured() {
  take_captured();
}

void print_from_first(MPI_Comm comm) {
  if (rank_of(comm) == 0)
    print_own();
  else
    drop_captured();
}

void keep_line_clear(progress_line* line, bool with_err) {
  shown_line = line;
  out_with_err = line != nullptr && with_err;
}

progress_terminal::progress_terminal() {
  target.fd = real_err();
  target.group = getpgrp();
  if (isatty(target.fd) == 1) {
    target.terminal_fd = target.fd;
    return;
  }
  // mpirun hands its processes pipes, and writes what comes through them to
  // its own standard error. Only then is that looked at: a process started
  // alone whose standard error goes elsewhere than its parent's keeps it
  // clean, and so do the files and tagged lines mpirun can be asked to make
  // of what its processes write.
  struct stat st {};
  if (std::getenv("OMPI_COMM_WORLD_SIZE") == nullptr ||
      std::getenv("OMPI_MCA_orte_output_filename") != nullptr ||
      std::getenv("OMPI_MCA_orte_tag_output") != nullptr ||
      std::getenv("OMPI_MCA_orte_timestamp_output") != nullptr ||
      std::getenv("OMPI_MCA_orte_xml_output") != nullptr || fstat(target.fd, &st) != 0 ||
      !S_ISFIFO(st.st_mode))
    return;
  // It is opened only when it is a terminal, where opening has no effect of
  // its own: major 4, the consoles and serial lines; 5, /dev/tty and
  // /dev/console (not /dev/ptmx, which would make a new one); 136 to 143,
  // the pseudo-terminals.
  // mpirun's standard stream `n`, as this process can open it.
  const auto parent_stream = [](int n) {
    return "/proc/" + std::to_string(getppid()) + "/fd/" + std::to_string(n);
  };
  const std::string parent_err = parent_stream(2);
  if (stat(parent_err.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return;
  const unsigned major_number = major(st.st_rdev);
  const bool terminal = major_number == 4 || (major_number == 5 && minor(st.st_rdev) < 2) ||
                        (major_number >= 136 && major_number <= 143);
  if (!terminal) return;
  opened_ = open(parent_err.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (opened_ < 0 || isatty(opened_) != 1) return;
  target.terminal_fd = opened_;
  // mpirun's group has the terminal while its processes run in front.
  target.group = getpgid(getppid());
  const dev_t terminal_device = st.st_rdev;
  out_with_err = stat(parent_stream(1).c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
                 st.st_rdev == terminal_device;
}

progress_terminal::~progress_terminal() {
  if (opened_ >= 0) close(opened_);
}

void print_own() {
  const captured_text text = take_captured();
  print_to(real_out(), text.out.data(), text.out.size());
  print_to(real_err(), text.err.data(), text.err.size());
}

void print_gathered(MPI_Comm comm, int last) {
  const captured_text text = take_captured();
  const int rank = rank_of(comm);
  int size = 1;
  MPI_Comm_size(comm, &size);
  const std::string both = text.out + text.err;
  const int lengths[2] = {static_cast<int>(text.out.size()), static_cast<int>(text.err.size())};
  std::vector<int> all_lengths(rank == 0 ? 2 * static_cast<std::size_t>(size) : 0);
  MPI_Gather(lengths, 2, MPI_INT, all_lengths.data(), 2, MPI_INT, 0, comm);
  std::vector<int> counts, displs;
  std::vector<char> all;
  if (rank == 0) {
    counts.resize(static_cast<std::size_t>(size));
    displs.resize(static_cast<std::size_t>(size));
    int total = 0;
    for (int r = 0; r < size; ++r) {
      counts[r] = all_lengths[2 * r] + all_lengths[2 * r + 1];
      displs[r] = total;
      total += counts[r];
    }
    all.resize(static_cast<std::size_t>(total));
  }
  MPI_Gatherv(both.data(), static_cast<int>(both.size()), MPI_CHAR, all.data(), counts.data(),
              displs.data(), MPI_CHAR, 0, comm);
  if (rank != 0) return;
  for (int r = 0; r < size && (last < 0 || r <= last); ++r) {
    const char* at = all.data() + displs[r];
    print_to(real_out(), at, static_cast<std::size_t>(all_lengths[2 * r]));
    print_to(real_err(), at + all_lengths[2 * r], static_cast<std::size_t>(all_lengths[2 * r + 1]));
  }
}
