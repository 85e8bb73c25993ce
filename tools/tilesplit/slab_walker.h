#pragma once

#include <cstddef>
#include <vector>

/// Walks a hyperslab of `extent` elements per dimension in sub-slabs of at most
/// `budget` bytes (never less than one element), in C order, so that a copy
/// holds one sub-slab in memory at a time. The innermost dimensions are taken
/// whole as long as they fit; the next one outwards is cut into runs; the
/// dimensions outside it are stepped one index at a time.
class slab_walker {
 public:
  slab_walker(std::vector<std::size_t> extent, std::size_t element_size, std::size_t budget);

  /// Moves to the next sub-slab (the first on the first call); false when the
  /// hyperslab is exhausted, at once when it has no elements.
  bool next();

  /// Where the current sub-slab starts within the hyperslab, and its extent.
  const std::vector<std::size_t>& offset() const { return offset_; }
  const std::vector<std::size_t>& count() const { return count_; }

  /// The size in bytes of the largest sub-slab: the buffer a copy needs.
  std::size_t max_bytes() const { return max_bytes_; }

 private:
  std::vector<std::size_t> extent_;
  std::vector<std::size_t> offset_;
  std::vector<std::size_t> count_;
  std::size_t cut_dim_ = 0;  // the dimension cut into runs of `step_`
  std::size_t step_ = 1;
  std::size_t max_bytes_ = 0;
  bool started_ = false;
  bool empty_ = false;
};
