#include "support/dir_snapshot.h"

#include "support/nc_fixture.h"

dir_snapshot snapshot_dir(const std::filesystem::path& dir) {
  dir_snapshot snap;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_symlink())
      snap[name] = "link:" + std::filesystem::read_symlink(entry.path()).string();
    else if (entry.is_regular_file())
      snap[name] = "file:" + read_file_bytes(entry.path().string());
    else if (entry.is_directory())
      snap[name] = "dir";
    else
      snap[name] = "other";
  }
  return snap;
}

dir_snapshot without(dir_snapshot snap, std::initializer_list<std::string> names) {
  for (const std::string& name : names) snap.erase(name);
  return snap;
}

std::vector<std::string> changed_entries(const dir_snapshot& before, const dir_snapshot& after,
                                         std::initializer_list<std::string> ignored) {
  const dir_snapshot a = without(before, ignored);
  const dir_snapshot b = without(after, ignored);
  std::vector<std::string> names;
  for (const auto& [name, content] : a) {
    const auto it = b.find(name);
    if (it == b.end() || it->second != content) names.push_back(name);
  }
  for (const auto& [name, content] : b)
    if (a.find(name) == a.end()) names.push_back(name);
  return names;
}
