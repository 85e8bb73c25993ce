#pragma once

#include <mpi.h>

#include <string>

#include "join/progress.h"

// What every process of a parallel join prints goes into memory first: the
// processes walk different blocks at the same time, and the user reads the
// messages once, in the order the serial tool prints them. Process 0 prints
// what it is handed, the others print nothing.

/// Points standard output and standard error of this process into memory,
/// keeping the real ones for process 0; false when that cannot be done
/// (everything is then printed at once, as it comes).
bool capture_output();

/// What this process printed since the last call, in its two streams.
struct captured_text {
  std::string out;
  std::string err;
};
captured_text take_captured();

/// Drops what this process printed since the last take.
void drop_captured();

/// Process 0 prints what it printed since the last take; the others drop
/// theirs. Called by every process.
void print_from_first(MPI_Comm comm);

/// Prints what this process printed since the last take, at once, whichever
/// process it is: the last words of a process that ends the run alone.
void print_own();

/// Gathers what every process printed since the last take and prints it on
/// process 0, process after process in rank order, up to and including
/// process `last` (-1: all). Called by every process.
void print_gathered(MPI_Comm comm, int last);

/// While `line` is shown on process 0's terminal, it is erased before
/// anything is printed there; null when it is gone. `out_with_err`: what
/// goes to standard output is written with the line into standard error
/// meanwhile (see progress_terminal).
void keep_line_clear(progress_line* line, bool out_with_err);

/// Where process 0 shows its progress line: its real standard error, and
/// the terminal that reaches, if any: that standard error itself, or the
/// terminal of mpirun, its parent, which passes what it writes through as it
/// comes. Open as long as this lasts.
struct progress_terminal {
  progress_target target;
  // mpirun's standard output is the same terminal: its two pipes reach it
  // each in its own time, so text written into one could overtake the
  // line's erasure in the other. What process 0 prints on standard output
  // goes through standard error instead, which the terminal shows alike.
  bool out_with_err = false;
  progress_terminal();
  progress_terminal(const progress_terminal&) = delete;
  progress_terminal& operator=(const progress_terminal&) = delete;
  ~progress_terminal();

 private:
  int opened_ = -1;
};
