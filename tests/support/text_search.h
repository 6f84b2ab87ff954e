#pragma once
// Searching what a program wrote: its log, its standard output.
#include <cstddef>
#include <string_view>

namespace varnock::test {

// How often `part` occurs in `text`, overlapping occurrences included.
inline size_t count_of(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace varnock::test
