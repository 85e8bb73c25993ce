#pragma once

#include <mpi.h>

#include "tilestitch/run.h"

/// One run of tilestitch-mpi on a command line, by every process of `comm`
/// together (each calls it with the same arguments): the same phases and
/// results as run_tilestitch, the output written through the parallel
/// library. Block 0 is read by every process, for the output's definition
/// and for what the walk learns from it, and joined by process 0; block b > 0
/// is read and joined by process b mod N. The processes write the records
/// of each round of N blocks together, each its own, so that the chunks of
/// a compressed output are compressed side by side. Messages are printed by
/// process 0 in the order the serial tool prints them; every process
/// returns the same status. Needs capture_output (rank_output.h) first.
run_end run_parallel_join(int argc, const char* const* argv, MPI_Comm comm);
