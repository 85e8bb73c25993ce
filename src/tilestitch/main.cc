#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "common/interruption.h"
#include "tilestitch/run.h"

int main(int argc, char** argv) {
  // Progress goes to standard output, which may be a pipe whose reader has
  // gone (`tilestitch -v out.nc | head -1`). Such writes then fail quietly
  // instead of killing the run with the output unclosed: the status reports
  // the join, not the terminal.
  std::signal(SIGPIPE, SIG_IGN);
  // Past a file-size limit (`ulimit -f`, a batch system's) a write should
  // fail and be reported like a full disk, not end the run without a word
  // and leave a partial output.
  std::signal(SIGXFSZ, SIG_IGN);
  // A hangup, Ctrl-C or a kill ends the run at its next safe point, with an
  // output it created removed, not half written.
  catch_interruptions();

  const run_end end = run_tilestitch(argc, argv);
  // After a failed close of the output the status must not be lost to a
  // crash in a library's clean-up at exit (run.h).
  if (end.skip_exit_cleanup) {
    std::fflush(nullptr);
    std::_Exit(end.status);
  }
  return end.status;
}
