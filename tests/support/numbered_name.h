#pragma once

#include <string>
#include <vector>

// The names of a numbered set of files, as tilesplit writes them and
// tilestitch looks for them: "out.nc.0007".

/// `base`, a point and `n` padded with zeros to `width` digits (more digits
/// when `n` needs them).
std::string numbered_name(const std::string& base, int width, int n);

/// The numbered names of `count` consecutive numbers from `first`.
std::vector<std::string> numbered_names(const std::string& base, int width, int first, int count);
