#include "ingest/process_file.h"

#include <fcntl.h>
#include <netcdf.h>
#include <netcdf_mem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/exit_status.h"
#include "common/interruption.h"
#include "common/messages.h"
#include "common/nc_handle.h"
#include "common/shared_settings.h"
#include "ingest/attribute_values.h"
#include "ingest/classic_header.h"
#include "ingest/define_output.h"
#include "ingest/hdf5_superblock.h"
#include "ingest/input_chunks.h"
#include "ingest/output_shape.h"
#include "ingest/output_storage.h"
#include "join/join_state.h"
#include "memstats/memstats.h"
#include "transfer/coverage.h"
#include "transfer/process_vars.h"
#include "transfer/slot_table.h"

namespace {

// The library's read buffer for each input. Pieces are long sequential runs,
// so few read calls pay; a buffer that still fits the core's cache while the
// values are converted out of it beats a larger one.
constexpr std::size_t INPUT_CHUNK_BYTES = std::size_t{256} << 10;

bool fits_int(long long v) {
  return v >= INT_MIN && v <= INT_MAX;
}

// Copies a name the library returned into a record field, refusing names the
// field cannot hold.
bool store_name(const char* name, char (&field)[MAX_NC_NAME]) {
  const std::size_t len = std::strlen(name);
  if (len >= MAX_NC_NAME) return false;
  std::memcpy(field, name, len + 1);
  return true;
}

bool joinable_type(nc_type t) {
  return t >= NC_BYTE && t <= NC_UINT64;
}

set_size_attribute read_set_size(int ncid) {
  set_size_attribute a;
  a.read = read_integer_attribute(ncid, NC_GLOBAL, "NumFilesInSet", 1, &a.value);
  return a;
}

// Takes "NumFilesInSet" into `told` (-1 when absent); failed after an error
// message. Whether it is missing is judged by what the set's size is so far.
outcome judge_set_size(const set_size_attribute& a, const char* in_name, int files_in_set,
                       int& told) {
  const long long value = a.value;
  told = -1;
  switch (a.read) {
    case attr_read::ok:
      if (!fits_int(value)) break;
      told = static_cast<int>(value);
      return outcome::ok();
    case attr_read::absent:
      if (files_in_set == 1) {
        std::fprintf(stderr, msg::set_size_missing, in_name);
        return outcome::failed();
      }
      if (files_in_set == -1) std::fprintf(stderr, msg::set_size_missing_warning, in_name);
      return outcome::ok();
    case attr_read::wrong_shape:
      break;
  }
  std::fprintf(stderr, msg::set_size_not_int, in_name);
  return outcome::failed();
}

// An accepted tile's "NumFilesInSet" becomes the set's size; the last one
// read wins, as the groups follow it. In block 0, a value other than the
// first input's is worth a warning: the tiles may come from different runs,
// or the list may lack some.
void take_set_size(join_state& st, int told, const char* in_name, int block, int& files_in_set) {
  if (told == -1) return;
  files_in_set = told;
  int& first_set_size = st.reading.first_set_size;
  if (first_set_size == -1) {
    first_set_size = told;
  } else if (block == 0 && told != first_set_size) {
    std::fprintf(stderr, msg::set_size_disagrees, in_name, told, first_set_size);
    ++st.input_warnings;
  }
}

// Places this file's piece along dimension d from the coordinate variable's
// "domain_decomposition" (first and last index of the full domain, then of
// this part, in one numbering, which may begin at 0); failed after an error
// message when it is malformed, names no piece within the full domain, or
// decomposes the record dimension.
outcome read_decomposition(file_desc& fd, int v, int d, const char* in_name) {
  long long g[4];
  const attr_read got = read_integer_attribute(fd.ncid, v, "domain_decomposition", 4, g);
  if (got == attr_read::absent) {
    fd.dim_full_size[d] = fd.dim_size[d];
    fd.dim_start[d] = 1;
    fd.dim_end[d] = -1;
    return outcome::ok();
  }
  if (got == attr_read::wrong_shape) {
    std::fprintf(stderr, msg::decomposition_not_four, fd.var_name[v], in_name);
    return outcome::failed();
  }
  bool in_range = true;
  for (long long value : g) in_range = in_range && fits_int(value);
  // Within the int range the differences below cannot overflow 64 bits.
  const long long full = in_range ? g[1] + 1 - g[0] : 0;
  const long long start = in_range ? g[2] + 1 - g[0] : 0;
  const long long end = in_range ? g[3] + 1 - g[0] : 0;
  // What is wrong, first of all that the values name: an end below a start
  // would read as "not decomposed" (-1) or as a piece of no elements, and an
  // index outside the domain names elements that do not exist.
  char elements[64];
  std::snprintf(elements, sizeof elements, msg::decomposition_outside_domain, fd.dim_size[d]);
  const char* wrong = !in_range || !fits_int(full) || !fits_int(start) || !fits_int(end) ? elements
                      : full < 1                          ? msg::decomposition_full_before_first
                      : start < 1                         ? msg::decomposition_starts_before_full
                      : end < start                       ? msg::decomposition_ends_before_start
                      : end > full                        ? msg::decomposition_ends_past_full
                      : start - 1 + fd.dim_size[d] > full ? elements
                                                          : nullptr;
  if (wrong) {
    std::fprintf(stderr, msg::decomposition_wrong, fd.var_name[v], in_name, g[0], g[1], g[2], g[3],
                 wrong);
    return outcome::failed();
  }
  // Every tile's records are placed from the output's first record on, so a
  // piece of the records other than all of them would land on records that
  // are not its own.
  if (d == fd.rec_dim && (start != 1 || end != full || full != fd.dim_size[d])) {
    std::fprintf(stderr, msg::decomposition_splits_records, fd.var_name[v], in_name, g[0], g[1],
                 g[2], g[3]);
    return outcome::failed();
  }
  fd.dim_full_size[d] = full;
  fd.dim_start[d] = start;
  fd.dim_end[d] = end;
  return outcome::ok();
}

// The piece is placed from its first index with the tile's own length, so
// a last index that disagrees with that length does not change the output;
// but the writer of the tile meant something else, which is worth a warning.
void warn_piece_lengths(const file_desc& fd, const char* in_name, int& input_warnings) {
  for (int d = 0; d < fd.dim_count; ++d) {
    if (fd.dim_end[d] == -1 || fd.dim_end[d] - fd.dim_start[d] + 1 == fd.dim_size[d]) continue;
    std::fprintf(stderr, msg::piece_length_differs, in_name, fd.dim_name[d],
                 static_cast<long long>(fd.dim_end[d]) - fd.dim_start[d] + 1, fd.dim_size[d],
                 fd.dim_start[d], fd.dim_size[d]);
    ++input_warnings;
  }
}

// Groups and further unlimited dimensions exist only in netCDF-4 files; the
// joined file cannot hold them, and passing over them would lose their data
// without a word. Failed after an error message.
outcome classic_model_structure(int ncid, const char* in_name) {
  int groups = 0;
  if (nc_inq_grps(ncid, &groups, nullptr) == NC_NOERR && groups > 0) {
    std::fprintf(stderr, msg::groups_held, in_name, groups);
    return outcome::failed();
  }
  int unlimited = 0;
  if (nc_inq_unlimdims(ncid, &unlimited, nullptr) == NC_NOERR && unlimited > 1) {
    std::fprintf(stderr, msg::many_unlimited_dimensions, in_name, unlimited);
    return outcome::failed();
  }
  return outcome::ok();
}

// Reads the regular file `in_name` of `size` bytes whole into `tile_image`;
// false when it cannot be read, which the ordinary opening then tells.
bool read_whole(std::vector<unsigned char>& tile_image, const char* in_name, long long size) {
  if (size < 0 || static_cast<unsigned long long>(size) > INPUT_CHUNK_BYTES) return false;
  const int fd = open(in_name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  tile_image.resize(static_cast<std::size_t>(size));
  std::size_t got = 0;
  bool failed = false;
  while (got < tile_image.size()) {
    const ssize_t r = read(fd, tile_image.data() + got, tile_image.size() - got);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    failed = r < 0;
    break;
  }
  close(fd);
  // A file that shrank since its status was taken is read as it is now.
  tile_image.resize(got);
  return !failed;
}

// What is kept is bounded, headers and descriptions together: beyond this,
// tiles are described afresh.
constexpr std::size_t KNOWN_BYTES = std::size_t{16} << 20;

// The bytes a kept tile takes, near enough: its header, its name and the
// description's entries.
std::size_t known_size(const char* in_name, std::size_t header_size, const file_desc& fd) {
  std::size_t bytes = sizeof(known_tile) + header_size + std::strlen(in_name) + 64;
  for (int d = 0; d < fd.dim_count; ++d)
    bytes += sizeof(known_tile::dim) + std::strlen(fd.dim_name[d]);
  for (int v = 0; v < fd.var_count; ++v)
    bytes += sizeof(known_tile::var) + std::strlen(fd.var_name[v]) +
             sizeof(int) * static_cast<std::size_t>(fd.var_rank[v]);
  return bytes;
}

// The description of `in_name` when its header in tile_image is the one
// kept; null otherwise.
const known_tile* known_header(const reading_state& reading, const char* in_name) {
  const std::vector<unsigned char>& tile_image = reading.tile_image;
  const auto& known_tiles = reading.known_tiles;
  const auto it = known_tiles.find(in_name);
  if (it == known_tiles.end()) return nullptr;
  const known_tile& k = it->second;
  if (k.file_size != tile_image.size() || k.header.size() > tile_image.size() ||
      std::memcmp(k.header.data(), tile_image.data(), k.header.size()) != 0)
    return nullptr;
  return &k;
}

void remember_tile(reading_state& reading, const char* in_name, std::size_t header_size,
                   const set_size_attribute& set_size, const file_desc& fd) {
  const std::vector<unsigned char>& tile_image = reading.tile_image;
  const std::size_t bytes = known_size(in_name, header_size, fd);
  if (reading.known_bytes + bytes > KNOWN_BYTES) return;
  known_tile k;
  k.header.assign(tile_image.begin(), tile_image.begin() + static_cast<long>(header_size));
  k.file_size = tile_image.size();
  k.set_size = set_size;
  k.dim_count = fd.dim_count;
  k.var_count = fd.var_count;
  k.gatt_count = fd.gatt_count;
  k.rec_dim = fd.rec_dim;
  for (int d = 0; d < fd.dim_count; ++d)
    k.dims.push_back(
        {fd.dim_name[d], fd.dim_size[d], fd.dim_full_size[d], fd.dim_start[d], fd.dim_end[d]});
  for (int v = 0; v < fd.var_count; ++v)
    k.vars.push_back({fd.var_name[v], fd.var_type[v], fd.var_natts[v], fd.var_decomposed[v],
                      std::vector<int>(fd.var_dims[v], fd.var_dims[v] + fd.var_rank[v])});
  reading.known_bytes += bytes;
  reading.known_tiles.insert_or_assign(in_name, std::move(k));
}

// Fills the input record from a kept description: every field that
// describe_file fills.
void restore_description(const known_tile& k, file_desc& fd) {
  fd.dim_count = k.dim_count;
  fd.var_count = k.var_count;
  fd.gatt_count = k.gatt_count;
  fd.rec_dim = k.rec_dim;
  for (int d = 0; d < k.dim_count; ++d) {
    const known_tile::dim& kd = k.dims[static_cast<std::size_t>(d)];
    std::memcpy(fd.dim_name[d], kd.name.c_str(), kd.name.size() + 1);
    fd.dim_size[d] = kd.size;
    fd.dim_full_size[d] = kd.full_size;
    fd.dim_start[d] = kd.start;
    fd.dim_end[d] = kd.end;
  }
  for (int v = 0; v < k.var_count; ++v) {
    const known_tile::var& kv = k.vars[static_cast<std::size_t>(v)];
    std::memcpy(fd.var_name[v], kv.name.c_str(), kv.name.size() + 1);
    fd.var_type[v] = kv.type;
    fd.var_rank[v] = static_cast<int>(kv.dims.size());
    std::copy(kv.dims.begin(), kv.dims.end(), fd.var_dims[v]);
    fd.var_natts[v] = kv.natts;
    fd.var_decomposed[v] = kv.decomposed;
    fd.var_id[v] = v;
  }
}

// The version-2 interface gives a dimension's length as an int: a record
// count beyond that range (the streaming mark of a file never closed, all
// ones, among them) comes out wrapped, as -1 for the mark, and every size
// reckoned from it after that wraps too. The library's own count is 64 bits.
outcome record_count_fits(const file_desc& fd, const char* in_name) {
  std::size_t records = 0;
  if (nc_inq_dimlen(fd.ncid, fd.rec_dim, &records) != NC_NOERR) {
    std::fprintf(stderr, msg::dimension_unreadable, fd.rec_dim, in_name);
    return outcome::failed();
  }
  if (records <= static_cast<std::size_t>(INT_MAX)) return outcome::ok();
  std::fprintf(stderr, msg::too_many_records_claimed, in_name,
               static_cast<unsigned long long>(records), INT_MAX);
  return outcome::failed();
}

// Fills the input record from the file's metadata; failed after a message.
outcome describe_file(file_desc& fd, const char* in_name) {
  if (ncinquire(fd.ncid, &fd.dim_count, &fd.var_count, &fd.gatt_count, &fd.rec_dim) == -1) {
    std::fprintf(stderr, msg::file_metadata_unreadable, in_name);
    return outcome::failed();
  }
  if (classic_model_structure(fd.ncid, in_name).failed_any()) return outcome::failed();
  if (fd.dim_count > MAX_NC_DIMS || fd.var_count > MAX_NC_VARS) {
    std::fprintf(stderr, msg::too_many_dimensions_or_variables, in_name, fd.dim_count, fd.var_count,
                 MAX_NC_DIMS, MAX_NC_VARS);
    return outcome::failed();
  }
  char name[NC_MAX_NAME + 1];
  for (int d = 0; d < fd.dim_count; ++d) {
    if (ncdiminq(fd.ncid, d, name, &fd.dim_size[d]) == -1) {
      std::fprintf(stderr, msg::dimension_unreadable, d, in_name);
      return outcome::failed();
    }
    if (!store_name(name, fd.dim_name[d])) {
      std::fprintf(stderr, msg::dimension_name_too_long, d, in_name, MAX_NC_NAME - 1);
      return outcome::failed();
    }
    fd.dim_full_size[d] = fd.dim_size[d];
    fd.dim_start[d] = 1;
    fd.dim_end[d] = -1;
  }
  if (fd.rec_dim != -1 && record_count_fits(fd, in_name).failed_any()) return outcome::failed();

  for (int v = 0; v < fd.var_count; ++v) {
    int rank = 0;
    if (ncvarinq(fd.ncid, v, name, &fd.var_type[v], &rank, nullptr, &fd.var_natts[v]) == -1) {
      std::fprintf(stderr, msg::variable_unreadable, v, in_name);
      return outcome::failed();
    }
    if (!store_name(name, fd.var_name[v]) || rank > MAX_VAR_DIMS) {
      std::fprintf(stderr, msg::variable_name_too_long, v, in_name, MAX_NC_NAME - 1, MAX_VAR_DIMS);
      return outcome::failed();
    }
    fd.var_rank[v] = rank;
    fd.var_id[v] = v;
    if (ncvarinq(fd.ncid, v, nullptr, nullptr, nullptr, fd.var_dims[v], nullptr) == -1) {
      std::fprintf(stderr, msg::variable_unreadable, v, in_name);
      return outcome::failed();
    }
    if (!joinable_type(fd.var_type[v])) {
      std::fprintf(stderr, msg::variable_type_unjoinable, fd.var_name[v], in_name,
                   fd.var_type[v] == NC_STRING ? msg::string_type : msg::user_defined_type);
      return outcome::failed();
    }
    const int d = ncdimid(fd.ncid, fd.var_name[v]);
    if (d != -1 && read_decomposition(fd, v, d, in_name).failed_any()) return outcome::failed();
  }

  for (int v = 0; v < fd.var_count; ++v) {
    fd.var_decomposed[v] = 0;
    for (int i = 0; i < fd.var_rank[v]; ++i) {
      if (fd.dim_end[fd.var_dims[v][i]] != -1) {
        fd.var_decomposed[v] = 1;
        break;
      }
    }
  }
  return outcome::ok();
}

// The file has been read and found consistent: from now on it counts. The
// output record takes the structure of the first accepted file, which
// defines the output (or, with -a, agrees with it); every later file agrees
// with it in every shape that the flush points use.
void accept_file(output_shape& join_shape, const file_desc& fd, file_desc* out,
                 std::uint8_t use_missing) {
  if (join_shape.described || out == nullptr) return;
  join_shape.described = true;
  out->var_count = fd.var_count;
  out->rec_dim = fd.rec_dim;
  for (int v = 0; v < fd.var_count; ++v) {
    out->var_type[v] = fd.var_type[v];
    out->var_rank[v] = fd.var_rank[v];
    std::memcpy(out->var_dims[v], fd.var_dims[v], sizeof(int) * fd.var_rank[v]);
    out->var_decomposed[v] = fd.var_decomposed[v];
    out->var_has_missing[v] = 0;
    std::memcpy(out->var_name[v], fd.var_name[v], sizeof fd.var_name[v]);
  }
  std::memcpy(out->dim_full_size, fd.dim_full_size, sizeof(long) * fd.dim_count);
  // Appending defines nothing, so -m takes the values the output itself says
  // are missing, for the records it gains.
  if (!join_shape.existing || !use_missing) return;
  for (int v = 0; v < fd.var_count; ++v)
    if (fd.var_decomposed[v] &&
        capture_hole_value(out->ncid, v, fd.var_type[v], fd.var_name[v], out->var_missing[v]))
      out->var_has_missing[v] = 1;
}

// A value of a record coordinate, for a message.
std::string value_text(const unsigned char* value, nc_type type) {
  if (type == NC_CHAR) return std::string("'") + static_cast<char>(*value) + "'";
  unsigned char cell[8];
  double d = 0;
  if (convert_value(value, type, NC_DOUBLE, cell)) std::memcpy(&d, cell, sizeof d);
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", d);
  return text;
}

// Whether two values of a record coordinate are the same record: bit for
// bit, or both NaN (whatever their bits).
template <typename T>
bool both_nan(const unsigned char* a, const unsigned char* b) {
  T x, y;
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  return std::isnan(x) && std::isnan(y);
}

bool same_record_value(const unsigned char* a, const unsigned char* b, nc_type type) {
  if (std::memcmp(a, b, static_cast<std::size_t>(nctypelen(type))) == 0) return true;
  return type == NC_FLOAT    ? both_nan<float>(a, b)
         : type == NC_DOUBLE ? both_nan<double>(a, b)
                             : false;
}

// The first of `count` records at which the values `a` and `b` differ, or -1.
long first_difference(const unsigned char* a, const unsigned char* b, long count, nc_type type) {
  const long width = nctypelen(type);
  for (long r = 0; r < count; ++r)
    if (!same_record_value(a + r * width, b + r * width, type)) return r;
  return -1;
}

// The id of the record coordinate of `fd` (the variable named after the
// record dimension, with that dimension alone), or -1.
int record_coordinate(const file_desc& fd) {
  for (int v = 0; v < fd.var_count; ++v)
    if (is_record_coordinate(fd, v)) return v;
  return -1;
}

// Compares records `first` to `first` + `count` - 1 of the tile's record
// coordinate with the reference's, taking them as the reference when the
// reference is still to be taken. Failed after an error line: they cannot be
// read, or they differ. A tile with a record coordinate of
// another type is the shape check's to refuse.
outcome record_coordinate_agrees(const file_desc& fd, const char* in_name, long long first,
                                 long long count, record_reference& ref) {
  const int v = record_coordinate(fd);
  if (ref.taken && (ref.type == NC_NAT || v == -1 || fd.var_type[v] != ref.type))
    return outcome::ok();
  if (v == -1 || count <= 0) {
    ref = {true, in_name, NC_NAT, {}};
    return outcome::ok();
  }
  const nc_type type = fd.var_type[v];
  const long width = nctypelen(type);
  // Block 0 holds every record's value: a header may claim billions.
  std::vector<unsigned char> values;
  try {
    values.resize(static_cast<std::size_t>(width * count));
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, msg::no_memory);
    return outcome::failed();
  }
  long start = static_cast<long>(first);
  long n = static_cast<long>(count);
  if (ncvarget(fd.ncid, fd.var_id[v], &start, &n, values.data()) == -1) {
    std::fprintf(stderr, msg::values_unreadable, fd.var_name[v], in_name, nc_reason());
    return outcome::failed();
  }
  if (!ref.taken) {
    ref = {true, in_name, type, std::move(values)};
    return outcome::ok();
  }
  // The reference holds every record from block 0 on.
  const long r = first_difference(values.data(), ref.values.data() + first * width, n, type);
  if (r == -1) return outcome::ok();
  std::fprintf(stderr, msg::record_differs, first + r, fd.var_name[v],
               value_text(values.data() + r * width, type).c_str(), in_name,
               value_text(ref.values.data() + (first + r) * width, type).c_str(), ref.tile.c_str());
  return outcome::failed();
}

// Checks the header of the tile file `in_name` of `size` bytes where it lies
// in the file: a classic one, or else a netCDF-4 one's superblock, which the
// library would only call "an HDF error" when the tile is cut off.
header_verdict check_tile_file(const char* in_name, long long size, std::string& problem) {
  const header_verdict verdict = check_classic_header(in_name, size, problem);
  if (verdict != header_verdict::other_format) return verdict;
  return check_hdf5_file(in_name, static_cast<unsigned long long>(size), problem);
}

// Opens an input of `size` bytes read-only into `id`; the library's status. Pieces are read in long
// sequential runs, so the library's buffer is made larger than its default,
// for far fewer read calls, but no larger than the file: small tiles would
// only pay for clearing it.
int open_input(const char* in_name, long long size, int& id) {
  std::size_t chunk_size_hint =
      std::clamp<std::size_t>(static_cast<std::size_t>(size), 8192, INPUT_CHUNK_BYTES);
  return nc__open(in_name, NC_NOWRITE, &chunk_size_hint, &id);
}

// In a netCDF-4 tile, a variable whose chunks each hold at most one record
// is read chunk by chunk, each chunk once: the library's chunk cache would
// only obtain a fresh buffer for each of them, which the kernel clears page
// by page, and copy it on. Without the cache the chunks are read straight
// into the piece. Chunks of several records stay cached, or they would be
// read (and decompressed) again for every record.
void read_single_chunks_uncached(int ncid, const file_desc& fd) {
  if (!is_netcdf4_file(ncid)) return;
  for (int v = 0; v < fd.var_count; ++v) {
    const input_chunk c = inquire_chunk(ncid, fd, v);
    // Only a tuning: a refusal leaves the cache as it was. Not for a
    // variable the library would reopen wrongly for it.
    if (c.chunked && !c.spans_records && !named_like_a_dimension(fd, v))
      nc_set_var_chunk_cache(ncid, fd.var_id[v], 0, 0, 0.75f);
  }
}

void count_reading(join_state& st, std::uint64_t cost) {
  std::uint64_t& counted = st.reading.counted_reading;
  if (cost <= counted) return;
  st.mem.estimated_maxrss += cost - counted;
  counted = cost;
}

// Lends the spare input record to one call, or a fresh one, and keeps it
// afterwards. Its contents are written before they are read.
struct input_record {
  explicit input_record(reading_state& r)
      : reading(r),
        fd(r.spare_input_record ? std::move(r.spare_input_record) : allocate_file_desc(false)) {}
  input_record(const input_record&) = delete;
  input_record& operator=(const input_record&) = delete;
  ~input_record() { reading.spare_input_record = std::move(fd); }
  reading_state& reading;
  file_desc_ptr fd;
};

// The tile could not be read, or the output not defined: after its message.
outcome refused_tile(join_state& st, const char* in_name) {
  st.reading.refused.insert(in_name);
  return outcome::failed();
}

outcome read_tile(join_state& st, set_facts& facts, const join_position& at, const char* in_name,
                  bool transfer_records) {
  const run_settings& s = st.settings;
  reading_state& reading = st.reading;
  const int block = at.block;
  if (s.print_mem_usage) sample_rss();
  input_record lent(reading);
  file_desc_ptr& fd = lent.fd;
  if (!fd) {
    std::fprintf(stderr, msg::no_memory);
    return refused_tile(st, in_name);
  }
  // Only regular files: opening a pipe or a device would block or read
  // without end. And the library trusts the header it reads: a damaged one
  // must not reach it.
  struct stat sb;
  const int stat_error = stat(in_name, &sb) == 0 ? 0 : errno;
  const bool regular = stat_error == 0 && S_ISREG(sb.st_mode);
  std::vector<unsigned char>& tile_image = reading.tile_image;
  std::string problem;
  header_verdict verdict = header_verdict::other_format;
  bool checked = false;
  int id = -1;
  bool in_memory = false;
  std::size_t header_size = 0;
  const known_tile* known = nullptr;
  if (regular && read_whole(tile_image, in_name, sb.st_size)) {
    known = known_header(reading, in_name);
    verdict = known
                  ? header_verdict::sound
                  : check_classic_image(tile_image.data(), tile_image.size(), problem, header_size);
    checked = true;
    in_memory =
        verdict == header_verdict::sound &&
        nc_open_mem(in_name, NC_NOWRITE, tile_image.size(), tile_image.data(), &id) == NC_NOERR;
  }
  if (regular && !checked) {
    verdict = check_tile_file(in_name, sb.st_size, problem);
  } else if (regular && verdict == header_verdict::other_format) {
    // A netCDF-4 tile cut off would only be "an HDF error" to the library.
    verdict = check_hdf5_image(tile_image.data(), tile_image.size(), tile_image.size(), problem);
  }
  if (verdict == header_verdict::damaged) {
    std::fprintf(stderr, msg::input_damaged, in_name, problem.c_str());
    return refused_tile(st, in_name);
  }
  const int opened = regular && !in_memory ? open_input(in_name, sb.st_size, id) : NC_NOERR;
  nc_handle file(regular && opened == NC_NOERR ? id : -1);
  if (!file.is_open()) {
    const char* reason = stat_error != 0 ? std::strerror(stat_error)
                         : !regular      ? msg::not_regular_file
                                         : nc_strerror(opened);
    std::fprintf(stderr, msg::input_not_opened, in_name, reason);
    return refused_tile(st, in_name);
  }
  fd->ncid = file.id;
  fd->path = in_name;
  file_desc* const out = s.mem_dry_run ? nullptr : st.sink.out.record.get();

  int told = -1;
  if (in_memory && known) {
    if (judge_set_size(known->set_size, in_name, facts.files_in_set, told).failed_any())
      return refused_tile(st, in_name);
    restore_description(*known, *fd);
  } else {
    const set_size_attribute set_size = read_set_size(file.id);
    if (judge_set_size(set_size, in_name, facts.files_in_set, told).failed_any())
      return refused_tile(st, in_name);
    if (describe_file(*fd, in_name).failed_any()) return refused_tile(st, in_name);
    // Only a later block reads the tile again (the first file comes before
    // the number of blocks is known).
    if (in_memory && (block + 1 < facts.block_count || !st.shape.known))
      remember_tile(reading, in_name, header_size, set_size, *fd);
  }
  // The first file accepted gives the output its shape (defining it, unless
  // it already exists); every other must agree with that shape.
  const bool defining = !st.shape.known;
  if (!defining && tile_matches_output(st.shape, *fd, in_name).failed_any())
    return refused_tile(st, in_name);
  // The records: their count settled by the first tile, and every tile's
  // record coordinate that of the first one accepted. Block 0 compares
  // every record, so that a tile of other times is refused before any of
  // its records is written; later blocks compare their own, for a tile
  // that block 0 did not see.
  const auto records_agree = [&] {
    if (settle_record_count(facts, *fd, s.verbosity, in_name).failed_any()) return false;
    const long long first = static_cast<long long>(block) * facts.blocking_factor;
    const long long end =
        block == 0 ? facts.record_count
                   : std::min<long long>(facts.record_count, first + facts.blocking_factor);
    return !record_coordinate_agrees(*fd, in_name, first, end - first, reading.reference)
                .failed_any();
  };
  // A tile that fits the output's shape but holds other records is refused
  // before it can describe anything of the output.
  if (!defining && !records_agree()) return refused_tile(st, in_name);
  if (st.shape.existing) note_decomposition(st.shape, *fd);
  // The estimating run defines no output, but refuses what its definition would.
  if (s.mem_dry_run && defining && facts.append_mode == 0 &&
      output_can_define(*fd, s.storage.classic_types).failed_any())
    return outcome::end(STATUS_FAILURE);
  if (defining) take_output_shape(st.shape, *fd);
  // Storing the output costs the same in every block; the estimate counts it once.
  const int chunk_threads = handles_chunks_directly ? s.threads : 0;
  if (s.mem_dry_run && defining)
    st.mem.estimated_maxrss +=
        storage_memory(*fd, s.storage, s.storage.netcdf4 && !s.append_mode ? chunk_threads : 0);
  accept_file(st.shape, *fd, out, s.use_missing);
  outcome result;
  if (out && facts.append_mode == 0) {
    const outcome defined = st.sink.define(st, *fd);
    if (defined.ends_run()) {
      // What the output cannot hold, no other tile of the set can give it.
      st.shape = output_shape{};
      return defined;
    }
    // The definition stands but its header did not reach the file: the
    // output is incomplete, as after a failed write.
    result += defined;
  }
  if (defining && !records_agree()) return refused_tile(st, in_name);
  // Only a tile that counts may say how large the set is.
  take_set_size(st, told, in_name, block, facts.files_in_set);
  if (block == 0) warn_piece_lengths(*fd, in_name, st.input_warnings);
  coverage_begin_file(st.coverage, in_name);
  if (s.mem_dry_run) count_reading(st, reading_memory(file.id, *fd, chunk_threads));
  reading.input_accepted = true;
  ensure_slot_table(st, facts.blocking_factor);
  if (!transfer_records) return result;
  read_single_chunks_uncached(file.id, *fd);

  // The record count and k are settled; the bound uses them.
  std::uint8_t append_flag = facts.append_mode;
  join_position step = at;
  step.record = block * facts.blocking_factor;
  block_reads reads;
  if (const outcome begun = begin_reading(st, *fd, step.record, facts.blocking_factor, reads);
      begun.ends_run())
    return begun;
  do {
    const std::uint64_t allocated_before = st.mem.mem_allocated;
    result += process_vars(st, *fd, facts, step, append_flag, reads);
    append_flag = 1;
    if (s.verbosity != 0 && s.print_mem_usage && st.mem.mem_allocated != allocated_before)
      std::printf(msg::record_memory_note, step.record, in_name,
                  static_cast<unsigned long>((st.mem.mem_allocated - allocated_before) / 1024));
    ++step.record;
    // After a signal the walk ends at its next safe point: the rest of the
    // block's records would only be read to be thrown away.
  } while (step.record < facts.record_count &&
           step.record < (block + 1LL) * facts.blocking_factor && interruption() == 0);
  return result;
}

}  // namespace

outcome process_file(join_state& st, set_facts& facts, const join_position& at, const char* in_name,
                     bool transfer_records) {
  st.reading.input_accepted = false;
  // What refused a tile in one block refuses it in every block: it was told
  // of once, and is not read again.
  if (st.reading.refused.count(in_name) != 0) return outcome::failed();
  return read_tile(st, facts, at, in_name, transfer_records);
}

appended_records appended_records_agree(const output_shape& shape, const char* in_name,
                                        int out_ncid, int& files_in_set) {
  // A tile that cannot be read is left to its reading, which reports it; but
  // the walk goes on past it, as the join's will.
  struct stat st;
  std::string problem;
  if (stat(in_name, &st) != 0 || !S_ISREG(st.st_mode)) return appended_records::unreadable;
  if (check_tile_file(in_name, st.st_size, problem) == header_verdict::damaged)
    return appended_records::unreadable;
  int id = -1;
  if (open_input(in_name, st.st_size, id) != NC_NOERR) return appended_records::unreadable;
  const nc_handle file(id);
  long long told = 0;
  const attr_read set_size = read_integer_attribute(id, NC_GLOBAL, "NumFilesInSet", 1, &told);
  // The reading refuses a tile whose set size is malformed, as it does one it cannot read.
  if (set_size == attr_read::wrong_shape || (set_size == attr_read::ok && !fits_int(told)))
    return appended_records::unreadable;
  if (set_size == attr_read::ok && told > 0) files_in_set = static_cast<int>(told);
  int dims = 0, vars = 0, atts = 0, rec_dim = -1;
  if (ncinquire(id, &dims, &vars, &atts, &rec_dim) == -1) return appended_records::unreadable;
  if (rec_dim == -1) return appended_records::agree;
  char name[NC_MAX_NAME + 1];
  long records = 0;
  if (ncdiminq(id, rec_dim, name, &records) == -1) return appended_records::unreadable;
  const int v = ncvarid(id, name);
  const int out_v = ncvarid(out_ncid, name);
  nc_type type, out_type;
  int rank = 0, out_rank = 0;
  int dim_ids[MAX_VAR_DIMS];
  if (v == -1 || out_v == -1 || ncvarinq(id, v, nullptr, &type, &rank, nullptr, nullptr) == -1 ||
      rank != 1 || ncvarinq(id, v, nullptr, nullptr, nullptr, dim_ids, nullptr) == -1 ||
      dim_ids[0] != rec_dim ||
      ncvarinq(out_ncid, out_v, nullptr, &out_type, &out_rank, nullptr, nullptr) == -1 ||
      out_type != type || out_rank != 1)
    return appended_records::agree;  // the shape check names what differs
  const long common = std::min(records, shape.existing_records);
  if (common <= 0) return appended_records::agree;
  const int width = nctypelen(type);
  std::vector<unsigned char> tile(static_cast<std::size_t>(width) * common);
  std::vector<unsigned char> output(tile.size());
  long start = 0;
  long count = common;
  if (ncvarget(id, v, &start, &count, tile.data()) == -1 ||
      ncvarget(out_ncid, out_v, &start, &count, output.data()) == -1) {
    std::fprintf(stderr, msg::values_unreadable, name, in_name, nc_reason());
    return appended_records::differ;
  }
  const long r = first_difference(tile.data(), output.data(), common, type);
  if (r == -1) return appended_records::agree;
  std::fprintf(stderr, msg::record_differs_from_output, r, name,
               value_text(tile.data() + r * width, type).c_str(), in_name,
               value_text(output.data() + r * width, type).c_str());
  return appended_records::differ;
}
