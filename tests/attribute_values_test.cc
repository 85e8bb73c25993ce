// The conversion of attribute values in process: one value from any type to
// any other (missing values are taken in the variable's type), and the
// reading of an attribute of a fixed number of integers ("domain_decomposition",
// "NumFilesInSet"). A whole run shows these only through what a tile's
// attribute makes of the join; here every type and every edge is a case.

#include <gtest/gtest.h>
#include <netcdf.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "common/nc_handle.h"
#include "ingest/attribute_values.h"
#include "support/nc_fixture.h"
#include "support/temp_dir.h"

namespace {

template <typename T>
std::vector<unsigned char> bytes_of(T value) {
  std::vector<unsigned char> bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

// A float NaN with a payload, and signaling: any conversion on the way
// would make it quiet.
const std::vector<unsigned char> signaling_nan = bytes_of(std::uint32_t{0x7f812345u});

struct conversion_case {
  const char* label;
  nc_type from;
  std::vector<unsigned char> value;  // the bytes of one value of `from`
  nc_type to;
  bool converts;
  std::vector<unsigned char> want;  // the bytes of the converted value
  friend void PrintTo(const conversion_case& c, std::ostream* os) { *os << c.label; }
};

class value_conversion : public ::testing::TestWithParam<conversion_case> {};

TEST_P(value_conversion, gives_the_value_in_the_other_type_or_refuses) {
  const conversion_case& c = GetParam();
  unsigned char out[8];
  std::memset(out, 0xAB, sizeof out);
  ASSERT_EQ(convert_value(c.value.data(), c.from, c.to, out), c.converts);
  if (c.converts) {
    EXPECT_EQ(std::vector<unsigned char>(out, out + c.want.size()), c.want);
  }
}

constexpr double inf = std::numeric_limits<double>::infinity();
const std::vector<unsigned char> none;

INSTANTIATE_TEST_SUITE_P(
    values, value_conversion,
    ::testing::Values(
        // The same type is copied bit for bit, whatever the bits.
        conversion_case{"same_type_keeps_a_signaling_nan", NC_FLOAT, signaling_nan, NC_FLOAT, true,
                        signaling_nan},
        conversion_case{"same_type_keeps_negative_zero", NC_DOUBLE, bytes_of(-0.0), NC_DOUBLE, true,
                        bytes_of(-0.0)},
        conversion_case{"same_type_copies_text", NC_CHAR, bytes_of('L'), NC_CHAR, true,
                        bytes_of('L')},
        conversion_case{"int_to_short", NC_INT, bytes_of(-300), NC_SHORT, true,
                        bytes_of(short{-300})},
        conversion_case{"int_beyond_short", NC_INT, bytes_of(40000), NC_SHORT, false, none},
        conversion_case{"short_to_byte_at_its_lowest", NC_SHORT, bytes_of(short{-128}), NC_BYTE,
                        true, bytes_of(static_cast<signed char>(-128))},
        conversion_case{"short_below_byte", NC_SHORT, bytes_of(short{-129}), NC_BYTE, false, none},
        conversion_case{"ubyte_to_short", NC_UBYTE, bytes_of(static_cast<unsigned char>(255)),
                        NC_SHORT, true, bytes_of(short{255})},
        conversion_case{"ubyte_beyond_byte", NC_UBYTE, bytes_of(static_cast<unsigned char>(255)),
                        NC_BYTE, false, none},
        conversion_case{"negative_to_unsigned", NC_INT, bytes_of(-1), NC_USHORT, false, none},
        conversion_case{"fraction_toward_zero", NC_DOUBLE, bytes_of(-2.75), NC_INT, true,
                        bytes_of(-2)},
        conversion_case{"double_to_float", NC_DOUBLE, bytes_of(-999.0), NC_FLOAT, true,
                        bytes_of(-999.0f)},
        conversion_case{"double_beyond_float", NC_DOUBLE, bytes_of(1e39), NC_FLOAT, false, none},
        conversion_case{"infinity_to_float", NC_DOUBLE, bytes_of(-inf), NC_FLOAT, true,
                        bytes_of(-std::numeric_limits<float>::infinity())},
        conversion_case{"nan_to_int", NC_DOUBLE, bytes_of(std::numeric_limits<double>::quiet_NaN()),
                        NC_INT, false, none},
        conversion_case{"largest_int64_to_double", NC_INT64, bytes_of(LLONG_MAX), NC_DOUBLE, true,
                        bytes_of(9223372036854775808.0)},
        conversion_case{"largest_uint64_beyond_int64", NC_UINT64, bytes_of(ULLONG_MAX), NC_INT64,
                        false, none},
        conversion_case{"largest_uint_to_int64", NC_UINT, bytes_of(4294967295u), NC_INT64, true,
                        bytes_of(4294967295LL)},
        conversion_case{"text_to_number", NC_CHAR, bytes_of('7'), NC_INT, false, none},
        conversion_case{"number_to_text", NC_INT, bytes_of(55), NC_CHAR, false, none},
        conversion_case{"string_type", NC_STRING, bytes_of(0LL), NC_DOUBLE, false, none}),
    ::testing::PrintToStringParamName());

// ---------------------------------------------------------------------------
// read_integer_attribute, on an attribute of variable x (or a global one) of a
// netCDF-4 file, which can hold every type.

struct integer_case {
  const char* label;
  fx_att att;
  int count;  // values asked for
  attr_read result;
  std::vector<long long> want;  // with `ok`
  bool global = false;
  friend void PrintTo(const integer_case& c, std::ostream* os) { *os << c.label; }
};

class integer_attribute : public ::testing::TestWithParam<integer_case> {};

TEST_P(integer_attribute, takes_exactly_that_many_integers) {
  const integer_case& c = GetParam();
  temp_dir dir;
  fx_file f;
  f.format = NC_FORMAT_NETCDF4;
  f.dims = {{"x", 2}};
  f.vars = {{"x", NC_DOUBLE, {"x"}, {}, {1, 2}}};
  (c.global ? f.gatts : f.vars[0].atts).push_back(c.att);
  const std::string path = dir.file("tile.nc");
  write_fixture(path, f);

  // The version-2 calls report an absent attribute by status alone, as in the
  // tool, instead of ending the process.
  ncopts = 0;
  const nc_handle file(ncopen(path.c_str(), NC_NOWRITE));
  ASSERT_TRUE(file.is_open());
  constexpr long long untouched = 0x5A5A5A5A5A5A5A5ALL;
  std::vector<long long> values(static_cast<std::size_t>(c.count) + 1, untouched);
  EXPECT_EQ(read_integer_attribute(file.id, c.global ? NC_GLOBAL : 0, "domain_decomposition",
                                   c.count, values.data()),
            c.result);
  if (c.result == attr_read::ok) {
    EXPECT_EQ(std::vector<long long>(values.begin(), values.end() - 1), c.want);
  }
  EXPECT_EQ(values.back(), untouched) << "written past the values asked for";
}

fx_att dd(nc_type type, std::vector<double> values) {
  return num_att("domain_decomposition", type, std::move(values));
}

INSTANTIATE_TEST_SUITE_P(
    attributes, integer_attribute,
    ::testing::Values(
        integer_case{"int", dd(NC_INT, {1, 12, 5, 8}), 4, attr_read::ok, {1, 12, 5, 8}},
        integer_case{"short", dd(NC_SHORT, {-3, 0, 7, 32767}), 4, attr_read::ok, {-3, 0, 7, 32767}},
        integer_case{"byte", dd(NC_BYTE, {-128, 127}), 2, attr_read::ok, {-128, 127}},
        integer_case{"ubyte", dd(NC_UBYTE, {255, 0}), 2, attr_read::ok, {255, 0}},
        integer_case{"uint", dd(NC_UINT, {4294967295.0}), 1, attr_read::ok, {4294967295LL}},
        integer_case{"int64_beyond_int",
                     dd(NC_INT64, {1, 1099511627776.0}),
                     2,
                     attr_read::ok,
                     {1, 1099511627776LL}},
        integer_case{"int64_extremes",
                     dd(NC_INT64, {-9.2e18, 9.2e18}),
                     2,
                     attr_read::ok,
                     {-9200000000000000000LL, 9200000000000000000LL}},
        // Kept as the top of the signed range, which every caller refuses.
        integer_case{"uint64_beyond_int64", dd(NC_UINT64, {1.8e19}), 1, attr_read::ok, {LLONG_MAX}},
        integer_case{"global", dd(NC_INT, {3}), 1, attr_read::ok, {3}, true},
        integer_case{"float", dd(NC_FLOAT, {1, 12, 5, 8}), 4, attr_read::wrong_shape},
        integer_case{"double", dd(NC_DOUBLE, {1, 12, 5, 8}), 4, attr_read::wrong_shape},
        integer_case{"text", text_att("domain_decomposition", "1 12 5 8"), 4,
                     attr_read::wrong_shape},
        integer_case{"fewer_values", dd(NC_INT, {1, 12, 5}), 4, attr_read::wrong_shape},
        integer_case{"more_values", dd(NC_INT, {1, 12, 5, 8, 9}), 4, attr_read::wrong_shape},
        integer_case{"no_values", dd(NC_INT, {}), 1, attr_read::wrong_shape},
        integer_case{"absent", num_att("other", NC_INT, {1, 12, 5, 8}), 4, attr_read::absent}),
    ::testing::PrintToStringParamName());

}  // namespace
