// The value type of the utility's `--url` option: an ordered list of parsed
// update URLs that starts out as the build's default list.
//
// `Set` parses one URL (libcurl's URL parser; a scheme and a host are
// required) and, on the first successful call, replaces the defaults, so one
// or more `--url` options give exactly those URLs in the order given. A text
// that does not parse gives "invalid URL" and changes nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/flags.h"
#include "common/status.h"

namespace zorva::util::urls {

// One parsed URL. `text` is the normalised form ("https://host/path?q").
struct URL {
  std::string text;
  std::string scheme;
  std::string host;
  std::string port;  // empty unless given
  std::string path;  // "/" at least
  std::string query;  // without "?"
};

// Parses an absolute URL; error "invalid URL".
Result<URL> Parse(std::string_view text);

// (C++ forbids a member named like its class, so the type is URLSet and
// `Set` names it.)
class URLSet : public flags::Value {
 public:
  URLSet() = default;
  explicit URLSet(std::vector<URL> defaults) : Items(std::move(defaults)) {}

  Status Set(std::string_view text) override;
  // "[" + the URLs joined with ", " + "]".
  std::string String() const override;
  // "URL".
  std::string Type() const override { return "URL"; }

  std::vector<URL> Items;
  bool Changed = false;
};
using Set = URLSet;

// The build's default update URLs, in order; an error names a default that
// does not parse (a fault of the build).
Result<std::vector<URL>> DefaultUpdateURLs();

}  // namespace zorva::util::urls
