// The chunk codec: HDF5's byte shuffle and its inverse, the deflate stream
// the library's filters read, and the copies between an array and a chunk.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "codec/chunk_codec.h"

namespace {

std::vector<std::byte> counting(std::size_t n) {
  std::vector<std::byte> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::byte(i * 7 + 3);
  return v;
}

// HDF5's byte shuffle, trailing bytes included.
TEST(chunk_codec_shuffle, byte_planes_then_the_trailing_bytes) {
  std::vector<std::byte> in(11);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::byte(i);
  std::vector<std::byte> out(in.size());
  hdf5_shuffle(in.data(), out.data(), in.size(), 4);
  const std::vector<int> expected = {0, 4, 1, 5, 2, 6, 3, 7, 8, 9, 10};
  for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(static_cast<int>(out[i]), expected[i]) << i;
}

// The unshuffle undoes it for every element size, those with their own
// loops and others, with and without trailing bytes.
TEST(chunk_codec_shuffle, unshuffle_restores_every_size) {
  for (const std::size_t size : {1u, 2u, 3u, 4u, 8u, 16u}) {
    for (const std::size_t nbytes : {size, 10 * size, 10 * size + 1, 1001 * size + size / 2}) {
      const std::vector<std::byte> in = counting(nbytes);
      std::vector<std::byte> shuffled(nbytes);
      std::vector<std::byte> back(nbytes);
      hdf5_shuffle(in.data(), shuffled.data(), nbytes, size);
      hdf5_unshuffle(shuffled.data(), back.data(), nbytes, size);
      EXPECT_EQ(back, in) << "size " << size << ", " << nbytes << " bytes";
    }
  }
}

struct decode_case {
  const char* label;
  unsigned mask;                // the filters the stored chunk skipped
  long cut;                     // bytes taken off the stored chunk's end
  std::size_t flipped = 0;      // 1 + the stored byte inverted; 0: none
  std::size_t expanded_to = 0;  // the size asked for; 0: the chunk's
  bool decodes;
  friend void PrintTo(const decode_case& c, std::ostream* os) { *os << c.label; }
};

class chunk_decoding : public ::testing::TestWithParam<decode_case> {};

// A chunk of 1000 floats stored as the filters store it (or with one of
// them skipped), perhaps damaged: decoded back to the values, or refused.
TEST_P(chunk_decoding, gives_the_values_or_refuses_a_damaged_chunk) {
  const decode_case& c = GetParam();
  const std::size_t size = 4;
  const std::vector<std::byte> values = counting(4000);
  codec_scratch scratch;
  std::vector<std::byte> stored;
  if ((c.mask & DEFLATE_SKIPPED) == 0) {
    encode_chunk(scratch, 1, values.data(), values.size(), size, stored);
    if ((c.mask & SHUFFLE_SKIPPED) != 0) {
      // Deflated without the shuffle: encode the unshuffled bytes' shuffle.
      std::vector<std::byte> planes(values.size());
      hdf5_unshuffle(values.data(), planes.data(), values.size(), size);
      encode_chunk(scratch, 1, planes.data(), planes.size(), size, stored);
    }
  } else {
    stored.resize(values.size());
    if ((c.mask & SHUFFLE_SKIPPED) != 0)
      stored = values;
    else
      hdf5_shuffle(values.data(), stored.data(), values.size(), size);
  }
  stored.resize(stored.size() - static_cast<std::size_t>(c.cut));
  if (c.flipped != 0) stored[c.flipped - 1] = ~stored[c.flipped - 1];
  const std::size_t nbytes = c.expanded_to != 0 ? c.expanded_to : values.size();
  std::vector<std::byte> out(nbytes);
  codec_scratch reader;
  const bool decoded =
      decode_chunk(reader, stored.data(), stored.size(), c.mask, size, out.data(), nbytes);
  EXPECT_EQ(decoded, c.decodes);
  if (decoded) {
    EXPECT_EQ(out, values);
  }
}

INSTANTIATE_TEST_SUITE_P(
    stored, chunk_decoding,
    ::testing::Values(decode_case{"shuffled_and_deflated", 0, 0, 0, 0, true},
                      decode_case{"deflated_only", SHUFFLE_SKIPPED, 0, 0, 0, true},
                      decode_case{"shuffled_only", DEFLATE_SKIPPED, 0, 0, 0, true},
                      decode_case{"neither", SHUFFLE_SKIPPED | DEFLATE_SKIPPED, 0, 0, 0, true},
                      decode_case{"stream_cut_short", 0, 9, 0, 0, false},
                      decode_case{"stream_damaged", 0, 0, 40, 0, false},
                      decode_case{"checksum_damaged", 0, 1, 0, 0, false},
                      decode_case{"expands_to_less_than_the_chunk", 0, 0, 0, 4004, false},
                      decode_case{"expands_to_more_than_the_chunk", 0, 0, 0, 3996, false},
                      decode_case{"raw_chunk_of_the_wrong_size", DEFLATE_SKIPPED, 4, 0, 0, false}),
    ::testing::PrintToStringParamName());

// A chunk of 2 x 3 inside an array of 3 x 5, at its far corner (1, 3): only
// the 2 x 2 within the array is copied, either way.
TEST(chunk_box, copies_the_part_within_the_array) {
  const extent_t array_length[] = {3, 5};
  const extent_t chunk_length[] = {2, 3};
  const extent_t origin[] = {1, 3};
  std::vector<int> array(15);
  for (int i = 0; i < 15; ++i) array[i] = i;
  std::vector<int> chunk(6, -1);
  copy_into_chunk(reinterpret_cast<const std::byte*>(array.data()),
                  reinterpret_cast<std::byte*>(chunk.data()), array_length, chunk_length, origin, 2,
                  sizeof(int));
  EXPECT_EQ(chunk, (std::vector<int>{8, 9, -1, 13, 14, -1}));
  std::vector<int> back(15, 0);
  for (int& x : chunk) x += 100;
  copy_from_chunk(reinterpret_cast<const std::byte*>(chunk.data()),
                  reinterpret_cast<std::byte*>(back.data()), array_length, chunk_length, origin, 2,
                  sizeof(int));
  EXPECT_EQ(back, (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 108, 109, 0, 0, 0, 113, 114}));
}

}  // namespace
