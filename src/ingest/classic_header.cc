#include "ingest/classic_header.h"

#include <netcdf.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/messages.h"

namespace {

using u64 = std::uint64_t;

// Sequential big-endian reads that never pass the end of the file. The
// header is read in large pieces: skipping names and values costs nothing.
// A file already in memory is read in place.
struct header_reader {
  int fd;
  const unsigned char* image;  // the whole file, or null: read from fd
  u64 size;                    // of the file
  u64 position;
  int version;  // 1 classic, 2 64-bit offset, 5 64-bit data
  std::string& problem;
  std::vector<unsigned char> window = {};  // the file's bytes from window_start on
  u64 window_start = 0;

  bool fail(const std::string& why) {
    if (problem.empty()) problem = why;
    return false;
  }

  bool bytes(unsigned char* out, u64 n) {
    if (n > size - position) return fail(msg::header_ends_early);
    if (image != nullptr) {
      std::memcpy(out, image + position, n);
      position += n;
      return true;
    }
    if (position < window_start || position + n > window_start + window.size()) {
      // Refill from here: at least what is asked, usually far more.
      const u64 want = std::min<u64>(std::max<u64>(n, 65536), size - position);
      window.resize(want);
      u64 got = 0;
      while (got < want) {
        const ssize_t r =
            pread(fd, window.data() + got, want - got, static_cast<off_t>(position + got));
        if (r <= 0) return fail(msg::header_unreadable);
        got += static_cast<u64>(r);
      }
      window_start = position;
    }
    std::memcpy(out, window.data() + (position - window_start), n);
    position += n;
    return true;
  }

  bool skip(u64 n) {
    if (n > size - position) return fail(msg::header_ends_early);
    position += n;
    return true;
  }

  bool word(u64& out, int width) {
    unsigned char b[8];
    if (!bytes(b, static_cast<u64>(width))) return false;
    out = 0;
    for (int i = 0; i < width; ++i) out = out << 8 | b[i];
    return true;
  }

  // A count or length: 4 bytes, 8 in the 64-bit data format.
  bool count(u64& out) { return word(out, version == 5 ? 8 : 4); }
  // A file offset: 4 bytes in the classic format, 8 in the others.
  bool offset(u64& out) { return word(out, version == 1 ? 4 : 8); }

  // A list of `n` items each at least `least` bytes long must fit in the rest.
  bool plausible(u64 n, u64 least, const char* what) {
    if (n <= (size - position) / least) return true;
    return fail(msg::formatted(msg::header_claims, static_cast<unsigned long long>(n), what));
  }

  bool name() {
    u64 length = 0;
    if (!count(length)) return false;
    if (length > NC_MAX_NAME)
      return fail(msg::formatted(msg::header_name_too_long, static_cast<unsigned long long>(length),
                                 NC_MAX_NAME));
    return skip((length + 3) & ~u64{3});
  }
};

int type_width(u64 type, int version) {
  switch (type) {
    case NC_BYTE:
    case NC_CHAR:
      return 1;
    case NC_SHORT:
      return 2;
    case NC_INT:
    case NC_FLOAT:
      return 4;
    case NC_DOUBLE:
      return 8;
    default:
      break;
  }
  if (version != 5) return 0;
  switch (type) {
    case NC_UBYTE:
      return 1;
    case NC_USHORT:
      return 2;
    case NC_UINT:
      return 4;
    case NC_INT64:
    case NC_UINT64:
      return 8;
    default:
      return 0;
  }
}

// The tag and count that open every list; an absent list has both zero.
bool list_head(header_reader& r, u64 tag_wanted, u64& n, u64 least, const char* what) {
  u64 tag = 0;
  if (!r.word(tag, 4) || !r.count(n)) return false;
  if (tag == 0 && n == 0) return true;
  if (tag != tag_wanted) return r.fail(msg::header_out_of_order);
  return r.plausible(n, least, what);
}

bool attributes(header_reader& r) {
  u64 n = 0;
  if (!list_head(r, 0x0C, n, 12, msg::listed_attributes)) return false;
  for (u64 a = 0; a < n; ++a) {
    u64 type = 0, values = 0;
    if (!r.name() || !r.word(type, 4) || !r.count(values)) return false;
    const int width = type_width(type, r.version);
    if (width == 0)
      return r.fail(msg::formatted(msg::header_attribute_type_unknown,
                                   static_cast<unsigned long long>(type)));
    if (!r.plausible(values, static_cast<u64>(width), msg::listed_attribute_values)) return false;
    if (!r.skip((values * static_cast<u64>(width) + 3) & ~u64{3})) return false;
  }
  return true;
}

struct variable {
  bool record = false;
  u64 bytes = 0;  // one record, or the whole variable
  u64 begin = 0;
};

bool multiply(u64& total, u64 factor) {
  return !__builtin_mul_overflow(total, factor, &total);
}

bool add(u64& total, u64 term) {
  return !__builtin_add_overflow(total, term, &total);
}

bool classic_magic(const unsigned char* magic) {
  return magic[0] == 'C' && magic[1] == 'D' && magic[2] == 'F' &&
         (magic[3] == 1 || magic[3] == 2 || magic[3] == 5);
}

// Walks the header after its magic number; the verdict on a classic-family file.
header_verdict walk_header(header_reader& r) {
  u64 records = 0;
  if (!r.count(records)) return header_verdict::damaged;
  // A file still being written in streaming mode does not know its records.
  const bool records_known = records != (r.version == 5 ? ~u64{0} : u64{0xFFFFFFFF});

  u64 dim_count = 0;
  if (!list_head(r, 0x0A, dim_count, 8, msg::listed_dimensions)) return header_verdict::damaged;
  std::vector<u64> lengths;
  for (u64 d = 0; d < dim_count; ++d) {
    u64 length = 0;
    if (!r.name() || !r.count(length)) return header_verdict::damaged;
    lengths.push_back(length);
  }
  if (!attributes(r)) return header_verdict::damaged;

  u64 var_count = 0;
  if (!list_head(r, 0x0B, var_count, 24, msg::listed_variables)) return header_verdict::damaged;
  std::vector<variable> vars;
  bool overflow = false;
  for (u64 v = 0; v < var_count; ++v) {
    u64 rank = 0, type = 0, vsize = 0;
    variable var;
    var.bytes = 1;
    if (!r.name() || !r.count(rank) || !r.plausible(rank, 4, msg::listed_variable_dimensions))
      return header_verdict::damaged;
    for (u64 i = 0; i < rank; ++i) {
      u64 id = 0;
      if (!r.count(id)) return header_verdict::damaged;
      if (id >= lengths.size()) {
        r.fail(msg::formatted(msg::header_dimension_unknown, static_cast<unsigned long long>(id)));
        return header_verdict::damaged;
      }
      if (lengths[id] == 0)
        var.record = true;
      else
        overflow = overflow || !multiply(var.bytes, lengths[id]);
    }
    if (!attributes(r) || !r.word(type, 4) || !r.count(vsize) || !r.offset(var.begin))
      return header_verdict::damaged;
    const int width = type_width(type, r.version);
    if (width == 0) {
      r.fail(
          msg::formatted(msg::header_variable_type_unknown, static_cast<unsigned long long>(type)));
      return header_verdict::damaged;
    }
    overflow = overflow || !multiply(var.bytes, static_cast<u64>(width));
    vars.push_back(var);
  }
  if (overflow) {
    r.problem = msg::header_variables_too_large;
    return header_verdict::damaged;
  }

  // Where the data ends: a record holds every record variable, each padded to
  // four bytes unless it is the only one.
  u64 record_size = 0, record_vars = 0;
  for (const variable& var : vars) record_vars += var.record;
  for (const variable& var : vars)
    if (var.record && !add(record_size, record_vars == 1 ? var.bytes : (var.bytes + 3) & ~u64{3}))
      overflow = true;
  u64 end = 0;
  for (const variable& var : vars) {
    u64 last = var.begin;
    if (var.record) {
      if (!records_known || records == 0) continue;
      u64 before = records - 1;
      overflow = overflow || !multiply(before, record_size) || !add(last, before);
    }
    overflow = overflow || !add(last, var.bytes);
    if (last > end) end = last;
  }
  if (overflow || end > r.size) {
    r.problem = cut_off_problem(r.size, msg::placed_by_header,
                                overflow ? std::string(msg::beyond_any_size) : std::to_string(end));
    return header_verdict::damaged;
  }
  return header_verdict::sound;
}

}  // namespace

header_verdict check_classic_header(const char* path, long long size, std::string& problem) {
  problem.clear();
  struct fd_closer {
    int fd;
    ~fd_closer() {
      if (fd >= 0) close(fd);
    }
  } file{open(path, O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return header_verdict::other_format;
  unsigned char magic[4];
  if (pread(file.fd, magic, 4, 0) != 4 || !classic_magic(magic))
    return header_verdict::other_format;
  header_reader r{file.fd, nullptr, static_cast<u64>(size), 4, magic[3], problem};
  return walk_header(r);
}

header_verdict check_classic_image(const unsigned char* image, std::size_t size,
                                   std::string& problem, std::size_t& header_size) {
  problem.clear();
  header_size = 0;
  if (size < 4 || !classic_magic(image)) return header_verdict::other_format;
  header_reader r{-1, image, static_cast<u64>(size), 4, image[3], problem};
  const header_verdict verdict = walk_header(r);
  header_size = static_cast<std::size_t>(r.position);
  return verdict;
}

std::string cut_off_problem(unsigned long long size, const char* describer,
                            const std::string& end) {
  return msg::formatted(msg::cut_off, size, describer, end.c_str());
}
