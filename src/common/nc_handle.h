#pragma once

#include <netcdf.h>

#include <cerrno>
#include <cstring>

// Owns one open netCDF id and closes it on every path. `close` lets the owner
// close early and learn the result, which matters for a file written to: the
// library writes what it buffered then.
//
// Both interfaces of the library close the same ids; the owner closes through
// the one its program uses. tilestitch reads and writes through the version-2
// interface, whose ncclose returns 0 or -1 and leaves the reason in ncerr
// (nc_reason below); tilesplit, samplegen and the tests use nc_close, which
// returns the library's status.
template <int (*closer)(int)>
struct nc_owner {
  int id = -1;

  nc_owner() = default;
  explicit nc_owner(int ncid) : id(ncid) {}
  nc_owner(const nc_owner&) = delete;
  nc_owner& operator=(const nc_owner&) = delete;
  ~nc_owner() { close(); }

  bool is_open() const { return id >= 0; }

  /// Closes the id if open; returns what the closer returned (0 when nothing
  /// was open, which is also NC_NOERR).
  int close() {
    if (id < 0) return 0;
    const int rc = closer(id);
    id = -1;
    return rc;
  }
};

/// An id tilestitch opened through the version-2 interface.
using nc_handle = nc_owner<ncclose>;

/// An id opened through the nc_* interface.
using nc_id = nc_owner<nc_close>;

/// Whether errno `e` says that the file system refused the file room or
/// writing: no space, a quota, a read-only file system, a file too large.
inline bool file_system_refusal(int e) {
  return e == ENOSPC || e == EDQUOT || e == EROFS || e == EFBIG;
}

/// Why a call of the library failed with `status`, in the words of the
/// library or, for a failure of the system underneath, of the system: the
/// version-2 interface reports those only as NC_SYSERR, and the HDF5 library
/// under a netCDF-4 file as its own error (NC_EHDFERR, or EACCES for any
/// failed create), though errno still tells what the file system refused.
/// Call it right after the failure, before errno can change.
inline const char* nc_status_reason(int status) {
  const int e = errno;
  if (status == NC_SYSERR && e != 0) return std::strerror(e);
  if ((status == NC_EHDFERR || status == EACCES) && file_system_refusal(e)) return std::strerror(e);
  return nc_strerror(status);
}

/// The same for the last failed call of the version-2 interface.
inline const char* nc_reason() {
  return nc_status_reason(ncerr);
}
