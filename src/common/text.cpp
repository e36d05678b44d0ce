/*
 * Text helpers for log output: printable checks and filtering, UTF-8 decoding, quoting, and
 * rendering of floats, timestamps, durations and lists. DecodeRune is the shared UTF-8 step.
 * RemoveNonASCII and Quote both call it and turn each byte it rejects into \xNN, while
 * isControlRune decides which valid characters RemoveNonASCII drops. The other functions stand
 * alone, and none of them keeps state.
 */
#include "common/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace zorva::text {

namespace {

// Characters that steer the display rather than show: C0 and C1 controls,
// DEL, the line and paragraph separators and the bidirectional controls
// (which can make a path read differently from what it is).
bool isControlRune(uint32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return true;
  if (r == 0x061C || r == 0x200E || r == 0x200F || r == 0x2028 || r == 0x2029) return true;
  return (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

}  // namespace

bool IsPrintableASCII(std::string_view s) {
  // A byte is printable when it minus 0x20 (wrapping) is at most 0x5E. The
  // blocks have no early exit inside, so that the compiler can test a whole
  // block at once.
  constexpr size_t kBlock = 32;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0;
  for (; i + kBlock <= s.size(); i += kBlock) {
    unsigned char bad = 0;
    // Subtraction wraps in unsigned char, so 0x1F gives 0xFF and 0x7F gives 0x5F, both above 0x5E,
    // while 0x20 gives 0 and 0x7E gives 0x5E.
    for (size_t k = 0; k < kBlock; ++k) bad |= static_cast<unsigned char>(p[i + k] - 0x20) > 0x5E ? 1 : 0;
    if (bad != 0) return false;
  }
  for (; i < s.size(); ++i)
    if (static_cast<unsigned char>(p[i] - 0x20) > 0x5E) return false;
  return true;
}

std::string RemoveNonASCII(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // Printable ASCII, by far the common case, is copied a run at a time.
    size_t run = i;
    while (run < s.size() && static_cast<unsigned char>(s[run]) >= 0x20 && static_cast<unsigned char>(s[run]) <= 0x7E)
      ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    const auto u = static_cast<unsigned char>(s[i]);
    uint32_t r = 0;
    // ASCII bytes skip decoding. For a lead byte of 0x80 or more, n is 0 when the bytes at i are
    // not valid UTF-8, such as a lone continuation byte or a sequence cut off at the end.
    const size_t n = u < 0x80 ? 1 : DecodeRune(s, i, r);
    if (u < 0x80) {
      i += 1;  // an ASCII control character
    } else if (n == 0) {
      // Only this one byte is escaped and skipped. The next byte is decoded afresh, so a valid
      // character right after a broken one is still kept.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
      i += 1;
    } else {
      if (!isControlRune(r)) out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string FormatFloat(double v, int exponentThreshold) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]XX
  char buf[64];
  // to_chars without a precision gives the shortest digits that read back as v; for example,
  // 1500.0 becomes 1.5e+03.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  auto epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  int exp = std::stoi(sci.substr(epos + 1));
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);

  std::string out = neg ? "-" : "";
  // Example: 1234567.0 gives digits 1234567 and exp 6, which meets the default threshold, so the
  // result is 1.234567e+06, with at least two exponent digits.
  if (exp < -4 || exp >= exponentThreshold) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out.append(".").append(digits, 1);
    char e[16];
    std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    return out + e;
  }
  if (exp < 0) {
    // Example: 0.00012 has exp -4, which stays decimal: 0. then three zeros then digits 12 gives
    // 0.00012.
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<size_t>(exp + 1) >= digits.size()) {
    // Example: 1500.0 has digits 15 and exp 3, so two zeros are appended to give 1500, with no
    // decimal point.
    out += digits + std::string(static_cast<size_t>(exp + 1) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(exp + 1)) + "." + digits.substr(static_cast<size_t>(exp + 1));
  }
  return out;
}

std::string TimestampUTC(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string TimestampUTCNow() { return TimestampUTC(std::chrono::system_clock::now()); }

size_t DecodeRune(std::string_view s, size_t i, uint32_t& r) {
  // Callers must pass i < s.size(), because the lead byte is read before any length test;
  // continuation bytes are read only after the test below.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  size_t n;
  if (c < 0x80) { r = c; return 1; }
  if ((c & 0xE0) == 0xC0) { n = 2; r = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 3; r = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 4; r = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(k) & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below the two-byte minimum 0x80), values past
  // 0x10FFFF and UTF-16 surrogates.
  static const uint32_t minFor[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < minFor[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    size_t n = DecodeRune(s, i, r);
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      i++;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (r < 0x20 || r == 0x7F) {
          std::snprintf(buf, sizeof buf, "\\x%02x", r);
          out += buf;
        } else if (r >= 0x80 && r < 0xA0) {
          std::snprintf(buf, sizeof buf, "\\u%04x", r);
          out += buf;
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  return out + "\"";
}

std::string DurationString(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-ns) : static_cast<uint64_t>(ns);
  auto frac = [](uint64_t v, uint64_t unit, const char* suffix) {
    std::string s = std::to_string(v / unit);
    uint64_t rem = v % unit;
    if (rem) {
      std::string f = std::to_string(rem);
      // Pads the remainder to one less than the unit's digit count, so that leading zeros survive:
      // 1050000ns with unit 1000000 has rem 50000, padded to 050000, trimmed to 05, giving 1.05ms.
      f = std::string(std::to_string(unit).size() - 1 - f.size(), '0') + f;
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s + suffix;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + frac(u, 1000, "\xC2\xB5s");
  if (u < 1000000000) return sign + frac(u, 1000000, "ms");
  uint64_t secsWhole = u / 1000000000;
  uint64_t h = secsWhole / 3600, m = (secsWhole / 60) % 60;
  std::string out = sign;
  if (h) out += std::to_string(h) + "h";
  // Minutes are printed whenever hours are, so 3600s gives 1h0m0s and 60s gives 1m0s. Seconds
  // always come last: 1500000000ns gives 1.5s.
  if (h || m) out += std::to_string(m) + "m";
  // Taking u modulo 60 seconds keeps the seconds within the current minute, along with their
  // fraction: 3723000000000ns gives 1h2m3s.
  return out + frac(u % 60000000000ULL, 1000000000, "s");
}

std::string JoinLimited(const std::vector<std::string>& items, size_t max) {
  std::string out;
  for (size_t i = 0; i < items.size() && i < max; ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  if (items.size() > max) out += " (and " + std::to_string(items.size() - max) + " more)";
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string ToLower(std::string_view s) {
  std::string o(s);
  for (auto& c : o)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return o;
}
bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool HasSuffix(std::string_view s, std::string_view p) {
  // The size test comes first, because s.size() - p.size() would wrap for a suffix longer than s.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\n' || s[b] == '\r' || s[b] == '\v' || s[b] == '\f')) b++;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\n' || s[e - 1] == '\r' || s[e - 1] == '\v' || s[e - 1] == '\f')) e--;
  return std::string(s.substr(b, e - b));
}

}  // namespace zorva::text
