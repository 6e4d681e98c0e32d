#pragma once
// JSON texts nested as deep as a test asks: the outside input that must never reach the
// program's recursive code.
#include <string>

namespace qb::test {

// `levels` arrays, one inside the other, around the number 1: "[[1]]" for 2.
inline std::string nested_arrays(size_t levels) {
  return std::string(levels, '[') + "1" + std::string(levels, ']');
}

}  // namespace qb::test
