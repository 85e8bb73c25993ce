#pragma once

#include <mpi.h>

#include <string>
#include <vector>

/// The processes of a parallel join and the agreements they reach.
struct processes {
  MPI_Comm comm;
  int rank = 0;
  int size = 1;
};

inline int max_of(const processes& p, int value) {
  MPI_Allreduce(MPI_IN_PLACE, &value, 1, MPI_INT, MPI_MAX, p.comm);
  return value;
}

inline int sum_of(const processes& p, int value) {
  MPI_Allreduce(MPI_IN_PLACE, &value, 1, MPI_INT, MPI_SUM, p.comm);
  return value;
}

inline int from_first(const processes& p, int value) {
  MPI_Bcast(&value, 1, MPI_INT, 0, p.comm);
  return value;
}

inline std::string text_from_first(const processes& p, std::string text) {
  int length = from_first(p, static_cast<int>(text.size()));
  text.resize(static_cast<std::size_t>(length));
  MPI_Bcast(text.data(), length, MPI_CHAR, 0, p.comm);
  return text;
}

/// The first process, in rank order, whose step ended the run (its
/// `status` is not -1), or -1; `end_status` takes that process's status.
inline int first_to_end(const processes& p, int status, int& end_status) {
  std::vector<int> all(static_cast<std::size_t>(p.size));
  MPI_Allgather(&status, 1, MPI_INT, all.data(), 1, MPI_INT, p.comm);
  for (int j = 0; j < p.size; ++j)
    if (all[j] != -1) {
      end_status = all[j];
      return j;
    }
  return -1;
}
