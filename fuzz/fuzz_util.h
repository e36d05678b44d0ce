// Helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorva::fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Takes the first byte as a selector among `n` choices; the rest is the input.
inline unsigned Select(std::string_view& input, unsigned n) {
  if (input.empty()) return 0;
  const unsigned choice = static_cast<unsigned char>(input.front()) % n;
  input.remove_prefix(1);
  return choice;
}

}  // namespace zorva::fuzz
