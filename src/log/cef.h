// ArcSight Common Event Format (CEF) for syslog receivers: turns the DEFAULT
// syslog text of an event ("ZORVA: Alert: MODULE: Filescan MESSAGE: ...")
// into one CEF record.
//
// Pure functions over text; the compiled patterns are built once and shared,
// so every function here is safe to call from several threads.
//
// Values are escaped the CEF way before they reach the record: in the header
// (the event name) backslash and "|", in the extension (the key values and
// msg=) backslash and "=". File names and matched data are attacker
// controlled and must not be able to add header fields or extension keys.
#pragma once

#include <string>
#include <string_view>

namespace zorva::log {

// Doubles every backslash, then escapes every "=" (extension values).
std::string escapeCEF(std::string_view s);
// Doubles every backslash, then escapes every "|" (header fields).
std::string escapeCEFHeader(std::string_view s);

// CRC-32 (IEEE) of the bytes in lower-case hexadecimal without leading zeros.
std::string getUID(std::string_view s);

// CEF severity for a syslog priority (its severity is priority % 8):
// alert 10, error 5, warning 8, notice 4, info 3, debug 1; 0 otherwise.
int cefSeverity(int priority);

// The extension of a key-pair text " FILE: /tmp/x SCORE: 120 ..." (values
// already escaped): known keys to their CEF names, SCORE & co. to cn<n>,
// RUNLEVEL & co. to cs<n>, every other "KEY: " to "key=". Trimmed.
std::string applyCEF(const std::string& pairs);

// The whole CEF record for a DEFAULT syslog text and its priority.
std::string transformCEF(const std::string& text, int priority);

}  // namespace zorva::log
