/*
 * Works out from the description of a random set what joining it must give, then holds a real run
 * against that. expect_join turns the listed tiles into views, takes the first undamaged one as
 * the tile that defines the output and tests the later ones against it; if none is refused, it
 * builds the expected header, values and standard error lines. check_set_run compares exit status,
 * input files, standard error and output file with that expectation and returns the differences as
 * text, empty when there are none. Variable values are compared as raw bytes, except that two NaN
 * record coordinates count as equal.
 */
#include "support/set_oracle.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <set>
#include <sstream>

#include "support/messages.h"
#include "support/run_tool.h"
#include "support/tile_grid.h"

namespace {

using element = std::array<unsigned char, 8>;

// The types a decomposition attribute may have; view_of treats one of another type as damage to
// the tile.
bool integer_type(nc_type t) {
  return t == NC_BYTE || t == NC_SHORT || t == NC_INT;
}

std::size_t type_width(nc_type t) {
  return static_cast<std::size_t>(nctypelen(t));
}

// Element `i` of values laid out as the bytes of elements `width` wide.
element element_at(const std::vector<unsigned char>& bytes, std::size_t i, std::size_t width) {
  // Bytes past `width` stay 0, so comparisons have to look at the first `width` bytes and no
  // further.
  element out{};
  std::memcpy(out.data(), &bytes[i * width], width);
  return out;
}

// A tile as the join rules see it: where its pieces lie, how many records it
// holds, and what damages it on its own.
struct tile_view {
  // Points into the random_set, which must outlive the view.
  const set_tile* tile = nullptr;
  // An index into the tile's dimensions, -1 when none is unlimited.
  int rec = -1;      // the unlimited dimension
  long records = 0;  // 0 also without a record dimension
  // True for a dimension whose attribute passed every check in view_of; a rejected attribute sets
  // `damage` and leaves this false.
  std::vector<bool> decomposed;
  std::vector<long> full, start;  // per dimension, where decomposed
  // The first fault found, empty for a tile that is sound on its own. Later faults do not replace
  // it.
  std::string damage;
  std::vector<std::string> notes;  // the warnings the tile gives when it is joined
};

// Variable `name` of `f`, or null.
const fx_var* var_of(const fx_file& f, const std::string& name) {
  const int v = var_index(f, name);
  return v < 0 ? nullptr : &f.vars[static_cast<std::size_t>(v)];
}

tile_view view_of(const set_tile& t) {
  tile_view v;
  v.tile = &t;
  const fx_file& f = t.file;
  const std::size_t n = f.dims.size();
  // Until an attribute says otherwise, a dimension counts as whole: not decomposed, starting at 0,
  // and with `full` equal to its own length.
  v.decomposed.assign(n, false);
  v.start.assign(n, 0);
  for (std::size_t d = 0; d < n; ++d) {
    v.full.push_back(f.dims[d].len);
    if (f.dims[d].unlimited) v.rec = static_cast<int>(d);
  }
  if (v.rec >= 0) {
    const std::string& name = f.dims[static_cast<std::size_t>(v.rec)].name;
    // A record dimension no variable uses is written with no records.
    for (const fx_var& var : f.vars)
      if (std::find(var.dims.begin(), var.dims.end(), name) != var.dims.end())
        v.records = f.dims[static_cast<std::size_t>(v.rec)].len;
  }
  // Set before the attributes are looked at, so being cut off is the reason reported even when an
  // attribute is broken too.
  if (t.truncate_share >= 0) v.damage = "it is cut off";
  for (std::size_t d = 0; d < n; ++d) {
    const std::string& name = f.dims[d].name;
    const int c = var_index(f, name);
    // The attribute sits on the variable named after the dimension; without such a variable the
    // dimension is not decomposed.
    if (c < 0) continue;
    const fx_att* a = att_named(f.vars[static_cast<std::size_t>(c)].atts, "domain_decomposition");
    if (a == nullptr) continue;
    if (!integer_type(a->type) || a->values.size() != 4) {
      if (v.damage.empty()) v.damage = "the decomposition of " + name + " is not four integers";
      continue;
    }
    // The four values are domain first and last, then piece first and last, made 0-based by
    // subtracting the domain's first. {1, 20, 11, 20} gives full 20, start 10 and end 19, which
    // suits a dimension of length 10.
    const long full = static_cast<long>(a->values[1] - a->values[0]) + 1;
    const long start = static_cast<long>(a->values[2] - a->values[0]);
    const long end = static_cast<long>(a->values[3] - a->values[0]);
    const long len = f.dims[d].len;
    // The fit is judged by the dimension's real length, not by the end the attribute claims: with
    // full 20 and start 15, a length of 10 would reach 25 and is refused.
    if (full < 1 || start < 0 || start + len > full) {
      if (v.damage.empty()) v.damage = "the decomposition of " + name + " lies outside its domain";
      continue;
    }
    // The claimed end has to be a possible one even though it does not decide where the piece is
    // placed.
    if (end < start || end >= full) {
      if (v.damage.empty())
        v.damage = "the decomposition of " + name + " ends before its start or past its domain";
      continue;
    }
    // The record dimension may carry the attribute only if it describes the whole of it as one
    // piece, for records are not joined across tiles.
    if (static_cast<int>(d) == v.rec && (start != 0 || end != full - 1 || full != len)) {
      if (v.damage.empty()) v.damage = "the decomposition of " + name + " splits the records";
      continue;
    }
    // An end that is possible but disagrees with the length costs a warning, not a refusal. With
    // start 10, end 18 and length 10 the attribute claims 9 points, and the piece is still placed
    // as 10 points from its start, given 1-based in the message.
    if (end - start + 1 != len)
      v.notes.push_back(without_newline(
          msg::formatted(msg::piece_length_differs, t.name.c_str(), name.c_str(),
                         static_cast<long long>(end - start + 1), static_cast<long>(len),
                         static_cast<long>(start + 1), static_cast<long>(len))));
    v.decomposed[d] = true;
    v.full[d] = full;
    v.start[d] = start;
  }
  return v;
}

// One decomposed dimension is enough to make the whole variable decomposed; its other dimensions
// are then placed from 0.
bool var_decomposed(const tile_view& t, const fx_var& var) {
  for (const std::string& name : var.dims) {
    const int d = dim_index(t.tile->file, name);
    if (d >= 0 && t.decomposed[static_cast<std::size_t>(d)]) return true;
  }
  return false;
}

// The length of the defining tile's dimension d in the output.
long out_length(const tile_view& def, int d) {
  const std::size_t du = static_cast<std::size_t>(d);
  if (def.decomposed[du]) return def.full[du];
  // The record dimension takes the view's count, which is 0 when no variable uses it, rather than
  // the length in the description.
  return d == def.rec ? def.records : def.tile->file.dims[du].len;
}

// Why tile `t` cannot be joined into the output `def` defines, or "".
std::string mismatch(const tile_view& t, const tile_view& def) {
  // The first difference found is returned. Within a variable, type and rank come before the
  // dimensions, as the loop over positions needs both lists to be equally long.
  const fx_file& tf = t.tile->file;
  const fx_file& of = def.tile->file;
  for (const fx_var& tv : tf.vars) {
    const fx_var* found = var_of(of, tv.name);
    if (found == nullptr) return "variable " + tv.name + " is not in the output";
    const fx_var& ov = *found;
    const std::string at = "variable " + tv.name;
    if (tv.type != ov.type) return at + ": of another type";
    if (tv.dims.size() != ov.dims.size()) return at + ": of another rank";
    for (std::size_t p = 0; p < tv.dims.size(); ++p) {
      if (tv.dims[p] != ov.dims[p]) return at + ": dimension " + tv.dims[p] + ", not " + ov.dims[p];
      const int td = dim_index(tf, tv.dims[p]);
      const int od = dim_index(of, ov.dims[p]);
      if ((td == t.rec) != (od == def.rec)) return at + ": record membership of " + tv.dims[p];
      // Record counts are not compared per variable but once for the whole file, at the end.
      if (td == t.rec) continue;
      const std::size_t tdu = static_cast<std::size_t>(td);
      // Pieces are compared by the domain they belong to: a tile with 10 of 20 points and one with
      // the other 10 both count as 20 here.
      const long len = t.decomposed[tdu] ? t.full[tdu] : tf.dims[tdu].len;
      if (len != out_length(def, od)) return at + ": length of " + tv.dims[p];
    }
    // Lengths alone do not settle this: a tile without the attribute whose dimension is as long as
    // the full domain passes the check above.
    if (var_decomposed(t, tv) != var_decomposed(def, ov))
      return at + ": decomposed in one of the tile and the output only";
  }
  // The other direction is looser. A tile may lack a variable that is not decomposed, since
  // static_values can take it from another tile, but assemble needs a piece of each decomposed
  // one.
  for (const fx_var& ov : of.vars)
    if (var_of(tf, ov.name) == nullptr && var_decomposed(def, ov))
      return "lacks decomposed variable " + ov.name;
  // Skipped when just one side has a record dimension; expect_join puts that case into
  // `may_refuse` instead.
  if (t.records != def.records && (t.rec >= 0) == (def.rec >= 0))
    return std::to_string(t.records) + " records, the first " + std::to_string(def.records);
  return "";
}

// Whether two values of a record coordinate of `type` are the same record:
// bit for bit, or both NaN.
bool same_record_value(const element& a, const element& b, nc_type type) {
  // Equal bits settle it for all types, including NaNs with the same bits. Because bits decide,
  // 0.0 and -0.0 are different records.
  if (std::memcmp(a.data(), b.data(), type_width(type)) == 0) return true;
  // These stay 0 for types other than float and double, so the NaN test below then says no.
  double x = 0, y = 0;
  if (type == NC_FLOAT) {
    float fx, fy;
    std::memcpy(&fx, a.data(), sizeof fx);
    std::memcpy(&fy, b.data(), sizeof fy);
    x = fx;
    y = fy;
  } else if (type == NC_DOUBLE) {
    std::memcpy(&x, a.data(), sizeof x);
    std::memcpy(&y, b.data(), sizeof y);
  }
  return std::isnan(x) && std::isnan(y);
}

// The record coordinate of `t`: the variable named after its record
// dimension, with that dimension alone; null when it has none.
const fx_var* record_coordinate(const tile_view& t) {
  if (t.rec < 0) return nullptr;
  const fx_file& f = t.tile->file;
  const std::string& name = f.dims[static_cast<std::size_t>(t.rec)].name;
  const int v = var_index(f, name);
  if (v < 0) return nullptr;
  const fx_var& var = f.vars[static_cast<std::size_t>(v)];
  // A variable with further dimensions beside the record dimension does not count as a coordinate,
  // even if it bears the name.
  return var.dims == std::vector<std::string>{name} ? &var : nullptr;
}

// Where tile `t`, which fits the output, holds another record coordinate than
// `def` (a tile of another time segment), or "". Of another type, it would
// not fit.
std::string other_records(const tile_view& t, const tile_view& def) {
  const fx_var* tv = record_coordinate(t);
  const fx_var* dv = record_coordinate(def);
  // Without a coordinate on both sides there is nothing to tell the time segments apart, so the
  // tile passes.
  if (tv == nullptr || dv == nullptr || tv->type != dv->type) return "";
  const std::vector<unsigned char> a = value_bytes(*tv);
  const std::vector<unsigned char> b = value_bytes(*dv);
  const std::size_t width = type_width(tv->type);
  // Stops at the shorter of the two, so that neither buffer is read past its end.
  for (std::size_t r = 0; r < std::min(a.size(), b.size()) / width; ++r)
    if (!same_record_value(element_at(a, r, width), element_at(b, r, width), tv->type))
      return "record " + std::to_string(r) + " of " + tv->name + " differs from the first tile's";
  return "";
}

// Whether one of the two has a record dimension and the other none, which no
// variable compared shows: how many records a file without one holds, none
// or one, the rules leave open.
bool record_dimension_only_in_one(const tile_view& t, const tile_view& def) {
  return (t.rec >= 0) != (def.rec >= 0);
}

std::string quoted(const std::string& s) {
  return "\"" + s + "\"";
}

// Output variable `vi`, decomposed: every listed tile's piece placed in
// order, with the holes and the conflicting overlaps noted in `e`.
std::vector<unsigned char> assemble(const random_set& set, const std::vector<tile_view>& listed,
                                    const tile_view& def, std::size_t vi, set_expectation& e) {
  const fx_file& of = def.tile->file;
  const fx_var& ov = of.vars[vi];
  const std::size_t width = type_width(ov.type);
  // The record dimension, where the variable has it, comes first.
  const bool by_record = !ov.dims.empty() && dim_index(of, ov.dims[0]) == def.rec;
  // A variable without the record dimension is handled as a single record, so that one index
  // formula serves both kinds.
  const long records = by_record ? def.records : 1;
  std::vector<long> full;
  for (std::size_t p = by_record ? 1 : 0; p < ov.dims.size(); ++p)
    full.push_back(out_length(def, dim_index(of, ov.dims[p])));
  // Stays 1 when the variable has no dimension beside the record dimension.
  long points = 1;
  for (long len : full) points *= len;

  // One element of the fill is enough, as it is the same for every hole of the variable.
  const element hole =
      element_at(value_bytes(hole_values(ov.type, ov.atts, set.use_missing, 1)), 0, width);
  // Everything starts as a hole and the pieces are written over it, so what no tile reaches keeps
  // the fill value.
  std::vector<element> joined(static_cast<std::size_t>(records * points), hole);
  // Per output element, which listed tile wrote which value, kept so that overlaps can be compared
  // after the last tile is placed.
  std::vector<std::vector<std::pair<std::size_t, element>>> writes(joined.size());
  // Kept per point and not per record, because a piece covers the same points in each record. It
  // also works when there are no records and `joined` is empty.
  std::vector<bool> covered(static_cast<std::size_t>(points), false);
  for (std::size_t k = 0; k < listed.size(); ++k) {
    const tile_view& t = listed[k];
    // Every tile joined has each decomposed variable of the output.
    const fx_var& tv = *var_of(t.tile->file, ov.name);
    const std::vector<unsigned char> piece = value_bytes(tv);
    piece_geometry at{{}, {}, full};
    for (std::size_t p = by_record ? 1 : 0; p < tv.dims.size(); ++p) {
      const std::size_t d = static_cast<std::size_t>(dim_index(t.tile->file, tv.dims[p]));
      // The piece has the extent of the tile's dimension, not the one its attribute claims, in
      // keeping with the warning noted in view_of.
      at.local.push_back(t.tile->file.dims[d].len);
      at.first.push_back(t.decomposed[d] ? t.start[d] : 0);
    }
    const long local_points = static_cast<long>(at.local_count());
    for (long i = 0; i < local_points; ++i) {
      const long point = static_cast<long>(at.global(i));
      covered[static_cast<std::size_t>(point)] = true;
      for (long r = 0; r < records; ++r) {
        // Records lie one after another in both buffers, but with different strides. With 20
        // points in the output and 10 in the piece, record 2 of local point 3 at output point 13
        // goes from element 23 to element 53.
        const std::size_t to = static_cast<std::size_t>(r * points + point);
        const element x = element_at(piece, static_cast<std::size_t>(r * local_points + i), width);
        // Where pieces overlap, the tile later on the command line wins, so the loop has to follow
        // the listed order.
        joined[to] = x;
        writes[to].push_back({k, x});
      }
    }
  }

  // Collects each pair of tiles that differ in at least one element, once, the earlier tile first.
  // Bits are compared, so 0.0 against -0.0 is a conflict. Pairs are kept in full because
  // stderr_differs accepts a warning that names any one of them.
  std::set<std::pair<std::size_t, std::size_t>> disagree;
  for (const auto& w : writes)
    for (std::size_t a = 0; a < w.size(); ++a)
      for (std::size_t b = a + 1; b < w.size(); ++b)
        if (std::memcmp(w[a].second.data(), w[b].second.data(), width) != 0)
          disagree.insert({w[a].first, w[b].first});
  if (!disagree.empty()) {
    set_expectation::conflict c{ov.name, {}};
    for (const auto& [a, b] : disagree)
      c.pairs.push_back({listed[a].tile->name, listed[b].tile->name});
    e.conflicts.push_back(c);
  }
  // Counted in points of one record, as `points` is, whatever the number of records.
  const long holes = std::count(covered.begin(), covered.end(), false);
  // -m fills the holes only of variables that say what fills them.
  if (holes > 0 && (!set.use_missing || att_named(ov.atts, "missing_value") == nullptr)) {
    const std::string line = hole_warning(ov.name, holes, points);
    // Of a record variable without records nothing is written to hold them.
    (by_record && records == 0 ? e.optional_lines : e.warnings).push_back(line);
  }
  std::vector<unsigned char> bytes;
  for (const element& x : joined) bytes.insert(bytes.end(), x.begin(), x.begin() + width);
  return bytes;
}

// Output variable `vi`, not decomposed: record 0 (or all of it, without a
// record dimension) from the defining tile; later records from the first
// tile of each group in turn, so from the last one that has the variable.
std::vector<unsigned char> static_values(const random_set& set,
                                         const std::vector<tile_view>& listed, const tile_view& def,
                                         std::size_t vi) {
  const fx_file& of = def.tile->file;
  const fx_var& ov = of.vars[vi];
  std::vector<unsigned char> bytes = value_bytes(ov);
  // With fewer than two records there are no later ones to take from elsewhere, so the defining
  // tile supplies everything.
  if (ov.dims.empty() || dim_index(of, ov.dims[0]) != def.rec || def.records < 2) return bytes;
  // Without groups the step is the whole list, so the loop below looks at the first tile alone.
  // With 6 tiles in groups of 4 it looks at tiles 0 and 4, and tile 4 wins if it has the variable.
  const std::size_t group =
      set.group_size > 0 ? static_cast<std::size_t>(set.group_size) : listed.size();
  const fx_var* source = &ov;
  for (std::size_t k = 0; k < listed.size(); k += group)
    if (const fx_var* var = var_of(listed[k].tile->file, ov.name)) source = var;
  const std::vector<unsigned char> later = value_bytes(*source);
  // Three records in 120 bytes are 40 bytes each: bytes 0 to 39 stay, 40 to 119 are replaced. Both
  // buffers have the same size because mismatch has already required equal types, lengths and
  // record counts.
  const std::size_t record_bytes = bytes.size() / static_cast<std::size_t>(def.records);
  std::copy(later.begin() + static_cast<long>(record_bytes), later.end(),
            bytes.begin() + static_cast<long>(record_bytes));
  return bytes;
}

// An absent or empty attribute gives -1, which then takes part in the comparison, and in the
// warning, like a number.
double files_in_set(const set_tile& t) {
  const fx_att* a = att_named(t.file.gatts, "NumFilesInSet");
  return a && !a->values.empty() ? a->values[0] : -1;
}

// Called when no tile was refused, so each listed tile fits `def` and can be placed without
// further checks.
void expect_output(const random_set& set, const std::vector<tile_view>& listed,
                   const tile_view& def, set_expectation& e) {
  const fx_file& of = def.tile->file;
  fx_file& out = e.output;
  out.format = set.output_format;
  for (std::size_t d = 0; d < of.dims.size(); ++d)
    out.dims.push_back(
        {of.dims[d].name, out_length(def, static_cast<int>(d)), static_cast<int>(d) == def.rec});
  for (std::size_t v = 0; v < of.vars.size(); ++v) {
    const fx_var& ov = of.vars[v];
    fx_var var{ov.name, ov.type, ov.dims};
    // The output holds the whole domain, so the attribute that describes a piece is left out of
    // the expected header.
    for (const fx_att& a : ov.atts)
      if (a.name != "domain_decomposition") var.atts.push_back(a);
    out.vars.push_back(var);
    // Pushed in step with `out.vars`: join_differs finds the bytes of variable v at `values[v]`.
    // assemble also adds its hole warnings and conflicts to `e` on the way.
    e.values.push_back(var_decomposed(def, ov) ? assemble(set, listed, def, v, e)
                                               : static_values(set, listed, def, v));
  }
  for (const fx_att& a : of.gatts) {
    // The count of tiles is dropped from the expected output, and "filename" has to name the
    // output instead of the tile. Other global attributes come from the defining tile unchanged.
    if (a.name == "NumFilesInSet") continue;
    out.gatts.push_back(a.name == "filename" ? text_att("filename", random_set_output) : a);
  }
  for (const tile_view& t : listed)
    e.warnings.insert(e.warnings.end(), t.notes.begin(), t.notes.end());
  // The first listed tile sets the count the others are measured against; a tile that disagrees is
  // warned about but still joined.
  const double first = files_in_set(*listed[0].tile);
  for (std::size_t k = 1; k < listed.size(); ++k)
    if (const double n = files_in_set(*listed[k].tile); n != first)
      e.warnings.push_back(
          without_newline(msg::formatted(msg::set_size_disagrees, listed[k].tile->name.c_str(),
                                         static_cast<int>(n), static_cast<int>(first))));
  // A notice, not a warning: -k beyond the records is cut down to them (a
  // file without a record dimension counts as one record).
  const long records = def.rec < 0 ? 1 : def.records;
  if (set.blocking_factor > records)
    e.optional_lines.push_back(without_newline(lowered(static_cast<int>(records))));
}

}  // namespace

set_expectation expect_join(const random_set& set) {
  set_expectation e;
  std::vector<tile_view> listed;
  for (int g : set.order) listed.push_back(view_of(set.tiles[static_cast<std::size_t>(g)]));
  // The position in `listed` of the first tile that is neither damaged nor refused, which defines
  // the output; -1 until one is found.
  int def = -1;
  for (std::size_t k = 0; k < listed.size(); ++k) {
    std::string why = listed[k].damage;
    // Runs after the damage test, since a damaged tile's view may lack the pieces mismatch relies
    // on. Tiles before the defining one can be refused for damage alone.
    if (why.empty() && def >= 0) why = mismatch(listed[k], listed[static_cast<std::size_t>(def)]);
    if (why.empty() && def >= 0)
      why = other_records(listed[k], listed[static_cast<std::size_t>(def)]);
    if (why.empty()) {
      if (def < 0)
        def = static_cast<int>(k);
      else if (record_dimension_only_in_one(listed[k], listed[static_cast<std::size_t>(def)])) {
        // The tile stays part of the expected join: the program may either refuse it or accept it,
        // and check_set_run allows both.
        e.may_refuse.push_back(listed[k].tile->name);
        e.reasons.push_back(listed[k].tile->name +
                            ": may be refused: a record dimension only in "
                            "it or only in the first");
      }
      continue;
    }
    e.refused.push_back(listed[k].tile->name);
    e.reasons.push_back(listed[k].tile->name + ": " + why);
  }
  // With nothing refused, the first listed tile is the defining one, so `def` is 0 here. This
  // relies on the set listing at least one tile.
  if (e.refused.empty()) expect_output(set, listed, listed[static_cast<std::size_t>(def)], e);
  return e;
}

std::string describe_expectation(const set_expectation& e) {
  std::ostringstream text;
  if (!e.refused.empty()) {
    text << "  the join must refuse:";
    for (const std::string& r : e.reasons) text << "\n    " << r;
    return text.str();
  }
  // In an accepted set the reasons left are those of tiles that may be refused.
  for (const std::string& r : e.reasons) text << "  " << r << "\n";
  text << "  the join must accept every tile; warnings:";
  for (const std::string& w : e.warnings) text << "\n    " << w;
  for (const set_expectation::conflict& c : e.conflicts) {
    text << "\n    overlap of " << c.var << " with different values:";
    for (const auto& [a, b] : c.pairs) text << " " << a << "/" << b;
  }
  for (const std::string& w : e.optional_lines) text << "\n    (may be) " << w;
  return text.str();
}

namespace {

std::string att_text(const fx_att& a) {
  std::ostringstream text;
  text << a.name << ":" << type_name(a.type) << "=";
  if (a.type == NC_CHAR) text << quoted(a.text);
  for (double x : a.values) text << x << " ";
  return text.str();
}

std::string atts_differ(const std::string& whose, const std::vector<fx_att>& want,
                        const std::vector<fx_att>& got) {
  bool same = want.size() == got.size();
  // Order counts as well as content. Numbers are compared as doubles, so a NaN in an attribute
  // would make it differ from itself.
  for (std::size_t i = 0; same && i < want.size(); ++i)
    same = want[i].name == got[i].name && want[i].type == got[i].type &&
           want[i].values == got[i].values && want[i].text == got[i].text;
  if (same) return "";
  std::string text = "the attributes of " + whose + " are\n     ";
  for (const fx_att& a : got) text += " " + att_text(a);
  text += "\n    , not\n     ";
  for (const fx_att& a : want) text += " " + att_text(a);
  return text + "\n";
}

std::string join_differs(const set_expectation& e, const std::string& path) {
  fx_file got;
  try {
    got = read_fixture(path);
  } catch (const std::exception& x) {
    return std::string("the output cannot be read: ") + x.what() + "\n";
  }
  const fx_file& want = e.output;
  std::ostringstream text;
  if (got.format != want.format) text << "the output's format is " << got.format << "\n";
  if (got.dims.size() != want.dims.size()) {
    text << "the output has " << got.dims.size() << " dimensions, not " << want.dims.size() << "\n";
    // The loops below index the dimensions and variables read by the expected positions, so a
    // different count has to end the comparison here.
    return text.str();
  }
  for (std::size_t d = 0; d < want.dims.size(); ++d)
    if (got.dims[d].name != want.dims[d].name || got.dims[d].len != want.dims[d].len ||
        got.dims[d].unlimited != want.dims[d].unlimited)
      text << "dimension #" << d << " is " << got.dims[d].name << "=" << got.dims[d].len
           << (got.dims[d].unlimited ? " (record)" : "") << ", not " << want.dims[d].name << "="
           << want.dims[d].len << (want.dims[d].unlimited ? " (record)" : "") << "\n";
  if (got.vars.size() != want.vars.size()) {
    text << "the output has " << got.vars.size() << " variables, not " << want.vars.size() << "\n";
    return text.str();
  }
  for (std::size_t v = 0; v < want.vars.size(); ++v) {
    const fx_var& g = got.vars[v];
    const fx_var& w = want.vars[v];
    if (g.name != w.name || g.type != w.type || g.dims != w.dims) {
      text << "variable #" << v << " is " << type_name(g.type) << " " << g.name << ", not "
           << type_name(w.type) << " " << w.name << " (or its dimensions differ)\n";
      // Attributes and values are not compared for a variable of another type or shape, where the
      // bytes would not correspond.
      continue;
    }
    text << atts_differ("variable " + w.name, w.atts, g.atts);
    // Read again as raw bytes, so that values are compared bit for bit, NaNs included.
    const std::vector<unsigned char> bytes = read_var_bytes(path, w.name);
    const std::vector<unsigned char>& expected = e.values[v];
    if (bytes == expected) continue;
    text << "the values of " << w.name << " differ: " << bytes.size() << " bytes, "
         << expected.size() << " expected";
    const std::size_t width = type_width(w.type);
    // Reports the first differing element and stops. If the common part is equal, the two sizes
    // printed above are the whole difference.
    for (std::size_t i = 0; i < std::min(bytes.size(), expected.size()); i += width)
      if (std::memcmp(&bytes[i], &expected[i], width) != 0) {
        text << "; first at element " << i / width << " (bytes";
        for (std::size_t b = 0; b < width; ++b) text << " " << int(bytes[i + b]);
        text << ", not";
        for (std::size_t b = 0; b < width; ++b) text << " " << int(expected[i + b]);
        text << ")";
        break;
      }
    text << "\n";
  }
  text << atts_differ("the file", want.gatts, got.gatts);
  return text.str();
}

// The lines of standard error that the rules do not predict, and the
// predicted ones that are not there.
std::string stderr_differs(const set_expectation& e, const std::string& err) {
  // A multiset, because the same warning may be due more than once: each line printed uses up one
  // expected copy, and what remains at the end is missing.
  std::multiset<std::string> wanted(e.warnings.begin(), e.warnings.end());
  std::set<std::string> conflicts_seen;
  std::ostringstream text;
  for (const std::string& line : lines_of(err)) {
    if (const auto it = wanted.find(line); it != wanted.end()) {
      wanted.erase(it);
      continue;
    }
    if (std::find(e.optional_lines.begin(), e.optional_lines.end(), line) != e.optional_lines.end())
      continue;
    // An overlap is to be warned about once per variable, naming one of its conflicting pairs in
    // either order. A second such line for the same variable finds it already in `conflicts_seen`
    // and is reported as unexpected.
    bool known = false;
    for (const set_expectation::conflict& c : e.conflicts)
      for (const auto& [a, b] : c.pairs)
        for (const auto& [first, second] : {std::pair{a, b}, std::pair{b, a}})
          if (line == without_newline(msg::formatted(msg::overlap_warning, c.var.c_str(),
                                                     first.c_str(), second.c_str()))) {
            known = conflicts_seen.insert(c.var).second;
          }
    if (!known) text << "unexpected on standard error: " << line << "\n";
  }
  for (const std::string& w : wanted) text << "missing on standard error: " << w << "\n";
  for (const set_expectation::conflict& c : e.conflicts)
    if (!conflicts_seen.contains(c.var))
      text << "missing on standard error: the overlap warning of " << c.var << "\n";
  return text.str();
}

// Whether a line of `err` that starts with "Error: " names one of `names`.
bool names_in_an_error(const std::string& err, const std::vector<std::string>& names) {
  // The name is looked for with its quotes, so that "a.nc" is not found inside "aa.nc".
  for (const std::string& line : lines_of(err))
    if (line.starts_with("Error: "))
      for (const std::string& name : names)
        if (line.find(quoted(name)) != std::string::npos) return true;
  return false;
}

}  // namespace

std::string check_set_run(const random_set& set, const set_expectation& e, int status,
                          const std::string& err, const std::filesystem::path& dir,
                          const std::vector<std::string>& tile_bytes) {
  // Comes first because a sanitizer report is a failure whatever the join was expected to do, even
  // where a refusal was due.
  for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"})
    if (err.find(report) != std::string::npos) return "a sanitizer reported a fault\n";
  std::ostringstream text;
  for (std::size_t k = 0; k < set.order.size(); ++k) {
    const std::string& name = set.tiles[static_cast<std::size_t>(set.order[k])].name;
    // Stays empty when the file cannot be read, so a tile that had bytes and is gone shows up as a
    // difference.
    std::string now;
    try {
      now = read_file_bytes((dir / name).string());
    } catch (const std::exception&) {
    }
    // `tile_bytes` runs parallel to `set.order`, as write_random_set returns it, and not to
    // `set.tiles`.
    if (now != tile_bytes[k]) text << "input " << name << " was changed or removed\n";
  }
  if (!e.refused.empty()) {
    // Exactly 1 is wanted: a run ended by a signal has a status of 128 or more and does not pass
    // for a refusal.
    if (status != 1) {
      text << "status " << status << ", but the join must refuse a tile\n";
      return text.str();
    }
    // Naming one refused tile is enough, even where the expectation lists several.
    if (names_in_an_error(err, e.refused)) return text.str();
    text << "no \"Error: \" line names a refused tile\n";
    return text.str();
  }
  if (status != 0) {
    // A refusal is accepted here if the error names a tile the rules leave open; the output is
    // then not looked at.
    if (status == 1 && names_in_an_error(err, e.may_refuse)) return text.str();
    text << "status " << status << ", but the join must accept every tile\n";
    return text.str();
  }
  // Reached with status 0 alone, when the output must exist and match in full.
  text << stderr_differs(e, err) << join_differs(e, (dir / random_set_output).string());
  return text.str();
}
