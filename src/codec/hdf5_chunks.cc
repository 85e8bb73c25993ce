/*
 * Decides whether a dataset's chunks can be encoded and decoded by chunk_codec and, if so,
 * collects what that needs. open_deflated checks type and rank, then filters, chunk lengths,
 * stored type and extent, and gives null at the first mismatch. Each HDF5 handle sits in an h5_id,
 * so every early return closes what was opened.
 */
#include "codec/hdf5_chunks.h"

h5_id& h5_id::operator=(h5_id&& o) noexcept {
  if (this != &o) {
    reset();
    id = o.id;
    close = o.close;
    // Leaves the source empty, so its destructor does not close the id a second time.
    o.id = -1;
  }
  return *this;
}

herr_t h5_id::reset() {
  herr_t rc = 0;
  if (id >= 0 && close) rc = close(id);
  // Cleared even when the close fails, so a later reset cannot close the same id again.
  id = -1;
  return rc;
}

bool native_numeric(nc_type type) {
  switch (type) {
    case NC_BYTE:
    case NC_UBYTE:
    case NC_SHORT:
    case NC_USHORT:
    case NC_INT:
    case NC_UINT:
    case NC_INT64:
    case NC_UINT64:
    case NC_FLOAT:
    case NC_DOUBLE:
      return true;
    default:
      return false;
  }
}

std::unique_ptr<deflated_dataset> open_deflated(hid_t file, const char* name, nc_type type,
                                                int rank) {
  // The upper bound matches the fixed position arrays in walk_chunk_box.
  if (!native_numeric(type) || rank < 1 || static_cast<std::size_t>(rank) > MAX_CHUNK_RANK)
    return nullptr;
  auto d = std::make_unique<deflated_dataset>();
  d->dataset = h5_id(H5Dopen2(file, name, H5P_DEFAULT), H5Dclose);
  if (!d->dataset.valid()) return nullptr;
  const h5_id dcpl(H5Dget_create_plist(d->dataset.id), H5Pclose);
  if (!dcpl.valid() || H5Pget_layout(dcpl.id) != H5D_CHUNKED || H5Pget_nfilters(dcpl.id) != 2)
    return nullptr;
  unsigned flags = 0;
  std::size_t values = 8;
  unsigned cd[8] = {};
  char filter[64];
  // The shuffle keeps the element size it moves bytes by: it must be the type's.
  if (H5Pget_filter2(dcpl.id, 0, &flags, &values, cd, sizeof filter, filter, nullptr) !=
          H5Z_FILTER_SHUFFLE ||
      values < 1 || cd[0] != static_cast<unsigned>(nctypelen(type)))
    return nullptr;
  // The call above overwrote this with the shuffle's own value count; it must again give the room
  // in cd.
  values = 8;
  if (H5Pget_filter2(dcpl.id, 1, &flags, &values, cd, sizeof filter, filter, nullptr) !=
          H5Z_FILTER_DEFLATE ||
      values < 1)
    return nullptr;
  d->level = static_cast<int>(cd[0]);
  d->chunk.assign(static_cast<std::size_t>(rank), 0);
  if (H5Pget_chunk(dcpl.id, rank, d->chunk.data()) != rank) return nullptr;
  for (const extent_t length : d->chunk)
    if (length == 0) return nullptr;

  const h5_id stored(H5Dget_type(d->dataset.id), H5Tclose);
  d->element_size = static_cast<std::size_t>(nctypelen(type));
  const bool is_float = type == NC_FLOAT || type == NC_DOUBLE;
  // Byte order is not compared for one-byte elements, which have none.
  if (!stored.valid() || H5Tget_size(stored.id) != d->element_size ||
      H5Tget_class(stored.id) != (is_float ? H5T_FLOAT : H5T_INTEGER) ||
      (d->element_size > 1 && H5Tget_order(stored.id) != H5Tget_order(H5T_NATIVE_INT)))
    return nullptr;
  const h5_id space(H5Dget_space(d->dataset.id), H5Sclose);
  d->extent.assign(static_cast<std::size_t>(rank), 0);
  // The rank is checked first because the next call writes one length per dimension into extent,
  // which holds just rank of them.
  if (!space.valid() || H5Sget_simple_extent_ndims(space.id) != rank ||
      H5Sget_simple_extent_dims(space.id, d->extent.data(), nullptr) != rank)
    return nullptr;
  return d;
}
