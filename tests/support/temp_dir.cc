#include "support/temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

temp_dir::temp_dir() {
  // mkdtemp rewrites the trailing X's in place, so it needs a writable buffer.
  std::string pattern =
      (std::filesystem::temp_directory_path() / "tilestitch-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  path = pattern;
}

temp_dir::~temp_dir() {
  // A destructor must not throw; a leftover directory is only untidy.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::string temp_dir::file(std::string_view name) const {
  return (path / name).string();
}
