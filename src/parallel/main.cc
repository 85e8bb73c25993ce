#include <mpi.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/interruption.h"
#include "common/messages.h"
#include "parallel/parallel_join.h"
#include "parallel/rank_output.h"

int main(int argc, char** argv) {
  // As for tilestitch: a reader of the messages that has gone must not end
  // the run with the output unclosed.
  std::signal(SIGPIPE, SIG_IGN);
  // Past a file-size limit a write fails and is reported, as in tilestitch.
  std::signal(SIGXFSZ, SIG_IGN);
  // A hangup, Ctrl-C or a kill ends the run of every process at the next
  // step they take together, as in tilestitch. Open MPI's mpirun, told to
  // end the job by any of these, sends its processes SIGCONT, a second later
  // SIGTERM, and another second later SIGKILL (odls_base_sigkill_timeout):
  // under it SIGCONT is the first word of the end, and the run stops on it
  // too. (mpirun does not forward a user's Ctrl-Z, so no other SIGCONT
  // reaches its processes; a process started without it may be stopped and
  // continued.)
  catch_interruptions(std::getenv("OMPI_COMM_WORLD_SIZE") != nullptr);
  // The MPI-IO layer of Open MPI 4 (ompio) reports no error when the file
  // system is full: the join would end with status 0 and an output with
  // holes. ROMIO, which it carries too, reports it. A choice the user made
  // stands; other MPI libraries name their layers otherwise.
#if defined(OMPI_MAJOR_VERSION) && OMPI_MAJOR_VERSION == 4
  setenv("OMPI_MCA_io", "romio321", 0);
#endif
#if defined(OMPI_MAJOR_VERSION)
  // With every process on this node, shared memory is all the transport
  // needed: without a choice, Open MPI would first probe for cluster
  // networks (0.2 s of every start where there are none).
  const char* on_node = std::getenv("OMPI_COMM_WORLD_LOCAL_SIZE");
  const char* in_all = std::getenv("OMPI_COMM_WORLD_SIZE");
  if (on_node && in_all && std::strcmp(on_node, in_all) == 0) setenv("OMPI_MCA_pml", "ob1", 0);
#endif
  MPI_Init(&argc, &argv);

  // The messages of every process reach process 0, which prints them once.
  int captured = capture_output() ? 1 : 0;
  MPI_Allreduce(MPI_IN_PLACE, &captured, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
  run_end end{1};
  if (captured)
    end = run_parallel_join(argc, argv, MPI_COMM_WORLD);
  else
    std::fprintf(stderr, msg::messages_not_kept);
  print_from_first(MPI_COMM_WORLD);

  MPI_Finalize();
  // After a failed close of the output the status must not be lost to a
  // crash in a library's clean-up at exit (tilestitch/run.h).
  if (end.skip_exit_cleanup) {
    std::fflush(nullptr);
    std::_Exit(end.status);
  }
  return end.status;
}
