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

/// Why the last version-2 call failed, in the words of the library or, for a
/// failure of the system underneath (the interface reports those only as
/// NC_SYSERR), of the system. Call it right after the failure, before errno
/// can change.
inline const char* nc_reason() {
  return ncerr == NC_SYSERR && errno != 0 ? std::strerror(errno) : nc_strerror(ncerr);
}
