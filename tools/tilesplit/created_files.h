#pragma once

#include <cstddef>
#include <string>
#include <vector>

/// The tiles this run has created. Unless keep() is called, the destructor
/// removes every one of them, so a run that fails at any step leaves nothing
/// half-written behind.
class created_files {
 public:
  created_files() = default;
  created_files(const created_files&) = delete;
  created_files& operator=(const created_files&) = delete;
  ~created_files();

  /// Room for `count` tiles, so that add() does not grow the list.
  void reserve(std::size_t count) { paths_.reserve(count); }

  void add(const std::string& path) { paths_.push_back(path); }

  /// The run succeeded: the tiles stay.
  void keep() { paths_.clear(); }

 private:
  std::vector<std::string> paths_;
};
