/*
 * Gets each record as one raw heap block, which its triviality allows, and sets just the path.
 */
#include "ingest/file_desc.h"

#include <cstdlib>
#include <type_traits>

static_assert(std::is_trivial_v<file_desc>, "file_desc must stay a flat record");

file_desc_ptr allocate_file_desc(bool cleared) {
  void* p = cleared ? std::calloc(1, sizeof(file_desc)) : std::malloc(sizeof(file_desc));
  file_desc_ptr fd(static_cast<file_desc*>(p));
  if (fd) fd->path = "";
  return fd;
}
