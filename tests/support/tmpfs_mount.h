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
  /// Mounts it again read-only, keeping what it holds; false (with `error`
  /// set) when that cannot be done.
  bool make_read_only();
  tmpfs_mount(const tmpfs_mount&) = delete;
  tmpfs_mount& operator=(const tmpfs_mount&) = delete;
  ~tmpfs_mount();
};
