#pragma once

#include <cstddef>

#include "ingest/heap.h"

/// One record of one decomposed variable over the whole domain.
using assembly_buffer = heap_ptr<std::byte[]>;

/// A zero-filled buffer of `size` bytes, or null when the memory cannot be
/// had. Large buffers are backed by transparent huge pages where the system
/// allows.
assembly_buffer allocate_assembly_buffer(std::size_t size);
