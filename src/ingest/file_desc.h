#pragma once

#include <netcdf.h>

#include <cstdint>

#include "ingest/heap.h"

// The record's capacities are the version-2 interface's own limits, which
// netcdf.h names; the record layout depends on exactly these values.
static_assert(MAX_NC_VARS == 8192, "variable capacity of file_desc");
static_assert(MAX_NC_DIMS == 1024, "dimension capacity of file_desc");
static_assert(MAX_NC_NAME == 256, "name capacity of file_desc, terminator included");
static_assert(MAX_VAR_DIMS == 1024, "dimensions per variable in file_desc");

/// Everything the tool knows of one open netCDF file: counts, per-variable and
/// per-dimension metadata, where this file's piece lies in the full domain, and
/// the captured missing values. Flat and of fixed capacity, so one allocation
/// holds it. Entries beyond `var_count` and `dim_count` are never read.
struct file_desc {
  int ncid;
  const char* path;  // the file's name, for messages; not owned
  int dim_count;
  int var_count;
  int gatt_count;
  int rec_dim;  // -1 when the file has no unlimited dimension
  char var_name[MAX_NC_VARS][MAX_NC_NAME];
  nc_type var_type[MAX_NC_VARS];
  int var_rank[MAX_NC_VARS];
  int var_dims[MAX_NC_VARS][MAX_VAR_DIMS];  // slowest varying first
  int var_natts[MAX_NC_VARS];
  std::uint8_t var_decomposed[MAX_NC_VARS];
  // The library's id of variable v in this file: v, unless the file lists its
  // variables in another order than the output (tile_matches_output); -1 for
  // an output variable the file lacks.
  int var_id[MAX_NC_VARS];
  char dim_name[MAX_NC_DIMS][MAX_NC_NAME];
  long dim_size[MAX_NC_DIMS];       // for the record dimension: records in this file
  long dim_full_size[MAX_NC_DIMS];  // length in the full domain
  long dim_start[MAX_NC_DIMS];      // first element of this file's part, from 1
  long dim_end[MAX_NC_DIMS];        // last element of this file's part, from 1; -1: not decomposed
  std::uint8_t var_has_missing[MAX_NC_VARS];
  alignas(8) unsigned char var_missing[MAX_NC_VARS][8];  // one value of the attribute's own type
};

using file_desc_ptr = heap_ptr<file_desc>;

/// Obtains one record from the heap; null when the allocation fails. An input
/// record is not cleared (its entries are written before they are read); the
/// output record is, so that no field is ever read before some file set it.
file_desc_ptr allocate_file_desc(bool cleared);

/// Whether variable v is the record coordinate: named like the record
/// dimension and along it alone. A time(time, x) is a field like any other.
bool is_record_coordinate(const file_desc& fd, int v);
