#include "common/interruption.h"

#include <signal.h>

#include <csignal>

#include "common/exit_status.h"
#include "common/messages.h"

namespace {

// The one process-wide value that interruptions need: a signal handler can
// do nothing safely but set it. Everything else a run keeps about a signal
// follows from it at the safe points.
volatile std::sig_atomic_t caught_signal = 0;

extern "C" void note_signal(int signal) {
  if (caught_signal == 0) caught_signal = signal;
}

void catch_signal(int signal) {
  struct sigaction old_action {};
  if (sigaction(signal, nullptr, &old_action) != 0 || old_action.sa_handler == SIG_IGN) return;
  struct sigaction action {};
  action.sa_handler = note_signal;
  sigemptyset(&action.sa_mask);
  // The library's reads and writes go on where the signal met them, instead
  // of failing with EINTR: the run stops at its next safe point.
  action.sa_flags = SA_RESTART;
  sigaction(signal, &action, nullptr);
}

}  // namespace

void catch_interruptions(bool also_sigcont) {
  catch_signal(SIGHUP);
  catch_signal(SIGINT);
  catch_signal(SIGTERM);
  if (also_sigcont) catch_signal(SIGCONT);
}

int interruption() {
  return caught_signal;
}

int interrupted_status(int signal) {
  return STATUS_SIGNAL_BASE + signal;
}

int signal_of_status(int status) {
  return status > STATUS_SIGNAL_BASE && status < STATUS_SIGNAL_BASE + NSIG
             ? status - STATUS_SIGNAL_BASE
             : 0;
}

const char* signal_name(int signal) {
  switch (signal) {
    case SIGHUP:
      return msg::signal_hangup;
    case SIGINT:
      return msg::signal_interrupt;
    case SIGTERM:
      return msg::signal_terminated;
    case SIGCONT:
      return msg::signal_continued;
    default:
      return msg::signal_other;
  }
}
