// The header check in process, on headers laid out by hand: what it calls
// sound, damaged (and why) or not its business, at the edges a whole run
// shows only as a tile joined or refused: where the data ends with one record
// variable or several, records that are not counted yet, counts and sizes
// that no file can hold, and the 64-bit data format.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <string>

#include "ingest/classic_header.h"
#include "support/cdf_bytes.h"
#include "support/messages.h"
#include "support/nc_fixture.h"
#include "support/temp_dir.h"

namespace {

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// `bytes` with the first `from` (which must be there) replaced by `to`.
std::string patched(std::string bytes, const std::string& from, const std::string& to) {
  const std::size_t at = bytes.find(from);
  if (at == std::string::npos) throw std::runtime_error("patched: nothing to replace");
  return bytes.replace(at, from.size(), to);
}

// A fixed variable of three doubles: its data ends 24 bytes after the header.
cdf_file fixed_only() {
  cdf_file f;
  f.dims = {{"x", 3}};
  f.gatts = {{"NumFilesInSet", NC_INT, {1}}};
  f.vars = {{"x", NC_DOUBLE, {0}}};
  return f;
}

// Record variables of three bytes each, two records. Alone, a record
// variable is not padded: its records are 3 bytes apart. With another, each
// is padded to 4 and a record takes 8 bytes.
cdf_file byte_records(int variables) {
  cdf_file f;
  f.numrecs = 2;
  f.dims = {{"time", 0}, {"x", 3}};
  for (int v = 0; v < variables; ++v) f.vars.push_back({"b" + std::to_string(v), NC_BYTE, {0, 1}});
  if (variables == 1) f.vars[0].vsize = 3;
  return f;
}

struct header_case {
  const char* label;
  std::string bytes;  // of the file
  header_verdict verdict;
  std::string problem;  // what the check says of a damaged file
  friend void PrintTo(const header_case& c, std::ostream* os) { *os << c.label; }
};

// `f` with one byte less than the data its header places, which ends
// `data_bytes` after the header.
header_case one_byte_short(const char* label, const cdf_file& f, long long data_bytes) {
  const long long header = static_cast<long long>(cdf_header_size(f));
  return {label, cdf_bytes(f, data_bytes - 1), header_verdict::damaged,
          cut_off_reason(header + data_bytes - 1, header + data_bytes)};
}

class header_check : public ::testing::TestWithParam<header_case> {};

TEST_P(header_check, finds_what_the_header_promises) {
  const header_case& c = GetParam();
  temp_dir dir;
  const std::string path = dir.file("tile.nc");
  std::ofstream(path, std::ios::binary) << c.bytes;
  std::string problem = "left from before";
  EXPECT_EQ(check_classic_header(path.c_str(), static_cast<long long>(c.bytes.size()), problem),
            c.verdict);
  EXPECT_EQ(problem, c.problem);
}

const cdf_file one_record_variable = byte_records(1);
const cdf_file two_record_variables = byte_records(2);

// Two records are claimed but the count is still the streaming mark
// (all ones): no record can be counted on, so none is checked.
cdf_file streaming() {
  cdf_file f = byte_records(2);
  f.numrecs = 0xFFFFFFFF;
  return f;
}

// Three dimensions of 2^32 - 1 elements: one variable over all of them has
// more bytes than 64 bits count.
cdf_file too_large() {
  cdf_file f;
  f.version = 2;
  f.dims = {{"a", 0xFFFFFFFF}, {"b", 0xFFFFFFFF}, {"c", 0xFFFFFFFF}};
  f.vars = {{"v", NC_BYTE, {0, 1, 2}}};
  return f;
}

// Records of 2^32 - 1 doubles, 2^32 - 2 of them: where the last one ends is
// beyond 64 bits.
cdf_file records_too_many() {
  cdf_file f;
  f.version = 2;
  f.numrecs = 0xFFFFFFFE;
  f.dims = {{"time", 0}, {"x", 0xFFFFFFFF}};
  f.vars = {{"v", NC_DOUBLE, {0, 1}}};
  return f;
}

INSTANTIATE_TEST_SUITE_P(
    headers, header_check,
    ::testing::Values(
        header_case{"classic_with_all_its_data", cdf_bytes(fixed_only()), header_verdict::sound},
        header_case{"offset64_with_all_its_data", cdf_bytes([] {
                      cdf_file f = fixed_only();
                      f.version = 2;
                      return f;
                    }()),
                    header_verdict::sound},
        one_byte_short("data_one_byte_short", fixed_only(), 24),
        // A lone record variable is not padded: two records of three bytes
        // end 6 bytes after the header, not 7.
        header_case{"lone_record_variable_unpadded", cdf_bytes(one_record_variable, 6),
                    header_verdict::sound},
        one_byte_short("lone_record_variable_one_byte_short", one_record_variable, 6),
        // Beside another, each is padded: the second variable's last record
        // starts 4 + 8 bytes in and ends 3 bytes later.
        header_case{"record_variables_padded", cdf_bytes(two_record_variables, 15),
                    header_verdict::sound},
        one_byte_short("record_variables_one_byte_short", two_record_variables, 15),
        header_case{"records_not_counted_yet", cdf_bytes(streaming(), 0), header_verdict::sound},
        header_case{"no_records_yet",
                    cdf_bytes(
                        [] {
                          cdf_file f = byte_records(2);
                          f.numrecs = 0;
                          return f;
                        }(),
                        0),
                    header_verdict::sound},
        header_case{"variable_larger_than_any_file", cdf_bytes(too_large(), 0),
                    header_verdict::damaged, msg::header_variables_too_large},
        header_case{
            "records_beyond_any_size", cdf_bytes(records_too_many(), 0), header_verdict::damaged,
            msg::formatted(msg::cut_off,
                           static_cast<unsigned long long>(cdf_header_size(records_too_many())),
                           msg::placed_by_header, msg::beyond_any_size)},
        header_case{
            "attributes_no_file_could_hold",
            patched(cdf_bytes(fixed_only()), be32(0x0C) + be32(1), be32(0x0C) + be32(0x7FFFFFFF)),
            header_verdict::damaged,
            msg::formatted(msg::header_claims, 2147483647ULL, msg::listed_attributes)},
        header_case{
            "attribute_of_a_type_classic_files_lack",
            patched(cdf_bytes(fixed_only()), "NumFilesInSet" + std::string(3, '\0') + be32(NC_INT),
                    "NumFilesInSet" + std::string(3, '\0') + be32(NC_INT64)),
            header_verdict::damaged, msg::formatted(msg::header_attribute_type_unknown, 10ULL)},
        header_case{"lists_out_of_order", patched(cdf_bytes(fixed_only()), be32(0x0A), be32(0x0B)),
                    header_verdict::damaged, msg::header_out_of_order},
        header_case{"cut_in_its_first_count", std::string("CDF\x01\0\0", 6),
                    header_verdict::damaged, msg::header_ends_early},
        header_case{"hdf5_file", std::string("\x89HDF\r\n\x1a\n", 8) + std::string(64, '\0'),
                    header_verdict::other_format},
        header_case{"unknown_version", patched(cdf_bytes(fixed_only()), "CDF\x01", "CDF\x03"),
                    header_verdict::other_format},
        header_case{"shorter_than_its_magic", "CD", header_verdict::other_format}),
    ::testing::PrintToStringParamName());

TEST(header_check, of_a_missing_file_leaves_it_to_the_library) {
  temp_dir dir;
  std::string problem;
  EXPECT_EQ(check_classic_header(dir.file("absent.nc").c_str(), 0, problem),
            header_verdict::other_format);
  EXPECT_EQ(problem, "");
}

// The 64-bit data format, as the library writes it: counts of eight bytes
// and types the classic formats lack.
TEST(header_check, reads_the_64_bit_data_format) {
  temp_dir dir;
  fx_file f;
  f.format = NC_FORMAT_CDF5;
  f.dims = {{"time", 2, true}, {"x", 3}};
  f.gatts = {num_att("NumFilesInSet", NC_UINT64, {1})};
  f.vars = {{"x", NC_INT64, {"x"}, {num_att("valid_max", NC_USHORT, {7})}, {1, 2, 3}},
            {"t", NC_UINT, {"time", "x"}, {}, {1, 2, 3, 4, 5, 6}}};
  const std::string path = dir.file("cdf5.nc");
  write_fixture(path, f);
  const std::string bytes = read_file_bytes(path);
  ASSERT_EQ(bytes.substr(0, 4), std::string("CDF\x05", 4));

  std::string problem;
  EXPECT_EQ(check_classic_header(path.c_str(), static_cast<long long>(bytes.size()), problem),
            header_verdict::sound)
      << problem;
  // The last record of t is its last 12 bytes.
  EXPECT_EQ(check_classic_header(path.c_str(), static_cast<long long>(bytes.size()) - 1, problem),
            header_verdict::damaged);
  EXPECT_EQ(problem, cut_off_reason(bytes.size() - 1, bytes.size()));
}

}  // namespace
