/*
 * Records the entries of a directory as a sorted map of names to short descriptions, and finds the
 * differences between two such maps. Files are reduced to a size and a digest, so a comparison
 * needs no copy of their contents. The digest uses std::hash, whose results are only guaranteed to
 * agree within one run of a program, so snapshots should not be stored for a later run.
 */
#include "support/dir_snapshot.h"

#include <fstream>
#include <functional>
#include <stdexcept>
#include <string_view>

namespace {

// The size and a digest of a file's bytes, read in chunks: a test input may
// be a sparse file of gigabytes.
std::string content_digest(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("snapshot_dir: cannot read " + path.string());
  std::string chunk(std::size_t{1} << 20, '\0');
  std::size_t digest = 0, size = 0;
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    // The multiplication is done before the XOR, which makes the digest depend on the order of the
    // chunks. The last read usually comes up short and fails, so gcount() tells how many bytes
    // still have to be counted.
    digest = digest * 1099511628211ull ^ std::hash<std::string_view>{}({chunk.data(), n});
    size += n;
  }
  return std::to_string(size) + ":" + std::to_string(digest);
}

}  // namespace

dir_snapshot snapshot_dir(const std::filesystem::path& dir) {
  dir_snapshot snap;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // Links must be tested first, because the other two tests follow them. A change in the content
    // of a link's target does not show.
    if (entry.is_symlink())
      snap[name] = "link:" + std::filesystem::read_symlink(entry.path()).string();
    else if (entry.is_regular_file())
      snap[name] = "file:" + content_digest(entry.path());
    else if (entry.is_directory())
      snap[name] = "dir";
    else
      snap[name] = "other";
  }
  return snap;
}

// The map is passed by value, so the caller's snapshot stays as it is. Names it does not hold are
// ignored.
dir_snapshot without(dir_snapshot snap, std::initializer_list<std::string> names) {
  for (const std::string& name : names) snap.erase(name);
  return snap;
}

std::vector<std::string> changed_entries(const dir_snapshot& before, const dir_snapshot& after,
                                         std::initializer_list<std::string> ignored) {
  const dir_snapshot a = without(before, ignored);
  const dir_snapshot b = without(after, ignored);
  std::vector<std::string> names;
  // This pass finds removed and changed entries, the next one added entries. No name can turn up
  // in both.
  for (const auto& [name, content] : a) {
    const auto it = b.find(name);
    if (it == b.end() || it->second != content) names.push_back(name);
  }
  for (const auto& [name, content] : b)
    if (a.find(name) == a.end()) names.push_back(name);
  return names;
}
