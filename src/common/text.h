// Text helpers shared by every subsystem: the printable filter, number and
// time texts in the forms the log lines use, quoting, durations.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::text {

// The printable form of a text for log lines and reported paths: printable
// ASCII and valid UTF-8 characters stay as they are (a file named café.txt
// is reported as such); control characters (C0, DEL, C1, the line and
// paragraph separators and the bidirectional controls) are removed without
// replacement; each byte that is not part of valid UTF-8 becomes the four
// characters \xNN (lower-case hex). Text of printable ASCII only comes out
// unchanged, and the result is always valid UTF-8.
std::string RemoveNonASCII(std::string_view s);
// True when every byte of `s` is printable ASCII (0x20..0x7E): then
// RemoveNonASCII(s) == s.
bool IsPrintableASCII(std::string_view s);

// Shortest decimal text that reads back as exactly `v`, switching to
// exponent form (1.2e+06, 1e-05) when the decimal exponent is below -4 or at
// least `exponentThreshold` (6 is the form of event values in log lines).
// NaN and infinities print as NaN, +Inf and -Inf.
std::string FormatFloat(double v, int exponentThreshold = 6);

// UTC timestamp "2018-09-28T09:01:41Z" (no fractions).
std::string TimestampUTC(std::chrono::system_clock::time_point t);
std::string TimestampUTCNow();

// Double-quoted text with special characters escaped (Go-style %q):
// \a \b \f \n \r \t \v \\ \" and \xNN for other non-printable bytes,
// \uNNNN / \UNNNNNNNN for non-printable runes of valid UTF-8.
std::string Quote(std::string_view s);

// Duration text in the compact form "10s", "1m0s", "1h2m3s", "1.5s", "250ms".
std::string DurationString(std::chrono::nanoseconds d);

// Decodes one UTF-8 character at s[i] into `rune`; returns its length in
// bytes, or 0 when the bytes there are not valid UTF-8.
size_t DecodeRune(std::string_view s, size_t i, uint32_t& rune);

// Lower-case hex of every byte ("00ff10").
std::string HexEncode(std::string_view bytes);

// The first `max` items joined with ", ", then " (and N more)" for the rest.
std::string JoinLimited(const std::vector<std::string>& items, size_t max);
// ASCII letters only; other bytes are kept as they are.
std::string ToLower(std::string_view s);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::string TrimSpace(std::string_view s);

}  // namespace zorva::text
