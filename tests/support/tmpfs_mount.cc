/*
 * Ties a tmpfs mount to an object's life: a failed mount is recorded, not thrown, and the
 * destructor detaches lazily, so files still open do not block it.
 */
#include "support/tmpfs_mount.h"

#include <sys/mount.h>

#include <cerrno>

tmpfs_mount::tmpfs_mount(const std::filesystem::path& where, const char* options) : path(where) {
  std::filesystem::create_directory(path);
  mounted = ::mount("tmpfs", path.c_str(), "tmpfs", 0, options) == 0;
  if (!mounted) error = errno;
}

bool tmpfs_mount::make_read_only() {
  if (!mounted) return false;
  if (::mount("tmpfs", path.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0) return true;
  error = errno;
  return false;
}

tmpfs_mount::~tmpfs_mount() {
  if (mounted) ::umount2(path.c_str(), MNT_DETACH);
}
