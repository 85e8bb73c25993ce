/*
 * Builds random sets of small netCDF tile files for testing a join, from a stream of bytes that
 * comes either from a seed or from a caller's buffer. A schema is drawn first, each tile is cut
 * from its prototype, some tiles are changed, and values are then computed from each element's
 * place in the full domain, so overlapping tiles agree. Draws share one byte source, so the order
 * and number of draws are part of the result: an added, removed or moved draw gives later choices
 * other bytes. The finished set is written to disk, turned into command arguments or described as
 * text without further draws. Values must be filled in after a tile's shape and types are settled,
 * and the changes made later than that touch only attributes and the order of variables.
 */
#include "support/random_set.h"

#include <algorithm>
#include <limits>
#include <map>
#include <numeric>
#include <sstream>

namespace {

// Steps `state` by a fixed odd constant and returns a scrambled copy of it. The scrambled value is
// not fed back, so the sequence depends on the starting state alone.
std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

}  // namespace

// Multiplying by an odd number is one-to-one in 64 bits, so different seeds start from different
// states. Seed 0 starts from state 1.
byte_source seeded_source(std::uint64_t seed) {
  byte_source src;
  src.state = seed * 0x2545f4914f6cdd1dull + 1;
  return src;
}

// Keeps the pointer and copies nothing: `data` must outlive every draw from the returned source.
byte_source bytes_source(const std::uint8_t* data, std::size_t size) {
  byte_source src;
  src.data = data;
  src.size = size;
  src.from_bytes = true;
  return src;
}

// A byte source that has run out yields zeros without end, so a short input still makes a complete
// set. A seeded source takes eight bytes from each generated word, lowest first.
std::uint8_t next_byte(byte_source& src) {
  std::uint8_t b = 0;
  if (src.from_bytes) {
    if (src.at < src.size) b = src.data[src.at++];
  } else {
    if (src.left == 0) {
      src.word = splitmix(src.state);
      src.left = 8;
    }
    b = static_cast<std::uint8_t>(src.word);
    src.word >>= 8;
    --src.left;
  }
  // Zeros given after the end of the input are logged too, so the log holds each byte that was
  // drawn, and passing it to bytes_source repeats the same draws.
  if (src.log != nullptr) src.log->push_back(b);
  return b;
}

// Returns 0 to n - 1; `n` must be positive, since it is the divisor. One byte is used up to n =
// 256 and two above that, so the size of the range decides how far the source advances. With n =
// 5, byte 13 gives 3. Two bytes reach 65535 at most, so larger ranges are not fully covered.
long draw_below(byte_source& src, long n) {
  std::uint32_t v = next_byte(src);
  if (n > 256) v |= static_cast<std::uint32_t>(next_byte(src)) << 8;
  return static_cast<long>(v % static_cast<std::uint32_t>(n));
}

// Both ends are included, so `hi` must not be below `lo`. An exhausted source gives `lo`.
long draw_between(byte_source& src, long lo, long hi) {
  return lo + draw_below(src, hi - lo + 1);
}

// The high bytes mean yes: 25 percent is 64 of the 256 values, so bytes from 192 up. An exhausted
// source gives byte 0 and therefore no for each percentage below 100, which lets a short input
// fade into a plain set. A byte is used even at 0 percent.
bool draw_chance(byte_source& src, int percent) {
  return next_byte(src) >= 256 - percent * 256 / 100;
}

// Returns the position of the first match, or -1. Callers that cast the result straight to an
// index rely on the name being present.
int dim_index(const fx_file& f, const std::string& name) {
  for (std::size_t d = 0; d < f.dims.size(); ++d)
    if (f.dims[d].name == name) return static_cast<int>(d);
  return -1;
}

int var_index(const fx_file& f, const std::string& name) {
  for (std::size_t v = 0; v < f.vars.size(); ++v)
    if (f.vars[v].name == name) return static_cast<int>(v);
  return -1;
}

namespace {

// The order of both lists is part of what a byte means: pick maps a drawn number to a position, so
// a reordered or longer list makes other sets from the same seed.
const std::vector<nc_type> all_types = {NC_BYTE, NC_CHAR, NC_SHORT, NC_INT, NC_FLOAT, NC_DOUBLE};
const std::vector<nc_type> numeric_types = {NC_BYTE, NC_SHORT, NC_INT, NC_FLOAT, NC_DOUBLE};

// `from` must not be empty. The result refers into `from`, so when a temporary vector is passed
// the element has to be copied within the same expression, as the callers do.
template <typename T>
const T& pick(byte_source& src, const std::vector<T>& from) {
  return from[static_cast<std::size_t>(draw_below(src, static_cast<long>(from.size())))];
}

// Swaps from the back, drawing one partner for each position but the first. An exhausted source
// does not keep the order: each partner is then element 0, and a, b, c becomes b, c, a.
template <typename T>
void shuffle(byte_source& src, std::vector<T>& v) {
  for (std::size_t j = v.size(); j > 1; --j)
    std::swap(v[j - 1], v[static_cast<std::size_t>(draw_below(src, static_cast<long>(j)))]);
}

// A fixed dimension of the base schema and how the grid cuts it.
struct split_dim {
  // Also the name of the coordinate variable, if the dimension has one; grid_tile finds the
  // variable to put the attribute on through it.
  std::string name;
  long len = 1;
  bool decomposed = false;
  long first_index = 1;                       // g0 of "domain_decomposition"
  // Starts count from 0 within the full dimension; `first_index` is added only when the attribute
  // is written. An undecomposed dimension has a single piece covering all of it.
  std::vector<std::pair<long, long>> pieces;  // start and count of each piece
  std::size_t att_position = 0;               // where the coordinate variable holds the attribute
};

struct schema {
  std::vector<split_dim> dims;
  int records = -1;  // -1: no record dimension
  nc_type decomposition_type = NC_INT;
  std::uint64_t value_seed = 0;
  fx_file proto;  // the fixed dimensions at full length, no "domain_decomposition" yet
  int tiles = 1;
};

// What the values of a tile are drawn from: where its piece truly lies, and
// which variables got values of their own.
struct tile_origin {
  // A dimension without an entry counts from 0. The lookup is by the tile's current name, so a
  // renamed dimension loses its offset.
  std::map<std::string, long> offset;         // by dimension name
  std::map<std::string, std::uint64_t> salt;  // by variable name
  // One entry for each schema dimension, decomposed or not, so that it can be indexed in parallel
  // with `schema::dims`.
  std::vector<std::size_t> piece;             // index into each dimension's pieces
};

// The pointer goes into `v.atts` and is good only until attributes are added or removed there.
fx_att* att_named(fx_var& v, const std::string& name) {
  for (fx_att& a : v.atts)
    if (a.name == name) return &a;
  return nullptr;
}

fx_att* global_att(fx_file& f, const std::string& name) {
  for (fx_att& a : f.gatts)
    if (a.name == name) return &a;
  return nullptr;
}

// Folds `v` into a hash without keeping state: splitmix advances only the local copy. The order of
// calls matters, so indices (1, 2) and (2, 1) are hashed differently.
std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  std::uint64_t s = h ^ (v * 0x9e3779b97f4a7c15ull);
  return splitmix(s);
}

std::uint64_t mix(std::uint64_t h, const std::string& text) {
  for (unsigned char ch : text) h = mix(h, ch);
  return h;
}

// One value of `type` from the bits of `h`, exact in a double; floats and
// doubles include the bit patterns that matter (negative zero, NaN,
// infinities, subnormals).
double value_of(std::uint64_t h, nc_type type) {
  switch (type) {
    case NC_BYTE:
      return static_cast<double>(static_cast<int>(h & 0xff) - 128);
    case NC_CHAR:
      return static_cast<double>(32 + h % 95);
    case NC_SHORT:
      return static_cast<double>(static_cast<int>(h & 0xffff) - 32768);
    case NC_INT:
      return static_cast<double>(static_cast<std::int32_t>(h));
    default:
      break;
  }
  // The top six bits choose a special value, one time in 64 for each case, while an ordinary value
  // uses the low 40 bits. The two choices therefore do not depend on the same bits.
  switch (h >> 58) {
    case 0:
      return -0.0;
    case 1:
      return std::numeric_limits<double>::quiet_NaN();
    case 2:
      // The library refuses to narrow an infinity to a float.
      if (type == NC_DOUBLE) return -std::numeric_limits<double>::infinity();
      break;
    case 3:
      // A double becomes a small multiple of the least subnormal, from 0 to 4095 times. 1e-40 is
      // below the smallest normal float, so that type gets a subnormal as well.
      return type == NC_DOUBLE ? 4.9e-324 * static_cast<double>(h & 0xfff)
                               : static_cast<double>(1e-40f);
    default:
      break;
  }
  // 5.5e11 is about half of 2^40, so the values spread on both sides of zero, to about 7.15e7
  // either way. A float is rounded here already, so that the double kept in memory is exactly what
  // the file can hold.
  const double x = (static_cast<double>(h & ((1ull << 40) - 1)) - 5.5e11) * 1.3e-4;
  return type == NC_FLOAT ? static_cast<double>(static_cast<float>(x)) : x;
}

// Every variable's values from its place in the full domain: tiles agree
// wherever their pieces overlap, unless a variable has a salt of its own.
void fill_values(fx_file& f, const tile_origin& origin, std::uint64_t seed) {
  // Needs the final dimensions, lengths and types of the tile, since the number of values and
  // their conversion follow from them. Each name in `v.dims` must be a dimension of `f`.
  for (fx_var& v : f.vars) {
    std::vector<long> shape, offset;
    for (const std::string& name : v.dims) {
      const int d = dim_index(f, name);
      shape.push_back(f.dims[static_cast<std::size_t>(d)].len);
      const auto it = origin.offset.find(name);
      offset.push_back(it == origin.offset.end() ? 0 : it->second);
    }
    // A variable without dimensions keeps n = 1 and gets one value; a dimension of length 0, such
    // as no records, gives none.
    long n = 1;
    for (long len : shape) n *= len;
    const auto salt = origin.salt.find(v.name);
    // The name is hashed rather than the variable's position, so reordering or dropping variables
    // leaves the values of the others as they were. The type is not hashed either: a changed type
    // converts the same bits in another way.
    const std::uint64_t base = mix(mix(seed, v.name), salt == origin.salt.end() ? 0 : salt->second);
    // Cleared because a tile may be filled a second time, when shift_time_segment moves its
    // records.
    v.values.clear();
    v.text.clear();
    std::vector<long> index(shape.size(), 0);
    for (long i = 0; i < n; ++i) {
      std::uint64_t h = base;
      // Hashes the position in the full domain: index 0 in a piece that starts at 3 gives the same
      // value as index 3 in a piece that starts at 0. Positions are taken in the variable's own
      // dimension order, so swapped dimensions also change the values.
      for (std::size_t p = 0; p < shape.size(); ++p)
        h = mix(h, static_cast<std::uint64_t>(index[p] + offset[p]));
      const double x = value_of(h, v.type);
      if (v.type == NC_CHAR)
        v.text.push_back(static_cast<char>(x));
      else
        v.values.push_back(x);
      // Counts up like an odometer with the last dimension fastest, the order in which netCDF lays
      // out array values.
      for (std::size_t p = shape.size(); p-- > 0;) {
        if (++index[p] < shape[p]) break;
        index[p] = 0;
      }
    }
  }
}

// The attribute is text for a character variable and numbers for the others, so it can be
// converted to the variable's type. It may hold two elements instead of one, and a numeric one may
// differ in type from its variable.
fx_att missing_value_for(byte_source& src, nc_type var_type) {
  if (var_type == NC_CHAR)
    return text_att("missing_value", std::string(draw_chance(src, 20) ? 2 : 1,
                                                 static_cast<char>(draw_between(src, 'A', 'Z'))));
  // Small integers are exact in every type, whatever the conversion.
  const nc_type type = draw_chance(src, 30) ? pick(src, numeric_types) : var_type;
  std::vector<double> values = {static_cast<double>(draw_between(src, -100, 100))};
  if (draw_chance(src, 15)) values.push_back(static_cast<double>(draw_between(src, -100, 100)));
  return num_att("missing_value", type, values);
}

// A variable of the base schema: its dimensions, a few attributes.
fx_var data_var(byte_source& src, const std::string& name, const schema& s) {
  fx_var v{name, pick(src, all_types)};
  // The record dimension goes in before the fixed ones because the classic netCDF model allows it
  // only as a variable's first dimension.
  if (s.records >= 0 && draw_chance(src, 60)) v.dims.push_back("time");
  std::vector<std::string> fixed;
  for (const split_dim& d : s.dims) fixed.push_back(d.name);
  shuffle(src, fixed);
  // Keeping a random number of leading names after the shuffle gives a random subset in random
  // order. Zero is possible, and the variable is then a scalar unless it has records.
  fixed.resize(static_cast<std::size_t>(draw_below(src, static_cast<long>(fixed.size()) + 1)));
  v.dims.insert(v.dims.end(), fixed.begin(), fixed.end());
  v.atts.push_back(text_att("long_name", "field " + name));
  if (draw_chance(src, 30)) v.atts.push_back(text_att("units", "m s-1"));
  if (draw_chance(src, 45)) v.atts.push_back(missing_value_for(src, v.type));
  if (draw_chance(src, 20)) v.atts.push_back(num_att("valid_range", NC_SHORT, {-5, 5}));
  if (draw_chance(src, 15)) v.atts.push_back(num_att("scale_factor", NC_FLOAT, {0.5}));
  return v;
}

std::string dims_text(const fx_var& v) {
  std::string text = "(";
  for (std::size_t p = 0; p < v.dims.size(); ++p) text += (p ? "," : "") + v.dims[p];
  return text + ")";
}

// Draws what all tiles share and describes it in `text`. One or two of one to three fixed
// dimensions are cut into pieces, and the product of the piece counts is the number of tiles: at
// most 4 with one cut dimension and 9 with two.
schema make_schema(byte_source& src, std::ostringstream& text) {
  schema s;
  const long fixed = draw_between(src, 1, 3);
  const long split = fixed >= 2 && draw_chance(src, 40) ? 2 : 1;
  std::vector<long> which(static_cast<std::size_t>(fixed));
  std::iota(which.begin(), which.end(), 0);
  shuffle(src, which);
  const long halo = draw_chance(src, 25) ? 1 : 0;
  static const char* const names[] = {"x", "y", "z"};
  for (long d = 0; d < fixed; ++d) {
    split_dim dim;
    dim.name = names[d];
    // The first `split` entries of the shuffled list name the dimensions to cut.
    dim.decomposed = std::find(which.begin(), which.begin() + split, d) != which.begin() + split;
    dim.len = dim.decomposed ? draw_between(src, 1, 8) : draw_between(src, 1, 4);
    // Mostly two pieces or more: one tile joins nothing.
    const long pieces = dim.decomposed ? draw_between(src, std::min(dim.len, 2L),
                                                      std::min(dim.len, split == 2 ? 3L : 4L))
                                       : 1;
    // Integer division spreads the remainder: length 8 in three pieces gives 0 to 2, 2 to 5 and 5
    // to 8, the ends not included. A halo of 1 widens these to 0 to 3, 1 to 6 and 4 to 8, clipped
    // at the domain. As there are no more pieces than elements, no piece is empty.
    for (long k = 0; k < pieces; ++k) {
      const long start = std::max(0L, k * dim.len / pieces - halo);
      const long end = std::min(dim.len, (k + 1) * dim.len / pieces + halo);
      dim.pieces.push_back({start, end - start});
    }
    // The list repeats 1 to make it the most frequent first index; 0, 11 and -4 cover domains that
    // are counted from elsewhere.
    dim.first_index = pick(src, std::vector<long>{1, 1, 0, 11, -4});
    s.tiles *= static_cast<int>(pieces);
    s.dims.push_back(dim);
  }
  // With a record dimension there may be 0 to 4 records; 0 is a file that defines the dimension
  // but has no records, which is different from -1.
  s.records = draw_chance(src, 70) ? static_cast<int>(draw_below(src, 5)) : -1;
  // Drawn even when there is no record dimension, so this choice uses a byte either way.
  const long record_pos = draw_below(src, fixed + 1);
  s.decomposition_type = draw_chance(src, 20) ? NC_SHORT : NC_INT;
  s.value_seed = 0;
  for (int i = 0; i < 4; ++i) s.value_seed = (s.value_seed << 8) | next_byte(src);

  fx_file& f = s.proto;
  // Runs one step past the fixed dimensions so that "time" can also be defined last. This is only
  // the order of definition in the file; within a variable "time" still comes first.
  for (long d = 0; d <= fixed; ++d) {
    if (s.records >= 0 && d == record_pos) f.dims.push_back({"time", s.records, true});
    if (d < fixed)
      f.dims.push_back(
          {s.dims[static_cast<std::size_t>(d)].name, s.dims[static_cast<std::size_t>(d)].len});
  }
  for (split_dim& dim : s.dims) {
    // A decomposed dimension must have a coordinate variable, because its "domain_decomposition"
    // is stored there and grid_tile looks the variable up without a check. The others get one half
    // of the time.
    if (!dim.decomposed && !draw_chance(src, 50)) continue;
    fx_var coord{dim.name, pick(src, numeric_types), {dim.name}};
    if (draw_chance(src, 50)) coord.atts.push_back(text_att("units", "degrees"));
    // Either before the other attributes or after them, so that a reader cannot count on the
    // attribute's position.
    dim.att_position = draw_chance(src, 50) ? 0 : coord.atts.size();
    f.vars.push_back(coord);
  }
  bool time_coordinate = s.records >= 0 && draw_chance(src, 60);
  static const char* const field_names[] = {"temp", "salt", "u", "v", "eta"};
  const long fields = draw_between(src, 1, 5);
  for (long i = 0; i < fields; ++i) f.vars.push_back(data_var(src, field_names[i], s));
  // The record dimension must be used, or it holds no records.
  if (s.records >= 0 && std::none_of(f.vars.begin(), f.vars.end(), [](const fx_var& v) {
        return !v.dims.empty() && v.dims[0] == "time";
      }))
    time_coordinate = true;
  if (time_coordinate)
    f.vars.push_back({"time", NC_DOUBLE, {"time"}, {text_att("units", "days since 2000-01-01")}});
  shuffle(src, f.vars);

  f.gatts.push_back(text_att("title", "random set"));
  if (draw_chance(src, 50)) f.gatts.push_back(text_att("filename", "tile"));
  if (draw_chance(src, 30)) f.gatts.push_back(text_att("history", "written by a random model"));
  const nc_type files_type = draw_chance(src, 15) ? NC_SHORT : NC_INT;
  // The attribute lands at a random place among the global ones. Its value, the full number of
  // tiles, may be replaced later by change_files_in_set or by the group size.
  f.gatts.insert(f.gatts.begin() + draw_below(src, static_cast<long>(f.gatts.size()) + 1),
                 num_att("NumFilesInSet", files_type, {static_cast<double>(s.tiles)}));

  text << "values from " << s.value_seed << ", ";
  if (s.records >= 0)
    text << "time=" << s.records << " records (dim #" << record_pos << ")";
  else
    text << "no record dimension";
  for (const split_dim& d : s.dims) {
    text << ", " << d.name << "=" << d.len << " g0 " << d.first_index;
    if (!d.decomposed) continue;
    text << " split";
    for (const auto& [start, count] : d.pieces) text << " " << start << "+" << count;
  }
  text << "\n  vars:";
  for (const fx_var& v : f.vars) {
    text << " " << type_name(v.type) << " " << v.name << dims_text(v);
    for (const fx_att& a : v.atts)
      if (a.name == "missing_value") text << "[mv " << type_name(a.type) << "]";
  }
  return s;
}

// Tile `g` of the grid: the prototype with the decomposed dimensions at the
// piece's length and their "domain_decomposition".
set_tile grid_tile(const schema& s, int g, tile_origin& origin) {
  set_tile t;
  t.name = "tile_" + std::to_string(g) + ".nc";
  t.file = s.proto;
  // Reads `g` as a number with one digit for each dimension, the first dimension varying fastest.
  // With 2 pieces in x and 3 in y, tile 5 has x piece 1 and y piece 2. An undecomposed dimension
  // has one piece and leaves `rest` as it is.
  int rest = g;
  for (const split_dim& dim : s.dims) {
    const std::size_t k = static_cast<std::size_t>(rest) % dim.pieces.size();
    rest /= static_cast<int>(dim.pieces.size());
    origin.piece.push_back(k);
    if (!dim.decomposed) continue;
    const auto [start, count] = dim.pieces[k];
    origin.offset[dim.name] = start;
    t.file.dims[static_cast<std::size_t>(dim_index(t.file, dim.name))].len = count;
    fx_var& coord = t.file.vars[static_cast<std::size_t>(var_index(t.file, dim.name))];
    const double g0 = static_cast<double>(dim.first_index);
    // The four numbers are the first and last index of the domain, then the first and last index
    // of the piece, both ends included. For length 8 counted from 11 and a piece of 3 starting at
    // 2 they are 11, 18, 13, 15.
    coord.atts.insert(
        coord.atts.begin() + static_cast<long>(dim.att_position),
        num_att("domain_decomposition", s.decomposition_type,
                {g0, g0 + static_cast<double>(dim.len - 1), g0 + static_cast<double>(start),
                 g0 + static_cast<double>(start + count - 1)}));
  }
  if (fx_att* name = global_att(t.file, "filename")) name->text = t.name;
  return t;
}

// The changes a tile may undergo. Each returns false when it does not apply
// to the tile as it is, and says what it did in `what`.
struct change_context {
  // The references are to the set being built, so a change takes effect at once. A change that
  // returns false must leave the tile as it was, because nothing is then noted in the tile's list
  // of changes.
  byte_source& src;
  const schema& s;
  set_tile& tile;
  tile_origin& origin;
  bool mild;     // only changes a join may accept
  bool grouped;  // "NumFilesInSet" makes groups: it stays the same in every tile
  std::string what;
};

// The tile must have a variable left; callers that cannot be sure test for that first.
fx_var& some_var(change_context& c) {
  return c.tile.file.vars[static_cast<std::size_t>(
      draw_below(c.src, static_cast<long>(c.tile.file.vars.size())))];
}

std::vector<std::string> fixed_dims_of(const fx_file& f) {
  std::vector<std::string> names;
  for (const fx_dim& d : f.dims)
    if (!d.unlimited) names.push_back(d.name);
  return names;
}

bool change_rank(change_context& c) {
  if (c.tile.file.vars.empty()) return false;
  fx_var& v = some_var(c);
  std::vector<std::string> unused;
  for (const std::string& d : fixed_dims_of(c.tile.file))
    if (std::find(v.dims.begin(), v.dims.end(), d) == v.dims.end()) unused.push_back(d);
  // A scalar can only gain a dimension, and a variable that has all the fixed ones can only lose
  // one. The chance is drawn only when both are possible.
  if (!v.dims.empty() && (unused.empty() || draw_chance(c.src, 50))) {
    c.what = "rank: " + v.name + " without its last dimension " + v.dims.back();
    v.dims.pop_back();
    return true;
  }
  if (unused.empty()) return false;
  // Added at the end, so a record dimension stays in front.
  v.dims.push_back(pick(c.src, unused));
  c.what = "rank: " + v.name + " gains dimension " + v.dims.back();
  return true;
}

// The record dimension stays first: the format allows it nowhere else.
bool change_dim_order(change_context& c) {
  const std::vector<std::string> fixed = fixed_dims_of(c.tile.file);
  auto is_record = [&](const std::string& d) {
    return std::find(fixed.begin(), fixed.end(), d) == fixed.end();
  };
  std::vector<fx_var*> candidates;
  // Only variables with two fixed dimensions or more qualify, which means three in all when the
  // first is the record dimension.
  for (fx_var& v : c.tile.file.vars)
    if (v.dims.size() >= (!v.dims.empty() && is_record(v.dims[0]) ? 3u : 2u))
      candidates.push_back(&v);
  if (candidates.empty()) return false;
  fx_var& v = *pick(c.src, candidates);
  const std::size_t first = is_record(v.dims[0]) ? 1 : 0;
  const std::size_t i =
      first + static_cast<std::size_t>(draw_below(c.src, static_cast<long>(v.dims.size() - first)));
  std::size_t j = first + static_cast<std::size_t>(
                              draw_below(c.src, static_cast<long>(v.dims.size() - first) - 1));
  // Drawing from one number fewer and stepping over `i` makes `j` differ from `i` with a single
  // draw. The same trick is used in change_var_order and change_decomposition.
  if (j >= i) ++j;
  std::swap(v.dims[i], v.dims[j]);
  c.what = "dimension order: " + v.name + dims_text(v);
  return true;
}

bool change_dim_name(change_context& c) {
  fx_file& f = c.tile.file;
  fx_dim& d = f.dims[static_cast<std::size_t>(draw_below(c.src, static_cast<long>(f.dims.size())))];
  // A copy is needed, as the name is altered before the variables are searched for the old one.
  // The coordinate variable keeps its own name, so the renamed dimension no longer has a variable
  // named after it.
  const std::string old = d.name;
  d.name += "_b";
  for (fx_var& v : f.vars) std::replace(v.dims.begin(), v.dims.end(), old, d.name);
  c.what = "dimension name: " + old + " is " + d.name;
  return true;
}

// The last element of the piece follows the new length, so that the
// attribute stays consistent with the dimension.
bool change_dim_length(change_context& c) {
  fx_file& f = c.tile.file;
  const std::vector<std::string> fixed = fixed_dims_of(f);
  if (fixed.empty()) return false;
  const std::string& name = pick(c.src, fixed);
  fx_dim& d = f.dims[static_cast<std::size_t>(dim_index(f, name))];
  // The length stays at least 1, and a change that would come to nothing is turned into growth:
  // length 1 with -2 is clamped to 1 and then becomes 2.
  long len = std::max(1L, d.len + pick(c.src, std::vector<long>{-2, -1, 1, 2}));
  if (len == d.len) ++len;
  c.what =
      "dimension length: " + name + " is " + std::to_string(len) + ", not " + std::to_string(d.len);
  d.len = len;
  // The domain's own bounds are left alone, so a longer piece may now reach past the end of the
  // domain.
  if (const int v = var_index(f, name); v >= 0)
    if (fx_att* a = att_named(f.vars[static_cast<std::size_t>(v)], "domain_decomposition");
        a != nullptr && a->values.size() == 4)
      a->values[3] = a->values[2] + static_cast<double>(len - 1);
  return true;
}

bool change_record_membership(change_context& c) {
  fx_file& f = c.tile.file;
  const auto rec =
      std::find_if(f.dims.begin(), f.dims.end(), [](const fx_dim& d) { return d.unlimited; });
  if (rec == f.dims.end() || f.vars.empty()) return false;
  // A fixed dimension of length 0 cannot be defined.
  if (rec->len > 0 && draw_chance(c.src, 35)) {
    rec->unlimited = false;
    c.what = "record membership: " + rec->name + " is a fixed dimension";
    return true;
  }
  fx_var& v = some_var(c);
  if (!v.dims.empty() && v.dims[0] == rec->name) {
    v.dims.erase(v.dims.begin());
    c.what = "record membership: " + v.name + " is not a record variable";
  } else {
    v.dims.insert(v.dims.begin(), rec->name);
    c.what = "record membership: " + v.name + " is a record variable";
  }
  return true;
}

// Changes only the type; the values follow when fill_values runs afterwards.
bool change_type(change_context& c) {
  if (c.tile.file.vars.empty()) return false;
  fx_var& v = some_var(c);
  std::vector<nc_type> others;
  for (nc_type t : all_types)
    if (t != v.type) others.push_back(t);
  const nc_type was = v.type;
  v.type = pick(c.src, others);
  c.what = "type: " + v.name + " is " + type_name(v.type) + ", not " + type_name(was);
  // A missing value of the other kind (text or number) could not be converted.
  if (fx_att* mv = att_named(v, "missing_value");
      mv && (mv->type == NC_CHAR) != (v.type == NC_CHAR))
    *mv = missing_value_for(c.src, v.type);
  return true;
}

bool change_var_order(change_context& c) {
  std::vector<fx_var>& vars = c.tile.file.vars;
  if (vars.size() < 2) return false;
  const long i = draw_below(c.src, static_cast<long>(vars.size()));
  long j = draw_below(c.src, static_cast<long>(vars.size()) - 1);
  if (j >= i) ++j;
  std::swap(vars[static_cast<std::size_t>(i)], vars[static_cast<std::size_t>(j)]);
  c.what = "variable order: " + vars[static_cast<std::size_t>(i)].name + " and " +
           vars[static_cast<std::size_t>(j)].name + " swapped";
  return true;
}

// Half the time the last variable goes, which leaves the positions of the others as they were;
// otherwise it may be one in the middle. One variable always remains.
bool change_drop_var(change_context& c) {
  std::vector<fx_var>& vars = c.tile.file.vars;
  if (vars.size() < 2) return false;
  const long i = draw_chance(c.src, 50) ? static_cast<long>(vars.size()) - 1
                                        : draw_below(c.src, static_cast<long>(vars.size()));
  c.what = "missing variable: " + vars[static_cast<std::size_t>(i)].name;
  vars.erase(vars.begin() + i);
  return true;
}

bool change_extra_var(change_context& c) {
  fx_file& f = c.tile.file;
  // A tile goes through this table of changes at most twice, so two names are enough to avoid a
  // duplicate.
  fx_var v{var_index(f, "extra") < 0 ? "extra" : "extra2", pick(c.src, all_types)};
  for (const fx_dim& d : f.dims)
    if (d.unlimited && draw_chance(c.src, 50)) v.dims.push_back(d.name);
  for (const std::string& d : fixed_dims_of(f))
    if (draw_chance(c.src, 50)) v.dims.push_back(d);
  if (draw_chance(c.src, 40)) v.atts.push_back(missing_value_for(c.src, v.type));
  const long at = draw_chance(c.src, 50) ? static_cast<long>(f.vars.size())
                                         : draw_below(c.src, static_cast<long>(f.vars.size()) + 1);
  c.what = "extra variable: " + v.name + dims_text(v) + " at #" + std::to_string(at);
  f.vars.insert(f.vars.begin() + at, v);
  return true;
}

// Alters what the tile claims about its place, not where its values come from: `origin.offset` is
// untouched, so a moved piece still carries the values of its true place.
bool change_decomposition(change_context& c) {
  fx_file& f = c.tile.file;
  std::vector<std::string> split;
  for (const fx_dim& d : f.dims)
    if (const int v = var_index(f, d.name);
        v >= 0 && att_named(f.vars[static_cast<std::size_t>(v)], "domain_decomposition"))
      split.push_back(d.name);
  if (split.empty()) return false;
  const std::string& name = pick(c.src, split);
  fx_var& coord = f.vars[static_cast<std::size_t>(var_index(f, name))];
  fx_att& a = *att_named(coord, "domain_decomposition");
  // An earlier change to the same tile may have left text or another number of values, and the
  // cases below index all four.
  if (a.type == NC_CHAR || a.values.size() != 4) return false;
  const long len = f.dims[static_cast<std::size_t>(dim_index(f, name))].len;
  const auto base = std::find_if(c.s.dims.begin(), c.s.dims.end(),
                                 [&](const split_dim& d) { return d.name == name; });
  std::vector<double>& g = a.values;
  // Mild: moved within the domain, or counted from another first index.
  switch (c.mild ? pick(c.src, std::vector<long>{1, 2, 5}) : draw_below(c.src, 6)) {
    case 0:
      coord.atts.erase(coord.atts.begin() + (&a - coord.atts.data()));
      c.what = "decomposition: none on " + name;
      return true;
    // The piece keeps its length but may stick out of the domain at either end.
    case 1: {
      const double shift = static_cast<double>(pick(c.src, std::vector<long>{-2, -1, 1, 2}));
      g[2] += shift;
      g[3] += shift;
      c.what = "decomposition: " + name + " shifted by " + std::to_string(static_cast<int>(shift));
      return true;
    }
    case 2: {
      // The piece placed where another tile's piece along this dimension starts.
      if (base == c.s.dims.end() || base->pieces.size() < 2) return false;
      const std::size_t own = c.origin.piece[static_cast<std::size_t>(base - c.s.dims.begin())];
      std::size_t other =
          static_cast<std::size_t>(draw_below(c.src, static_cast<long>(base->pieces.size()) - 1));
      if (other >= own) ++other;
      // The tile keeps its own length, so the end follows from that and not from the other piece.
      // With g0 = 11 and pieces 0+2, 2+3 and 5+3, piece 0 moved onto piece 2 gets 16 to 17.
      g[2] = g[0] + static_cast<double>(base->pieces[other].first);
      g[3] = g[2] + static_cast<double>(len - 1);
      c.what = "decomposition: " + name + " overlapping piece " + std::to_string(other);
      return true;
    }
    case 3:
      switch (draw_below(c.src, 3)) {
        case 0:
          g.pop_back();
          c.what = "decomposition: three values on " + name;
          break;
        case 1:
          g.push_back(g[3]);
          c.what = "decomposition: five values on " + name;
          break;
        default: {
          std::ostringstream digits;
          digits << g[0] << " " << g[1] << " " << g[2] << " " << g[3];
          // Replaces the whole attribute, `g` included, so the numbers have to be formatted before
          // this.
          a = text_att("domain_decomposition", digits.str());
          c.what = "decomposition: text on " + name;
          break;
        }
      }
      return true;
    case 4: {
      const double by = draw_chance(c.src, 50) ? 1 : -1;
      g[1] += by;
      c.what = "decomposition: full length of " + name + " off by " +
               std::to_string(static_cast<int>(by));
      return true;
    }
    default: {
      // The same piece of the same domain, counted from another first index.
      const double by = static_cast<double>(pick(c.src, std::vector<long>{-7, 3, 100}));
      // All four move together, so the distance of the piece from the domain's first index is the
      // same: 1, 8, 3, 5 becomes 101, 108, 103, 105.
      for (double& x : g) x += by;
      c.what = "decomposition: " + name + " indices counted from " +
               std::to_string(static_cast<int>(g[0]));
      return true;
    }
  }
}

bool change_record_count(change_context& c) {
  for (fx_dim& d : c.tile.file.dims) {
    if (!d.unlimited) continue;
    // With no records the only way is up; otherwise the count goes one up or one down.
    const long records = d.len == 0 || draw_chance(c.src, 50) ? d.len + 1 : d.len - 1;
    c.what = "record count: " + std::to_string(records) + ", not " + std::to_string(d.len);
    d.len = records;
    return true;
  }
  return false;
}

bool change_files_in_set(change_context& c) {
  // In a grouped set make_random_set overwrites the attribute in every tile after the changes, so
  // a change here would be reported but lost.
  if (c.grouped) return false;
  fx_att* a = global_att(c.tile.file, "NumFilesInSet");
  // Never fewer than the listed tiles: the set would then be read in groups.
  a->values = {static_cast<double>(c.s.tiles + draw_between(c.src, 1, 3))};
  c.what = "NumFilesInSet: " + std::to_string(static_cast<int>(a->values[0]));
  return true;
}

bool change_listing(change_context& c) {
  // The tile stays in `set.tiles` and in the description, but it is left out of `order`, so it is
  // neither written nor passed on the command line.
  c.tile.listed = false;
  c.what = "not listed: a hole";
  return true;
}

bool change_truncation(change_context& c) {
  // Only the share is stored, from 0 to 255; the cut itself is made by write_random_set once the
  // file exists.
  c.tile.truncate_share = next_byte(c.src);
  c.what = "cut off: at " + std::to_string(c.tile.truncate_share) + "/256 of its bytes";
  return true;
}

bool change_values(change_context& c) {
  if (c.tile.file.vars.empty()) return false;
  const fx_var& v = some_var(c);
  // The salt is at least 1, while a variable without one is hashed with 0, so the two are always
  // hashed differently.
  c.origin.salt[v.name] = 1 + static_cast<std::uint64_t>(next_byte(c.src));
  c.what = "values: " + v.name + " has values of its own";
  return true;
}

// Each change with its weight, and whether a set that a join must accept
// may have it (a changed length or decomposition may still fit the domain).
struct weighted_change {
  // A weight counts against the sum of the weights allowed: 36 in the table below, or 20 when only
  // mild changes are. Decomposition, with 6, is thus drawn one time in six in general.
  bool (*apply)(change_context&);
  int weight;
  bool mild;
};
// Order and weights decide which drawn number selects which change, so an edit here gives existing
// seeds other sets. That is why later additions have a table of their own.
const std::vector<weighted_change> changes = {
    {change_rank, 2, false},
    {change_dim_name, 1, false},
    {change_dim_order, 1, false},
    {change_dim_length, 3, true},
    {change_record_membership, 3, false},
    {change_type, 1, false},
    {change_var_order, 1, false},
    {change_drop_var, 2, false},
    {change_extra_var, 2, false},
    {change_decomposition, 6, true},
    {change_record_count, 2, false},
    {change_files_in_set, 3, true},
    {change_listing, 4, true},
    {change_truncation, 1, false},
    {change_values, 4, true},
};

// The "domain_decomposition" of a dimension of `f` that has four numbers,
// picked at random; null when there is none.
fx_att* some_decomposition(change_context& c, std::string& name) {
  // Unlike change_decomposition, this passes over dimensions whose attribute is not usable, so it
  // returns null only when none is left.
  fx_file& f = c.tile.file;
  std::vector<std::string> split;
  for (const fx_dim& d : f.dims)
    if (const int v = var_index(f, d.name); v >= 0 && !d.unlimited)
      if (const fx_att* a = att_named(f.vars[static_cast<std::size_t>(v)], "domain_decomposition");
          a != nullptr && a->type != NC_CHAR && a->values.size() == 4)
        split.push_back(d.name);
  if (split.empty()) return nullptr;
  name = pick(c.src, split);
  return att_named(f.vars[static_cast<std::size_t>(var_index(f, name))], "domain_decomposition");
}

// The piece's last index one off the tile's length, within the domain: the
// piece is still placed by its first index and the tile's length.
bool change_piece_length(change_context& c) {
  std::string name;
  fx_att* a = some_decomposition(c, name);
  if (a == nullptr) return false;
  std::vector<double>& g = a->values;
  const double len = static_cast<double>(
      c.tile.file.dims[static_cast<std::size_t>(dim_index(c.tile.file, name))].len);
  const double end = g[2] + len - 1;
  // Goes one shorter when growing would leave the domain, and otherwise either way. For 1, 8, 3, 5
  // with length 3 the end becomes 4 or 6; for 1, 8, 6, 8 it can only become 7.
  const bool shorter = end - 1 >= g[2] && (end + 1 > g[1] || draw_chance(c.src, 50));
  // A piece of one element at the end of the domain can neither shrink nor grow.
  if (!shorter && end + 1 > g[1]) return false;
  g[3] = end + (shorter ? -1 : 1);
  c.what = "piece length: " + name + " ends at " + std::to_string(static_cast<long>(g[3])) +
           ", not " + std::to_string(static_cast<long>(end));
  return true;
}

// The piece's last index where no piece can end: before its first index
// (the -1 that stands for "not decomposed" among them) or past the domain.
bool change_piece_end(change_context& c) {
  std::string name;
  fx_att* a = some_decomposition(c, name);
  if (a == nullptr) return false;
  std::vector<double>& g = a->values;
  switch (draw_below(c.src, 3)) {
    case 0:
      // Gives -1 when the domain counts from 1.
      g[3] = g[0] - 2;
      break;
    case 1:
      g[3] = g[2] - static_cast<double>(draw_between(c.src, 1, 2));
      break;
    default:
      g[3] = g[1] + static_cast<double>(draw_between(c.src, 1, 2));
      break;
  }
  c.what = "piece end: " + name + " ends at " + std::to_string(static_cast<long>(g[3])) + " of " +
           std::to_string(static_cast<long>(g[0])) + ".." + std::to_string(static_cast<long>(g[1]));
  return true;
}

// The record coordinate with a "domain_decomposition" that splits the
// records: the second half of twice as many.
bool change_record_decomposition(change_context& c) {
  fx_file& f = c.tile.file;
  const auto rec =
      std::find_if(f.dims.begin(), f.dims.end(), [](const fx_dim& d) { return d.unlimited; });
  if (rec == f.dims.end()) return false;
  const int v = var_index(f, rec->name);
  // Needs a coordinate variable for the records, and one that does not have the attribute yet.
  if (v < 0 || att_named(f.vars[static_cast<std::size_t>(v)], "domain_decomposition")) return false;
  const double records = static_cast<double>(rec->len);
  // For 4 records the values are 1, 8, 5, 8: the tile claims records 5 to 8 of 8.
  f.vars[static_cast<std::size_t>(v)].atts.push_back(
      num_att("domain_decomposition", NC_INT, {1, 2 * records, records + 1, 2 * records}));
  c.what = "record decomposition: " + rec->name + " split in two";
  return true;
}

// Every variable in another order, as a program that sorts them by name
// writes them: matched by name, the tile joins as it would in order.
bool change_variables_reordered(change_context& c) {
  std::vector<fx_var>& vars = c.tile.file.vars;
  if (vars.size() < 2) return false;
  if (draw_chance(c.src, 50)) {
    // Whole variables are moved together with their values, so the order can change after
    // fill_values has run.
    std::stable_sort(vars.begin(), vars.end(),
                     [](const fx_var& a, const fx_var& b) { return a.name < b.name; });
    c.what = "variables reordered: by name";
  } else {
    std::reverse(vars.begin(), vars.end());
    c.what = "variables reordered: reversed";
  }
  return true;
}

// The changes drawn after every other choice of a set (see make_random_set).
const std::vector<weighted_change> late_changes = {
    {change_piece_length, 2, true},
    {change_piece_end, 2, false},
    {change_record_decomposition, 3, false},
    {change_variables_reordered, 2, true},
};

// Makes one weighted choice. A change that does not apply is not replaced by another, so a tile
// may come out unchanged and with nothing noted.
void change_tile(byte_source& src, const schema& s, set_tile& tile, tile_origin& origin, bool mild,
                 bool grouped, const std::vector<weighted_change>& from = changes) {
  int total = 0;
  for (const weighted_change& w : from)
    if (w.mild || !mild) total += w.weight;
  // Walks down the weights: in the full table, 5 passes rank, dimension name and dimension order,
  // leaving 1, which falls within the 3 of dimension length.
  long at = draw_below(src, total);
  for (const weighted_change& w : from) {
    if (mild && !w.mild) continue;
    if (at >= w.weight) {
      at -= w.weight;
      continue;
    }
    change_context c{src, s, tile, origin, mild, grouped, {}};
    if (w.apply(c)) tile.changes.push_back(c.what);
    return;
  }
}

// A tile of another time segment: the same shape, but its records those
// of a later part of the run, the record coordinate and every record
// variable with them. Drawn after every other choice, and only in a set with
// a record coordinate that is not kept mild, so that everything drawn before
// means what it did (a fuzz input that ends before it draws none).
void shift_time_segment(byte_source& src, const schema& s, bool mild, random_set& set,
                        std::vector<tile_origin>& origins) {
  if (mild || s.records < 1 || var_index(s.proto, "time") < 0 || !draw_chance(src, 15)) return;
  const int g =
      set.order[static_cast<std::size_t>(draw_below(src, static_cast<long>(set.order.size())))];
  // Starts at a whole multiple of the record count, so the segment cannot overlap the usual one:
  // with 4 records it begins at 4, 8 or 12.
  const long first = s.records * (1 + draw_below(src, 3));
  set_tile& t = set.tiles[static_cast<std::size_t>(g)];
  tile_origin& origin = origins[static_cast<std::size_t>(g)];
  origin.offset["time"] = first;
  // Fills every variable again, but only those that use "time" get other values, because the
  // remaining offsets, the salts and the seed are the same.
  fill_values(t.file, origin, s.value_seed);
  t.changes.push_back("time segment: records " + std::to_string(first) + " to " +
                      std::to_string(first + s.records - 1) + " of the run");
}

const char* format_word(int format) {
  switch (format) {
    case NC_FORMAT_64BIT_OFFSET:
      return "64bit";
    case NC_FORMAT_NETCDF4_CLASSIC:
      return "nc4";
    default:
      return "classic";
  }
}

}  // namespace

// Draws the schema, then the tiles with their changes and values, then the order and options of
// the run, and last the late changes. An exhausted byte source leads to an unchanged set, since
// the first entry of the percentages is 0 and the other chances come out as no.
random_set make_random_set(byte_source& src) {
  random_set set;
  std::ostringstream text;
  const schema s = make_schema(src, text);
  set.schema = text.str();

  const int formats = static_cast<int>(draw_below(src, 10));
  const int percent = pick(src, std::vector<int>{0, 25, 50, 80});
  const bool mild = draw_chance(src, 40);
  // Fewer files in the set than tiles listed: the tiles are read in groups.
  if (s.tiles >= 2 && draw_chance(src, 15))
    set.group_size = static_cast<int>(draw_between(src, 1, s.tiles - 1));
  std::vector<tile_origin> origins(static_cast<std::size_t>(s.tiles));
  for (int g = 0; g < s.tiles; ++g) {
    tile_origin& origin = origins[static_cast<std::size_t>(g)];
    set_tile t = grid_tile(s, g, origin);
    // From 0 to 5 all tiles are classic and no byte is drawn. From 6 to 8 each tile is classic or
    // 64-bit offset, and with 9 it is netCDF-4 classic or 64-bit offset, so one set can mix
    // formats.
    t.file.format = formats < 6            ? NC_FORMAT_CLASSIC
                    : draw_chance(src, 50) ? NC_FORMAT_64BIT_OFFSET
                    : formats == 9         ? NC_FORMAT_NETCDF4_CLASSIC
                                           : NC_FORMAT_CLASSIC;
    if (draw_chance(src, percent)) {
      change_tile(src, s, t, origin, mild, set.group_size > 0);
      if (draw_chance(src, 30)) change_tile(src, s, t, origin, mild, set.group_size > 0);
    }
    if (set.group_size > 0)
      global_att(t.file, "NumFilesInSet")->values = {static_cast<double>(set.group_size)};
    // Comes after the changes, which may have altered dimensions, types, offsets and salts, all of
    // which the values depend on.
    fill_values(t.file, origin, s.value_seed);
    set.tiles.push_back(std::move(t));
  }
  for (int g = 0; g < s.tiles; ++g)
    if (set.tiles[static_cast<std::size_t>(g)].listed) set.order.push_back(g);
  // Every tile may have drawn the change that unlists it, and a run without input files would test
  // no join.
  if (set.order.empty()) {
    set.tiles[0].listed = true;
    set.tiles[0].changes.push_back("listed after all: a join needs one tile");
    set.order.push_back(0);
  }
  // Changes only the order of the arguments; `order` holds positions in `set.tiles`, which stay
  // where they are.
  if (draw_chance(src, 35)) shuffle(src, set.order);

  // One time in four no factor is chosen and no "-k" is passed. 0 is passed on as a value of its
  // own, so the test below has to accept it.
  switch (draw_below(src, 4)) {
    case 1:
      set.blocking_factor = 1;
      break;
    case 2:
      set.blocking_factor = 3;
      break;
    case 3:
      set.blocking_factor = 0;
      break;
    default:
      break;
  }
  if (set.blocking_factor >= 0)
    set.options.insert(set.options.end(), {"-k", std::to_string(set.blocking_factor)});
  set.use_missing = draw_chance(src, 35);
  if (set.use_missing) set.options.push_back("-m");
  switch (draw_below(src, 4)) {
    case 2:
      set.output_format = NC_FORMAT_64BIT_OFFSET;
      set.options.push_back("-64");
      break;
    case 3:
      set.output_format = NC_FORMAT_NETCDF4_CLASSIC;
      set.options.push_back("-n4");
      break;
    default:
      break;
  }
  // Drawn after every other choice, so that a seed makes the set it made
  // before these changes were known, unless it draws one of them.
  if (draw_chance(src, 25)) {
    // The tile may be one that is not listed, and the change then shows only in the description.
    // Its values are already filled in, so `late_changes` may hold only changes that leave shapes
    // and types alone.
    const std::size_t g = static_cast<std::size_t>(draw_below(src, s.tiles));
    change_tile(src, s, set.tiles[g], origins[g], mild, set.group_size > 0, late_changes);
  }
  shift_time_segment(src, s, mild, set, origins);
  return set;
}

// Writes the listed tiles into `dir` and returns their contents in the order of the command line,
// read back after a cut so that they are the bytes a run will find.
std::vector<std::string> write_random_set(const random_set& set, const std::filesystem::path& dir) {
  std::vector<std::string> bytes;
  for (int g : set.order) {
    const set_tile& t = set.tiles[static_cast<std::size_t>(g)];
    const std::string path = (dir / t.name).string();
    write_fixture(path, t.file);
    // A negative share means the file is left whole. For a file of 1004 bytes a share of 128 keeps
    // 500, and a share of 0 leaves it empty.
    if (t.truncate_share >= 0) {
      // Four bytes short of the end at least: a file ends with at most three
      // bytes of padding, so a cut always takes data with it.
      const auto size = static_cast<std::uintmax_t>(std::filesystem::file_size(path));
      const std::uintmax_t room = size > 4 ? size - 4 : 0;
      std::filesystem::resize_file(path,
                                   room * static_cast<std::uintmax_t>(t.truncate_share) / 256);
    }
    bytes.push_back(read_file_bytes(path));
  }
  return bytes;
}

// Options come first, then the output, then the tiles in the drawn order. Tile names carry no
// directory, so they are found only from the directory given to write_random_set.
std::vector<std::string> random_set_args(const random_set& set) {
  std::vector<std::string> args = set.options;
  args.push_back(random_set_output);
  for (int g : set.order) args.push_back(set.tiles[static_cast<std::size_t>(g)].name);
  return args;
}

std::string describe_random_set(const random_set& set) {
  std::ostringstream text;
  text << "  schema: " << set.schema << "\n  tiles:";
  // Lists all tiles, including those left out of the run, so that a hole and its cause can be
  // seen; the last line names only the files that are passed.
  for (const set_tile& t : set.tiles) {
    text << "\n    " << t.name << " [" << format_word(t.file.format) << "]";
    for (const fx_dim& d : t.file.dims) text << " " << d.name << "=" << d.len;
    for (const std::string& change : t.changes) text << "; " << change;
  }
  if (set.group_size > 0) text << "\n  NumFilesInSet " << set.group_size << " in every tile";
  text << "\n  run: tilestitch";
  for (const std::string& a : random_set_args(set)) text << " " << a;
  return text.str();
}
