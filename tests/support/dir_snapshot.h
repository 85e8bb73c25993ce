#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

/// What a directory holds, one level deep: each entry's name mapped to its
/// kind and content ("file:" with the size and a digest of the bytes, "link:"
/// and the target, "dir", or "other"), for checking that a run touched
/// nothing it was not told to.
using dir_snapshot = std::map<std::string, std::string>;

dir_snapshot snapshot_dir(const std::filesystem::path& dir);

/// `snap` without the entries named in `names`.
dir_snapshot without(dir_snapshot snap, std::initializer_list<std::string> names);

/// The names whose entries differ between `before` and `after` (added,
/// removed or changed), leaving out those in `ignored`.
std::vector<std::string> changed_entries(const dir_snapshot& before, const dir_snapshot& after,
                                         std::initializer_list<std::string> ignored = {});
