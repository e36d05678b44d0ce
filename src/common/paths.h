// Lexical path helpers shared by the signature store and the scanner.
//
// Pure text operations: nothing here touches the file system, so ".." is
// resolved against the preceding element, not by following links.
#pragma once

#include <string>
#include <string_view>

namespace zorva {

// Cleans a slash-separated path: drops "." elements, duplicate and trailing
// separators and resolves ".." lexically ("./a//b/" -> "a/b"; a ".." above
// the root of an absolute path is dropped, above a relative one kept;
// "" -> ".").
std::string CleanPath(std::string_view p);
// The path joined with a name, cleaned ("./signature-base/yara", "x.yar" ->
// "signature-base/yara/x.yar"); an empty side gives the other one cleaned.
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace zorva
