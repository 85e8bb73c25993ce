#pragma once

#include <netcdf.h>

#include <cerrno>
#include <cstring>

// Owns one open netCDF id and closes it on every path. `close` lets the owner
// close early and learn the result, which matters for the output file.
struct nc_handle {
  int id = -1;

  nc_handle() = default;
  explicit nc_handle(int ncid) : id(ncid) {}
  nc_handle(const nc_handle&) = delete;
  nc_handle& operator=(const nc_handle&) = delete;
  ~nc_handle() { close(); }

  bool is_open() const { return id >= 0; }

  /// Closes the id if open; returns the result of ncclose (0 when nothing was open).
  int close() {
    if (id < 0) return 0;
    const int rc = ncclose(id);
    id = -1;
    return rc;
  }
};

/// Why the last version-2 call failed, in the words of the library or, for a
/// failure of the system underneath (the interface reports those only as
/// NC_SYSERR), of the system. Call it right after the failure, before errno
/// can change.
inline const char* nc_reason() {
  return ncerr == NC_SYSERR && errno != 0 ? std::strerror(errno) : nc_strerror(ncerr);
}
