#pragma once

/// What SIGHUP, SIGINT and SIGTERM (and, for tilestitch-mpi, SIGCONT: see
/// parallel/main.cc) do to a run: their handler only notes the first of them
/// that comes, and the run looks at the note at its safe points (between
/// files, records and flush points), where it ends through the same path as
/// a failed run. A signal that is ignored when the run starts (nohup) stays
/// ignored.
void catch_interruptions(bool also_sigcont = false);

/// The number of the first caught signal, or 0 while none came.
int interruption();

/// The exit status of a run that the signal `signal` interrupted.
int interrupted_status(int signal);

/// The signal that a status of interrupted_status gave, or 0 for any other
/// status.
int signal_of_status(int status);

/// The signal's usual name ("Terminated"), for the message.
const char* signal_name(int signal);
