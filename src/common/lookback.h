// The cut-off of a look-back window in days ("--lookback"): files last
// modified before it are skipped. Pure and thread safe.
#pragma once

#include <chrono>
#include <cstdint>

namespace zorva::lookback {

// `now` minus `days` days. No look-back (`days` <= 0) and a window reaching
// back to or past the zero time of the clock (1970-01-01, also for days too
// many to compute with) give the zero time, which skips nothing. Never
// overflows, whatever `days` is.
inline std::chrono::system_clock::time_point CutOff(std::chrono::system_clock::time_point now, int64_t days) {
  using std::chrono::hours;
  if (days <= 0 || now <= std::chrono::system_clock::time_point{}) return {};
  const int64_t daysSinceZero = std::chrono::duration_cast<hours>(now.time_since_epoch()).count() / 24;
  if (days >= daysSinceZero) return {};
  return now - hours(24 * days);
}

}  // namespace zorva::lookback
