// The placement of a piece in process: assemble_piece puts a tile's piece of
// one variable into the assembly buffer of its slot in a small slot table.
// Each case gives the variable's full domain, the pieces in the order they
// come, and every byte of every buffer afterwards, so a stride, an offset or a
// fill that is off shows here as the element that is wrong, not as a
// different output file.

#include <gtest/gtest.h>
#include <netcdf.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "common/shared_settings.h"
#include "ingest/file_desc.h"
#include "ingest/output_shape.h"
#include "join/join_state.h"
#include "memstats/memstats.h"
#include "sink/netcdf_sink.h"
#include "support/messages.h"
#include "transfer/assemble.h"
#include "transfer/slot_table.h"

namespace {

// The bytes of `values` in their own type.
template <typename T>
std::vector<unsigned char> raw(const std::vector<T>& values) {
  std::vector<unsigned char> bytes(values.size() * sizeof(T));
  if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

double with_bits(std::uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// Variable 0, "v", over dimensions 0, 1, ... (slowest first) of the given
// full lengths; `record` is the index of the record dimension, or -1.
struct variable {
  nc_type type;
  std::vector<long> full;  // the record dimension's is not used
  int record = -1;
};

// One tile's piece: its lengths and where it starts along every dimension
// (for the record dimension: length 1, and the record number), its values,
// and the slot it goes to.
struct tile_piece {
  std::vector<long> local;
  std::vector<long> start;
  std::vector<unsigned char> bytes;
  int slot = 0;
};

// The description of the tile holding `p`: the variable with the piece's
// lengths, decomposed.
file_desc_ptr tile_of(const variable& v, const tile_piece& p) {
  file_desc_ptr fd = allocate_file_desc(true);
  fd->path = "tile.nc";
  fd->var_count = 1;
  fd->dim_count = static_cast<int>(v.full.size());
  fd->rec_dim = v.record;
  std::strcpy(fd->var_name[0], "v");
  fd->var_type[0] = v.type;
  fd->var_rank[0] = static_cast<int>(v.full.size());
  fd->var_decomposed[0] = 1;
  for (std::size_t d = 0; d < v.full.size(); ++d) {
    std::strcpy(fd->dim_name[d], ("d" + std::to_string(d)).c_str());
    fd->var_dims[0][d] = static_cast<int>(d);
    fd->dim_size[d] = p.local[d];
    fd->dim_full_size[d] = static_cast<int>(d) == v.record ? 0 : v.full[d];
  }
  return fd;
}

long long elements(const variable& v, const std::vector<long>& lengths) {
  long long n = 1;
  for (std::size_t d = 0; d < lengths.size(); ++d)
    if (static_cast<int>(d) != v.record) n *= lengths[d];
  return n;
}

// Every case starts from a fresh run: an empty slot table and the output's
// shape taken from the variable.
class placement_buffers : public ::testing::Test {
 protected:
  // The output's description: the variable's missing value, if it has one.
  const file_desc& output(const std::vector<unsigned char>& missing) {
    sink.out.record = allocate_file_desc(true);
    file_desc& out = *sink.out.record;
    out.var_has_missing[0] = missing.empty() ? 0 : 1;
    if (!missing.empty()) std::memcpy(out.var_missing[0], missing.data(), missing.size());
    return out;
  }

  void begin(const variable& v, int slots) {
    take_output_shape(st.shape, *tile_of(v, {v.full, std::vector<long>(v.full.size(), 0)}));
    ensure_slot_table(st, slots);
  }

  // Places `p` as the transfer does, into the output `out` made by output();
  // 0, or 1 after a message.
  int place(const variable& v, const tile_piece& p, const file_desc& out, bool use_missing) {
    EXPECT_EQ(&out, sink.out.record.get());
    settings.use_missing = use_missing ? 1 : 0;
    const file_desc_ptr in = tile_of(v, p);
    const piece pc{0,
                   reinterpret_cast<const std::byte*>(p.bytes.data()),
                   elements(v, p.local),
                   elements(v, v.full),
                   p.start.data(),
                   v.record,
                   p.slot,
                   fits_output_shape(st.shape, *in, 0)};
    return assemble_piece(st, *in, pc).failures;
  }

  // The bytes of the buffer of variable 0 in `slot`, or none when it has none.
  std::vector<unsigned char> buffer_of(const variable& v, int slot) {
    const assembly_buffer& entry = st.varbuf->entry(slot, 0);
    if (!entry) return {};
    const auto* first = reinterpret_cast<const unsigned char*>(entry.get());
    return {first, first + elements(v, v.full) * nctypelen(v.type)};
  }

  run_settings settings;
  netcdf_sink sink;
  join_state st{settings, sink};
};

struct placement_case {
  const char* label;
  variable var;
  std::vector<tile_piece> pieces;
  std::vector<std::vector<unsigned char>> want;  // every slot's buffer afterwards
  std::vector<unsigned char> missing = {};       // the output's missing value, with -m
  friend void PrintTo(const placement_case& c, std::ostream* os) { *os << c.label; }
};

class placement : public placement_buffers, public ::testing::WithParamInterface<placement_case> {};

TEST_P(placement, puts_every_element_where_its_full_domain_has_it) {
  const placement_case& c = GetParam();
  begin(c.var, static_cast<int>(c.want.size()));
  const file_desc& out = output(c.missing);
  for (const tile_piece& p : c.pieces) ASSERT_EQ(place(c.var, p, out, !c.missing.empty()), 0);
  for (std::size_t slot = 0; slot < c.want.size(); ++slot)
    EXPECT_EQ(buffer_of(c.var, static_cast<int>(slot)), c.want[slot]) << "slot " << slot;
}

const variable x6{NC_INT, {6}};
const variable x4{NC_INT, {4}};

INSTANTIATE_TEST_SUITE_P(
    pieces, placement,
    ::testing::Values(
        placement_case{
            "one_dimension", x6, {{{2}, {2}, raw<int>({7, 8})}}, {raw<int>({0, 0, 7, 8, 0, 0})}},
        placement_case{"two_dimensions",
                       {NC_INT, {3, 4}},
                       {{{2, 2}, {1, 1}, raw<int>({1, 2, 3, 4})}},
                       {raw<int>({0, 0, 0, 0, 0, 1, 2, 0, 0, 3, 4, 0})}},
        placement_case{"three_dimensions",
                       {NC_SHORT, {2, 3, 4}},
                       {{{1, 2, 2}, {1, 1, 2}, raw<short>({1, 2, 3, 4})}},
                       {raw<short>({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                    0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 3, 4})}},
        // The record number is where the piece's record goes, not an
        // offset within the buffer of one record.
        placement_case{"after_the_record_dimension",
                       {NC_INT, {0, 5}, 0},
                       {{{1, 2}, {3, 1}, raw<int>({9, 8})}},
                       {raw<int>({0, 9, 8, 0, 0})}},
        placement_case{"pieces_that_cover_the_domain",
                       {NC_BYTE, {2, 2}},
                       {{{2, 1}, {0, 0}, raw<signed char>({1, 3})},
                        {{2, 1}, {0, 1}, raw<signed char>({2, 4})}},
                       {raw<signed char>({1, 2, 3, 4})}},
        placement_case{"later_piece_wins_where_they_overlap",
                       x4,
                       {{{3}, {0}, raw<int>({1, 2, 3})}, {{3}, {1}, raw<int>({7, 8, 9})}},
                       {raw<int>({1, 7, 8, 9})}},
        placement_case{
            "scalar", {NC_DOUBLE, {}}, {{{}, {}, raw<double>({-0.0})}}, {raw<double>({-0.0})}},
        placement_case{
            "empty_piece_places_nothing", x4, {{{0}, {2}, {}}}, {raw<int>({0, 0, 0, 0})}},
        placement_case{"holes_hold_the_missing_value",
                       x4,
                       {{{1}, {1}, raw<int>({5})}},
                       {raw<int>({-999, 5, -999, -999})},
                       raw<int>({-999})},
        placement_case{"bits_of_floating_values_kept",
                       {NC_DOUBLE, {3}},
                       {{{2}, {1}, raw<double>({with_bits(0xfff8000000abcdefull), -0.0})}},
                       {raw<double>({0.0, with_bits(0xfff8000000abcdefull), -0.0})}},
        // Records of one block go to the buffers of their slots.
        placement_case{
            "each_slot_its_own_buffer",
            {NC_INT, {0, 3}, 0},
            {{{1, 3}, {0, 0}, raw<int>({1, 2, 3}), 0}, {{1, 3}, {1, 0}, raw<int>({4, 5, 6}), 1}},
            {raw<int>({1, 2, 3}), raw<int>({4, 5, 6})}}),
    ::testing::PrintToStringParamName());

// Without -m the holes hold 0, whatever missing value the variable has.
TEST_F(placement_buffers, holes_hold_zero_without_the_missing_value_option) {
  begin(x4, 1);
  const file_desc& out = output(raw<int>({-999}));
  ASSERT_EQ(place(x4, {{1}, {2}, raw<int>({5})}, out, false), 0);
  EXPECT_EQ(buffer_of(x4, 0), raw<int>({0, 0, 5, 0}));
}

// A block's buffers are kept for the next block, which must not see what the
// last one placed: its holes are cleared, or filled again under -m.
TEST_F(placement_buffers, buffer_of_an_earlier_block_starts_afresh) {
  begin(x4, 1);
  const file_desc& out = output({});
  ASSERT_EQ(place(x4, {{4}, {0}, raw<int>({1, 2, 3, 4})}, out, false), 0);
  release_assembly_buffers(st);
  ASSERT_EQ(place(x4, {{1}, {2}, raw<int>({7})}, out, false), 0);
  EXPECT_EQ(buffer_of(x4, 0), raw<int>({0, 0, 7, 0}));

  const file_desc& with_missing = output(raw<int>({-5}));
  release_assembly_buffers(st);
  ASSERT_EQ(place(x4, {{1}, {0}, raw<int>({8})}, with_missing, true), 0);
  EXPECT_EQ(buffer_of(x4, 0), raw<int>({8, -5, -5, -5}));
}

// The guard on the buffer: a piece of a variable whose full domain is not the
// output's is refused, with a message, and nothing is placed.
TEST_F(placement_buffers, refuses_a_piece_of_another_full_domain) {
  begin(x4, 1);
  const file_desc& out = output({});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(place({NC_INT, {5}}, {{1}, {4}, raw<int>({1})}, out, false), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            msg::formatted(msg::full_domain_mismatch, "v", "tile.nc"));

  EXPECT_EQ(buffer_of(x4, 0), std::vector<unsigned char>{});
}

// An estimating run creates no buffer; it counts each slot's buffer once,
// however many pieces go into it.
TEST_F(placement_buffers, estimating_run_counts_each_buffer_once) {
  settings.mem_dry_run = 1;
  const variable rec{NC_INT, {0, 6}, 0};
  begin(rec, 2);
  const std::uint64_t table = st.mem.estimated_maxrss;
  EXPECT_EQ(table, 2 * SLOT_TABLE_BYTES_PER_SLOT);
  const file_desc& out = output({});
  ASSERT_EQ(place(rec, {{1, 3}, {0, 0}, raw<int>({1, 2, 3}), 0}, out, false), 0);
  ASSERT_EQ(place(rec, {{1, 3}, {0, 3}, raw<int>({4, 5, 6}), 0}, out, false), 0);
  ASSERT_EQ(place(rec, {{1, 3}, {1, 0}, raw<int>({7, 8, 9}), 1}, out, false), 0);
  EXPECT_EQ(st.mem.estimated_maxrss - table, 2u * 6 * sizeof(int));
  EXPECT_EQ(buffer_of(rec, 0), std::vector<unsigned char>{});
  EXPECT_EQ(buffer_of(rec, 1), std::vector<unsigned char>{});
}

}  // namespace
