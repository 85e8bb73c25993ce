#pragma once

#include <hdf5.h>
#include <netcdf.h>

#include <cstddef>
#include <memory>
#include <type_traits>
#include <vector>

#include "codec/chunk_codec.h"

static_assert(std::is_same_v<hsize_t, extent_t>, "extents in HDF5's own type");

/// An HDF5 id, closed with its own close call when it goes.
struct h5_id {
  hid_t id = -1;
  herr_t (*close)(hid_t) = nullptr;
  h5_id() = default;
  h5_id(hid_t i, herr_t (*c)(hid_t)) : id(i), close(c) {}
  h5_id(const h5_id&) = delete;
  h5_id& operator=(const h5_id&) = delete;
  h5_id(h5_id&& o) noexcept : id(o.id), close(o.close) { o.id = -1; }
  h5_id& operator=(h5_id&& o) noexcept;
  ~h5_id() { reset(); }
  /// Closes the id; the close call's result (0 when there was none).
  herr_t reset();
  bool valid() const { return id >= 0; }
};

/// Whether values of `type` are numbers the machine holds as HDF5 stores
/// them (characters and user types are not).
bool native_numeric(nc_type type);

/// A dataset whose chunks this program reads or writes itself: chunked,
/// its filters exactly shuffle then deflate, its elements numbers in the
/// machine's byte order.
struct deflated_dataset {
  h5_id dataset;
  std::size_t element_size = 0;
  int level = 0;                 // of its deflate filter
  std::vector<extent_t> extent;  // its lengths now
  std::vector<extent_t> chunk;   // its chunk's lengths
};

/// Opens the dataset `name` of `file`, stored as values of `type` with
/// `rank` dimensions, when it is stored that way; null otherwise.
std::unique_ptr<deflated_dataset> open_deflated(hid_t file, const char* name, nc_type type,
                                                int rank);
