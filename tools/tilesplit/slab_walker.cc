#include "slab_walker.h"

#include <algorithm>
#include <utility>

slab_walker::slab_walker(std::vector<std::size_t> extent, std::size_t element_size,
                         std::size_t budget)
    : extent_(std::move(extent)), offset_(extent_.size(), 0), count_(extent_.size(), 1) {
  const std::size_t rank = extent_.size();
  empty_ = std::find(extent_.begin(), extent_.end(), 0) != extent_.end();
  const std::size_t budget_elements = std::max<std::size_t>(1, budget / element_size);

  // Take whole inner dimensions while they fit; `inner` counts their elements.
  std::size_t inner = 1;
  std::size_t d = rank;
  while (d > 0 && extent_[d - 1] <= budget_elements / inner) {
    --d;
    inner *= extent_[d];
    count_[d] = extent_[d];
  }
  if (d == 0) {
    // Everything fits in one sub-slab (a scalar too).
    cut_dim_ = 0;
    step_ = rank == 0 ? 1 : extent_[0];
  } else {
    cut_dim_ = d - 1;
    step_ = std::max<std::size_t>(1, budget_elements / inner);
    count_[cut_dim_] = step_;
  }
  max_bytes_ = inner * element_size * (d == 0 ? 1 : step_);
}

bool slab_walker::next() {
  if (empty_) return false;
  if (!started_) {
    started_ = true;
    return true;
  }
  if (extent_.empty()) return false;

  offset_[cut_dim_] += step_;
  if (offset_[cut_dim_] < extent_[cut_dim_]) {
    count_[cut_dim_] = std::min(step_, extent_[cut_dim_] - offset_[cut_dim_]);
    return true;
  }
  offset_[cut_dim_] = 0;
  count_[cut_dim_] = std::min(step_, extent_[cut_dim_]);
  // Carry into the outer dimensions, which step one index at a time.
  for (std::size_t d = cut_dim_; d > 0; --d) {
    if (++offset_[d - 1] < extent_[d - 1]) return true;
    offset_[d - 1] = 0;
  }
  empty_ = true;  // exhausted: every later call returns false too
  return false;
}
