#include "created_files.h"

#include <filesystem>
#include <system_error>

created_files::~created_files() {
  for (const std::string& path : paths_) {
    std::error_code ignored;  // a destructor cannot report; the run has failed already
    std::filesystem::remove(path, ignored);
  }
}
