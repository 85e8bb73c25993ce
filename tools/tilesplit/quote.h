#pragma once

#include <string>
#include <string_view>

/// `text` in double quotes, as messages name files, dimensions and variables.
inline std::string in_quotes(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}
