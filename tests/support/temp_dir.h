#pragma once

#include <filesystem>
#include <string>
#include <string_view>

/// A fresh directory under the system's temporary directory, removed with
/// everything in it when the object goes away.
struct temp_dir {
  std::filesystem::path path;

  temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  ~temp_dir();

  /// The path of `name` inside the directory, as a string.
  std::string file(std::string_view name) const;
};
