#pragma once

#include <cstddef>

#include "common/shared_settings.h"
#include "ingest/heap.h"

/// One record of one decomposed variable over the whole domain.
using assembly_buffer = heap_ptr<std::byte[]>;

/// A zero-filled buffer of `size` bytes, or null when the memory cannot be
/// had. Large buffers are backed by transparent huge pages where the system
/// allows.
assembly_buffer allocate_assembly_buffer(std::size_t size);

/// For a netCDF-4 output (nothing otherwise), makes the allocator keep blocks
/// up to twice the storage's chunk limit (at least 4 MiB,
/// at most 32 MiB) in the heap for reuse, instead of mapping each afresh
/// from the kernel and returning it when it is freed. Larger blocks, such as
/// most assembly buffers, are still mapped.
void keep_chunk_buffers_in_heap(const storage_settings& storage);

/// Pieces up to a size share one buffer, kept from piece to piece: with
/// thousands of small tiles the allocation would cost more than the piece.
struct piece_buffer {
  heap_ptr<std::byte[]> kept;
  std::size_t bytes = 0;
};
