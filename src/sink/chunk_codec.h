#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct libdeflate_compressor;

/// Frees a compressor of libdeflate.
struct compressor_free {
  void operator()(libdeflate_compressor* c) const;
};
using compressor_ptr = std::unique_ptr<libdeflate_compressor, compressor_free>;

/// A compressor at `level` (1 to 9); null when there is no memory for it.
compressor_ptr make_compressor(int level);

/// HDF5's byte shuffle: of the `nbytes / size` whole elements, byte k of
/// element i goes to `out[k * n + i]`; the trailing `nbytes % size` bytes
/// follow the byte planes unchanged. One-byte elements, or a single element,
/// are copied as they are.
void hdf5_shuffle(const std::byte* in, std::byte* out, std::size_t nbytes, std::size_t size);

/// What a worker keeps from chunk to chunk: its compressor and the shuffled copy.
struct codec_scratch {
  compressor_ptr compressor;
  std::vector<std::byte> shuffled;
};

/// Encodes the chunk `raw` (`nbytes`, elements of `size` bytes) as the
/// library's shuffle then deflate filters store it, into `encoded` (resized
/// to the stored length). The deflate stream is kept even when it is not
/// smaller, as the library keeps it, so its filter mask is always 0. Throws
/// std::bad_alloc when memory fails.
void encode_chunk(codec_scratch& scratch, int level, const std::byte* raw, std::size_t nbytes,
                  std::size_t size, std::vector<std::byte>& encoded);
