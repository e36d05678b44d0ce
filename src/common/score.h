// Score arithmetic. A score is a signed 32-bit integer and a file's,
// line's or window's evidence is summed into one score; the sum wraps
// around like two's-complement 32-bit addition instead of overflowing
// (signed overflow is undefined in C++). Pure and thread safe.
#pragma once

#include <cstdint>

namespace zorva::score {

// a + b, wrapped to 32 bits.
constexpr int32_t WrappingAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// a - b, wrapped to 32 bits.
constexpr int32_t WrappingSub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

}  // namespace zorva::score
