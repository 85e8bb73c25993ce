/*
 * Shuffles a raw chunk's bytes into a scratch buffer and compresses them into a zlib stream;
 * compressor and buffer stay in the scratch, so it serves one thread at a time.
 */
#include "sink/chunk_codec.h"

#include <libdeflate.h>

#include <cstring>
#include <new>

void compressor_free::operator()(libdeflate_compressor* c) const {
  libdeflate_free_compressor(c);
}

compressor_ptr make_compressor(int level) {
  return compressor_ptr(libdeflate_alloc_compressor(level));
}

void hdf5_shuffle(const std::byte* in, std::byte* out, std::size_t nbytes, std::size_t size) {
  const std::size_t n = size == 0 ? 0 : nbytes / size;
  if (size <= 1 || n <= 1) {
    std::memcpy(out, in, nbytes);
    return;
  }
  // With 10 bytes and size 4, n is 2: bytes 0 to 7 come out as 0 4 1 5 2 6 3 7, then 8 and 9
  // follow.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < size; ++k) out[k * n + i] = in[i * size + k];
  const std::size_t whole = n * size;
  std::memcpy(out + whole, in + whole, nbytes - whole);
}

void encode_chunk(codec_scratch& scratch, int level, const std::byte* raw, std::size_t nbytes,
                  std::size_t size, std::vector<std::byte>& encoded) {
  // The level counts only here: later calls with this scratch reuse the compressor whatever level
  // they pass.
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
