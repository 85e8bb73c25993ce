#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct libdeflate_compressor;
struct libdeflate_decompressor;

/// Frees a compressor or decompressor of libdeflate.
struct compressor_free {
  void operator()(libdeflate_compressor* c) const;
  void operator()(libdeflate_decompressor* d) const;
};
using compressor_ptr = std::unique_ptr<libdeflate_compressor, compressor_free>;
using decompressor_ptr = std::unique_ptr<libdeflate_decompressor, compressor_free>;

/// A compressor at `level` (1 to 9); null when there is no memory for it.
compressor_ptr make_compressor(int level);

/// HDF5's byte shuffle: of the `nbytes / size` whole elements, byte k of
/// element i goes to `out[k * n + i]`; the trailing `nbytes % size` bytes
/// follow the byte planes unchanged. One-byte elements, or a single element,
/// are copied as they are.
void hdf5_shuffle(const std::byte* in, std::byte* out, std::size_t nbytes, std::size_t size);

/// The inverse of hdf5_shuffle.
void hdf5_unshuffle(const std::byte* in, std::byte* out, std::size_t nbytes, std::size_t size);

/// What a worker keeps from chunk to chunk: its compressor, decompressor,
/// the shuffled copy and an expanded chunk.
struct codec_scratch {
  compressor_ptr compressor;
  decompressor_ptr decompressor;
  std::vector<std::byte> shuffled;
  std::vector<std::byte> expanded;
};

/// Encodes the chunk `raw` (`nbytes`, elements of `size` bytes) as the
/// library's shuffle then deflate filters store it, into `encoded` (resized
/// to the stored length). The deflate stream is kept even when it is not
/// smaller, as the library keeps it, so its filter mask is always 0. Throws
/// std::bad_alloc when memory fails.
void encode_chunk(codec_scratch& scratch, int level, const std::byte* raw, std::size_t nbytes,
                  std::size_t size, std::vector<std::byte>& encoded);

/// The filter mask bits of a chunk stored through shuffle then deflate: a
/// set bit is a filter the chunk skipped.
constexpr unsigned SHUFFLE_SKIPPED = 1U;
constexpr unsigned DEFLATE_SKIPPED = 2U;

/// Decodes a chunk stored through shuffle then deflate (`stored`, `length`
/// bytes, with its filter mask) into `out`, `nbytes` bytes of elements of
/// `size` bytes. False when the stored bytes do not expand to exactly that
/// many (a damaged chunk). Throws std::bad_alloc when memory fails.
bool decode_chunk(codec_scratch& scratch, const std::byte* stored, std::size_t length,
                  unsigned filter_mask, std::size_t size, std::byte* out, std::size_t nbytes);

/// A length or position along a dimension, of the type HDF5 counts them in
/// (its hsize_t).
using extent_t = unsigned long long;

/// The most dimensions an HDF5 dataset has.
constexpr std::size_t MAX_CHUNK_RANK = 32;

/// Copies a chunk's part of an array into the chunk, for `rank` dimensions
/// (at most MAX_CHUNK_RANK), last fastest: `array` has the lengths
/// `array_length`, the chunk `chunk_length`, and the chunk's first element
/// lies at `origin` of the array. The part of the chunk past the array's
/// edges is left as it was.
void copy_into_chunk(const std::byte* array, std::byte* chunk, const extent_t* array_length,
                     const extent_t* chunk_length, const extent_t* origin, std::size_t rank,
                     std::size_t size);

/// The other way: the chunk's values within the array into the array.
void copy_from_chunk(const std::byte* chunk, std::byte* array, const extent_t* array_length,
                     const extent_t* chunk_length, const extent_t* origin, std::size_t rank,
                     std::size_t size);
