#include "codec/chunk_codec.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <new>

void compressor_free::operator()(libdeflate_compressor* c) const {
  libdeflate_free_compressor(c);
}

void compressor_free::operator()(libdeflate_decompressor* d) const {
  libdeflate_free_decompressor(d);
}

compressor_ptr make_compressor(int level) {
  return compressor_ptr(libdeflate_alloc_compressor(level));
}

namespace {

// Moves n elements of `size` bytes into their byte planes (shuffling) or
// back; a size known when compiled (`fixed`) lets the loops run several
// times faster, for the usual sizes.
template <bool shuffling, std::size_t fixed>
void move_planes(const std::byte* in, std::byte* out, std::size_t n, std::size_t size) {
  const std::size_t s = fixed != 0 ? fixed : size;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < s; ++k) {
      if constexpr (shuffling)
        out[k * n + i] = in[i * s + k];
      else
        out[i * s + k] = in[k * n + i];
    }
}

template <bool shuffling>
void byte_planes(const std::byte* in, std::byte* out, std::size_t nbytes, std::size_t size) {
  const std::size_t n = size == 0 ? 0 : nbytes / size;
  if (size <= 1 || n <= 1) {
    std::memcpy(out, in, nbytes);
    return;
  }
  switch (size) {
    case 2:
      move_planes<shuffling, 2>(in, out, n, size);
      break;
    case 4:
      move_planes<shuffling, 4>(in, out, n, size);
      break;
    case 8:
      move_planes<shuffling, 8>(in, out, n, size);
      break;
    default:
      move_planes<shuffling, 0>(in, out, n, size);
  }
  // The bytes past the last whole element stay where they are.
  const std::size_t whole = n * size;
  std::memcpy(out + whole, in + whole, nbytes - whole);
}

}  // namespace

void hdf5_shuffle(const std::byte* in, std::byte* out, std::size_t nbytes, std::size_t size) {
  byte_planes<true>(in, out, nbytes, size);
}

void hdf5_unshuffle(const std::byte* in, std::byte* out, std::size_t nbytes, std::size_t size) {
  byte_planes<false>(in, out, nbytes, size);
}

void encode_chunk(codec_scratch& scratch, int level, const std::byte* raw, std::size_t nbytes,
                  std::size_t size, std::vector<std::byte>& encoded) {
  if (!scratch.compressor) {
    scratch.compressor = make_compressor(level);
    if (!scratch.compressor) throw std::bad_alloc();
  }
  scratch.shuffled.resize(nbytes);
  hdf5_shuffle(raw, scratch.shuffled.data(), nbytes, size);
  encoded.resize(libdeflate_zlib_compress_bound(scratch.compressor.get(), nbytes));
  // The bound always holds the stream: a result of 0 cannot happen here.
  const std::size_t stored = libdeflate_zlib_compress(
      scratch.compressor.get(), scratch.shuffled.data(), nbytes, encoded.data(), encoded.size());
  encoded.resize(stored);
}

bool decode_chunk(codec_scratch& scratch, const std::byte* stored, std::size_t length,
                  unsigned filter_mask, std::size_t size, std::byte* out, std::size_t nbytes) {
  const bool shuffled = (filter_mask & SHUFFLE_SKIPPED) == 0 && size > 1;
  std::byte* inflated = out;
  if (shuffled) {
    scratch.shuffled.resize(nbytes);
    inflated = scratch.shuffled.data();
  }
  if ((filter_mask & DEFLATE_SKIPPED) != 0) {
    if (length != nbytes) return false;
    std::memcpy(inflated, stored, nbytes);
  } else {
    if (!scratch.decompressor) {
      scratch.decompressor = decompressor_ptr(libdeflate_alloc_decompressor());
      if (!scratch.decompressor) throw std::bad_alloc();
    }
    // The stream must fill the chunk exactly, and its checksum must hold.
    std::size_t expanded = 0;
    if (libdeflate_zlib_decompress(scratch.decompressor.get(), stored, length, inflated, nbytes,
                                   &expanded) != LIBDEFLATE_SUCCESS ||
        expanded != nbytes)
      return false;
  }
  if (shuffled) hdf5_unshuffle(inflated, out, nbytes, size);
  return true;
}

namespace {

// Calls copy(position in the array, position in the chunk, bytes) for each
// run of the last dimension the chunk and the array share.
template <class Copy>
void walk_chunk_box(const extent_t* array_length, const extent_t* chunk_length,
                    const extent_t* origin, std::size_t rank, std::size_t size, Copy copy) {
  if (rank == 0) {
    copy(0, 0, size);
    return;
  }
  // The lengths of the chunk's part within the array.
  extent_t inside[MAX_CHUNK_RANK];
  const std::size_t last = rank - 1;
  for (std::size_t i = 0; i < rank; ++i) {
    if (origin[i] >= array_length[i]) return;
    inside[i] = std::min(chunk_length[i], array_length[i] - origin[i]);
  }
  const std::size_t run = static_cast<std::size_t>(inside[last]) * size;
  // The position within the chunk along every dimension but the last.
  extent_t at[MAX_CHUNK_RANK] = {};
  for (;;) {
    std::size_t in_array = 0;
    std::size_t in_chunk = 0;
    for (std::size_t i = 0; i < rank; ++i) {
      const extent_t within = i == last ? 0 : at[i];
      in_array = in_array * array_length[i] + origin[i] + within;
      in_chunk = in_chunk * chunk_length[i] + within;
    }
    copy(in_array * size, in_chunk * size, run);
    std::size_t i = last;
    for (;;) {
      if (i == 0) return;
      --i;
      if (++at[i] < inside[i]) break;
      at[i] = 0;
    }
  }
}

}  // namespace

void copy_into_chunk(const std::byte* array, std::byte* chunk, const extent_t* array_length,
                     const extent_t* chunk_length, const extent_t* origin, std::size_t rank,
                     std::size_t size) {
  walk_chunk_box(
      array_length, chunk_length, origin, rank, size,
      [&](std::size_t a, std::size_t c, std::size_t n) { std::memcpy(chunk + c, array + a, n); });
}

void copy_from_chunk(const std::byte* chunk, std::byte* array, const extent_t* array_length,
                     const extent_t* chunk_length, const extent_t* origin, std::size_t rank,
                     std::size_t size) {
  walk_chunk_box(
      array_length, chunk_length, origin, rank, size,
      [&](std::size_t a, std::size_t c, std::size_t n) { std::memcpy(array + a, chunk + c, n); });
}
