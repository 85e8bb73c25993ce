#pragma once

#include <filesystem>

/// A small tmpfs mounted at `path` (made if need be) for as long as the
/// object lives, where one can be mounted: a file system that fills up.
/// `mounted` says whether it could be, `error` why not.
struct tmpfs_mount {
  std::filesystem::path path;
  bool mounted = false;
  int error = 0;

  tmpfs_mount(const std::filesystem::path& where, const char* options);
  tmpfs_mount(const tmpfs_mount&) = delete;
  tmpfs_mount& operator=(const tmpfs_mount&) = delete;
  ~tmpfs_mount();
};
