#include "transfer/coverage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "common/messages.h"
#include "ingest/output_shape.h"

namespace {

// The boxes that cover the whole slab [from, to) of dimension `dim`, given the
// boxes `in` that cover the slabs of the dimensions before it.
std::vector<const piece_box*> covering(const std::vector<const piece_box*>& in, std::size_t dim,
                                       long from, long to) {
  std::vector<const piece_box*> out;
  for (const piece_box* b : in)
    if (b->start[dim] <= from && b->start[dim] + b->length[dim] >= to) out.push_back(b);
  return out;
}

// Points of dimensions dim.. covered by at least one of `boxes`: the edges of
// the boxes cut dimension `dim` into slabs, each of which every box either
// covers whole or misses, so a slab adds its width times the covered points
// of the boxes over it in the dimensions that follow.
long long covered_points(const std::vector<const piece_box*>& boxes, std::size_t dim,
                         std::size_t dims) {
  if (boxes.empty()) return 0;
  if (dim == dims) return 1;
  std::vector<long> edges;
  edges.reserve(2 * boxes.size());
  for (const piece_box* b : boxes) {
    edges.push_back(b->start[dim]);
    edges.push_back(b->start[dim] + b->length[dim]);
  }
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  long long total = 0;
  for (std::size_t i = 0; i + 1 < edges.size(); ++i) {
    const std::vector<const piece_box*> over = covering(boxes, dim, edges[i], edges[i + 1]);
    if (!over.empty())
      total +=
          static_cast<long long>(edges[i + 1] - edges[i]) * covered_points(over, dim + 1, dims);
  }
  return total;
}

constexpr long long GRID_CELLS = 1 << 16;
constexpr long long WIDE_CELLS = 64;

piece_box box_of(const file_desc& in, const piece& p) {
  piece_box b;
  for (int i = 0; i < in.var_rank[p.v]; ++i) {
    const int d = in.var_dims[p.v][i];
    if (d == in.rec_dim) continue;
    b.start.push_back(p.outstart[i]);
    b.length.push_back(in.dim_size[d]);
  }
  return b;
}

bool empty_box(const piece_box& b) {
  return std::any_of(b.length.begin(), b.length.end(), [](long l) { return l <= 0; });
}

// Whether the piece holds, bit for bit, what the buffer holds over `common`.
bool same_values(const file_desc& in, const piece& p, const piece_box& own, const piece_box& common,
                 std::size_t width, const std::byte* buffer) {
  const std::size_t n = common.start.size();
  if (n == 0) return std::memcmp(p.data, buffer, width) == 0;
  std::vector<long> full;
  for (int i = 0; i < in.var_rank[p.v]; ++i) {
    const int d = in.var_dims[p.v][i];
    if (d != in.rec_dim) full.push_back(in.dim_full_size[d]);
  }
  // Strides in elements, of the piece and of the full-domain buffer.
  std::vector<long long> piece_stride(n, 1), full_stride(n, 1);
  for (std::size_t i = n - 1; i > 0; --i) {
    piece_stride[i - 1] = piece_stride[i] * own.length[i];
    full_stride[i - 1] = full_stride[i] * full[i];
  }
  const std::size_t run = static_cast<std::size_t>(common.length[n - 1]) * width;
  std::vector<long> at(common.start);  // a point of `common`, the last dimension at its start
  for (;;) {
    long long src = 0, dest = 0;
    for (std::size_t i = 0; i < n; ++i) {
      src += (at[i] - own.start[i]) * piece_stride[i];
      dest += at[i] * full_stride[i];
    }
    if (std::memcmp(p.data + static_cast<std::size_t>(src) * width,
                    buffer + static_cast<std::size_t>(dest) * width, run) != 0)
      return false;
    std::size_t i = n - 1;
    for (;;) {
      if (i == 0) return true;
      --i;
      if (++at[i] < common.start[i] + common.length[i]) break;
      at[i] = common.start[i];
    }
  }
}

// Sizes the grid of a variable of `full` lengths from its first box.
void make_grid(box_grid& g, const std::vector<long>& full, const piece_box& first) {
  const std::size_t n = full.size();
  g.cell.assign(n, 1);
  g.cells.assign(n, 1);
  long long total = 1;
  for (std::size_t i = 0; i < n; ++i) {
    g.cell[i] = std::max(1L, first.length[i]);
    g.cells[i] = std::max(1L, (full[i] + g.cell[i] - 1) / g.cell[i]);
    total *= g.cells[i];
  }
  while (total > GRID_CELLS) {
    const std::size_t i = static_cast<std::size_t>(
        std::max_element(g.cells.begin(), g.cells.end()) - g.cells.begin());
    total /= g.cells[i];
    g.cell[i] *= 2;
    g.cells[i] = (g.cells[i] + 1) / 2;
    total *= g.cells[i];
  }
  g.members.assign(static_cast<std::size_t>(total), {});
}

// Calls `visit` with the number of every cell box `b` reaches into, unless
// there are more than WIDE_CELLS of them; false then.
template <typename F>
bool for_cells(const box_grid& g, const piece_box& b, F visit) {
  const std::size_t n = b.start.size();
  std::vector<long> first(n), last(n);
  long long count = 1;
  for (std::size_t i = 0; i < n; ++i) {
    first[i] = std::min(b.start[i] / g.cell[i], g.cells[i] - 1);
    last[i] = std::min((b.start[i] + b.length[i] - 1) / g.cell[i], g.cells[i] - 1);
    count *= last[i] - first[i] + 1;
  }
  if (count > WIDE_CELLS) return false;
  std::vector<long> at(first);
  for (;;) {
    long long cell = 0;
    for (std::size_t i = 0; i < n; ++i) cell = cell * g.cells[i] + at[i];
    visit(static_cast<std::size_t>(cell));
    std::size_t i = n;
    for (;;) {
      if (i == 0) return true;
      --i;
      if (++at[i] <= last[i]) break;
      at[i] = first[i];
    }
  }
}

bool contains(const piece_box& outer, const piece_box& inner) {
  for (std::size_t i = 0; i < outer.start.size(); ++i)
    if (inner.start[i] < outer.start[i] ||
        inner.start[i] + inner.length[i] > outer.start[i] + outer.length[i])
      return false;
  return true;
}

// The earlier boxes that overlap `b`, latest first, down to the latest one
// that contains `b` whole: it holds every point of `b` that no later box
// does, so the boxes before it have nothing left there.
std::vector<overlap> overlaps_of(var_cover& c, const piece_box& b, int index) {
  std::vector<int> near;
  const bool local = for_cells(c.grid, b, [&](std::size_t cell) {
    for (int i : c.grid.members[cell])
      if (c.met[static_cast<std::size_t>(i)] != index) {
        c.met[static_cast<std::size_t>(i)] = index;
        near.push_back(i);
      }
  });
  if (local) {
    for (int i : c.grid.wide)
      if (c.met[static_cast<std::size_t>(i)] != index) near.push_back(i);
  } else {
    near.resize(static_cast<std::size_t>(index));
    for (int i = 0; i < index; ++i) near[static_cast<std::size_t>(i)] = i;
  }
  std::sort(near.begin(), near.end(), std::greater<>());
  std::vector<overlap> shared;
  piece_box common;
  for (int i : near) {
    if (!intersect(c.boxes[static_cast<std::size_t>(i)], b, common)) continue;
    shared.push_back({i, common});
    if (contains(c.boxes[static_cast<std::size_t>(i)], b)) break;
  }
  return shared;
}

// Notes the box of the current file's piece of a variable of `full` lengths,
// with its overlaps with the boxes before it; a file keeps its box from
// block to block.
int note_box(var_cover& c, int current_file, const piece_box& b, const std::vector<long>& full) {
  const std::size_t f = static_cast<std::size_t>(current_file);
  if (f < c.box_of_file.size() && c.box_of_file[f] != -1 && c.boxes[c.box_of_file[f]] == b)
    return c.box_of_file[f];
  const int index = static_cast<int>(c.boxes.size());
  if (index == 0) make_grid(c.grid, full, b);
  std::vector<overlap> shared;
  c.met.push_back(-1);
  if (!empty_box(b)) {
    shared = overlaps_of(c, b, index);
    if (!for_cells(c.grid, b, [&](std::size_t cell) { c.grid.members[cell].push_back(index); }))
      c.grid.wide.push_back(index);
  }
  c.boxes.push_back(b);
  c.box_file.push_back(current_file);
  c.shared.push_back(std::move(shared));
  if (f >= c.box_of_file.size()) c.box_of_file.resize(f + 1, -1);
  c.box_of_file[f] = index;
  return index;
}

}  // namespace

bool intersect(const piece_box& a, const piece_box& b, piece_box& common) {
  const std::size_t n = a.start.size();
  if (b.start.size() != n) return false;
  common.start.resize(n);
  common.length.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const long from = std::max(a.start[i], b.start[i]);
    const long to = std::min(a.start[i] + a.length[i], b.start[i] + b.length[i]);
    if (to <= from) return false;
    common.start[i] = from;
    common.length[i] = to - from;
  }
  return true;
}

long long uncovered_points(const std::vector<long>& full, const std::vector<piece_box>& boxes) {
  long long total = 1;
  for (long length : full) total *= length;
  // Tiles of one column share their coordinate's box: one of each will do.
  std::vector<const piece_box*> nonempty;
  for (const piece_box& b : boxes)
    if (!empty_box(b)) nonempty.push_back(&b);
  const auto before = [](const piece_box* a, const piece_box* b) {
    return a->start != b->start ? a->start < b->start : a->length < b->length;
  };
  std::sort(nonempty.begin(), nonempty.end(), before);
  nonempty.erase(std::unique(nonempty.begin(), nonempty.end(),
                             [](const piece_box* a, const piece_box* b) { return *a == *b; }),
                 nonempty.end());
  return total - covered_points(nonempty, 0, full.size());
}

void coverage_begin_block(coverage_record& record) {
  record.current_file = -1;
  for (var_cover& c : record.covers) c.seen_file = -1;
}

void coverage_begin_file(coverage_record& record, const char* name) {
  ++record.current_file;
  const std::size_t f = static_cast<std::size_t>(record.current_file);
  if (f < record.file_names.size()) {
    record.file_names[f] = name;
  } else {
    record.file_names.emplace_back(name);
  }
}

void coverage_check_piece(coverage_record& record, const file_desc& in, const piece& p,
                          std::size_t width, const std::byte* buffer) {
  const int current_file = record.current_file;
  if (current_file < 0) return;  // pieces placed outside a walk (tests of the placement)
  if (static_cast<std::size_t>(p.v) >= record.covers.size()) record.covers.resize(p.v + 1);
  var_cover& c = record.covers[p.v];
  if (c.seen_file != current_file) {
    c.seen_file = current_file;
    std::vector<long> full;
    for (int i = 0; i < in.var_rank[p.v]; ++i) {
      const int d = in.var_dims[p.v][i];
      if (d != in.rec_dim) full.push_back(in.dim_full_size[d]);
    }
    c.current = note_box(c, current_file, box_of(in, p), full);
  }
  if (c.conflict_a != -1) return;  // one warning per variable is enough
  // The latest of the earlier pieces placed its values last: what differs
  // there differs from that file. Where an earlier one overlaps it, the
  // buffer holds the latest's values, already found equal.
  const piece_box& own = c.boxes[c.current];
  for (const overlap& o : c.shared[c.current]) {
    if (!same_values(in, p, own, o.common, width, buffer)) {
      c.conflict_a = c.box_file[o.earlier];
      c.conflict_b = current_file;
      return;
    }
  }
}

int report_coverage(const coverage_record& record, const output_shape& join_shape, int record_count,
                    const std::uint8_t* hole_value, std::uint8_t verbosity) {
  const std::vector<var_cover>& covers = record.covers;
  const std::vector<std::string>& file_names = record.file_names;
  int warnings = 0;
  for (std::size_t v = 0; v < join_shape.vars.size(); ++v) {
    const var_shape& shape = join_shape.vars[v];
    if (shape.decomposed != 1) continue;
    const bool has_records = std::any_of(shape.dims.begin(), shape.dims.end(),
                                         [](const dim_shape& d) { return d.is_record; });
    if (has_records && record_count == 0) continue;
    // Appending, holes keep the output's values, but in records the output
    // did not have they hold what a new output would.
    const bool kept =
        join_shape.existing && (!has_records || record_count <= join_shape.existing_records);
    const bool filled = hole_value != nullptr && hole_value[v] != 0;
    const bool holes_expected = filled || kept;
    static const var_cover none;
    const var_cover& c = v < covers.size() ? covers[v] : none;
    const std::vector<long> full = record_lengths(shape);
    long long points = 1;
    for (long length : full) points *= length;
    const long long holes = uncovered_points(full, c.boxes);
    if (holes > 0 && !holes_expected) {
      std::fprintf(stderr, msg::holes_warning, shape.name.c_str(), holes, points);
      ++warnings;
    } else if (holes > 0 && verbosity >= 1) {
      std::printf(msg::holes_note, shape.name.c_str(), holes, points,
                  kept ? msg::holes_keep_output : msg::holes_keep_missing);
    }
    if (c.conflict_a != -1) {
      std::fprintf(stderr, msg::overlap_warning, shape.name.c_str(),
                   file_names[c.conflict_a].c_str(), file_names[c.conflict_b].c_str());
      ++warnings;
    }
  }
  return warnings;
}

std::vector<int> coverage_conflicts(const coverage_record& record, int var_count) {
  const std::vector<var_cover>& covers = record.covers;
  std::vector<int> pairs(2 * static_cast<std::size_t>(var_count), -1);
  for (std::size_t v = 0; v < covers.size() && v < static_cast<std::size_t>(var_count); ++v) {
    pairs[2 * v] = covers[v].conflict_a;
    pairs[2 * v + 1] = covers[v].conflict_b;
  }
  return pairs;
}

void take_coverage_conflict(coverage_record& record, int v, int earlier, int later) {
  if (static_cast<std::size_t>(v) >= record.covers.size()) record.covers.resize(v + 1);
  var_cover& c = record.covers[v];
  if (c.conflict_a != -1) return;
  c.conflict_a = earlier;
  c.conflict_b = later;
}
