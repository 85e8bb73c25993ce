#pragma once

#include <cstddef>

#include "ingest/heap.h"

/// One record of one decomposed variable over the whole domain.
using assembly_buffer = heap_ptr<std::byte[]>;

/// A zero-filled buffer of `size` bytes, or null when the memory cannot be
/// had. Large buffers are backed by transparent huge pages where the system
/// allows.
assembly_buffer allocate_assembly_buffer(std::size_t size);

/// Makes the allocator keep blocks up to twice `chunk_limit` (at least 4 MiB,
/// at most 32 MiB) in the heap for reuse, instead of mapping each afresh
/// from the kernel and returning it when it is freed. Larger blocks, such as
/// most assembly buffers, are still mapped.
void keep_chunk_buffers_in_heap(long long chunk_limit);
