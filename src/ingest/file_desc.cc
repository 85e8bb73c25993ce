/*
 * Allocates the flat record kept for one file and recognises the record coordinate.
 */
#include "ingest/file_desc.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>

// The record is used straight from malloc or calloc with no constructor run, so its type must
// permit that.
static_assert(std::is_trivial_v<file_desc>, "file_desc must stay a flat record");

file_desc_ptr allocate_file_desc(bool cleared) {
  void* p = cleared ? std::calloc(1, sizeof(file_desc)) : std::malloc(sizeof(file_desc));
  file_desc_ptr fd(static_cast<file_desc*>(p));
  if (fd) fd->path = "";
  return fd;
}

bool is_record_coordinate(const file_desc& fd, int v) {
  return fd.rec_dim != -1 && fd.var_rank[v] == 1 && fd.var_dims[v][0] == fd.rec_dim &&
         std::strcmp(fd.var_name[v], fd.dim_name[fd.rec_dim]) == 0;
}
