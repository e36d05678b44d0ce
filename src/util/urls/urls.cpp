/*
 * Parses update URLs with libcurl's URL API into their parts, keeps the ordered list behind the
 * `--url` option, and turns the build's default URL texts into the same parsed form.
 */
#include "util/urls/urls.h"

#include "common/curl_ptr.h"

namespace zorva::util::urls {

namespace {

using curl::UrlPtr;

// The default update URLs are build settings (see src/util/CMakeLists.txt).
constexpr const char* kDefaultUpdateURLs[] = {
    ZORVA_UPDATE_URL_1,
    ZORVA_UPDATE_URL_2,
    ZORVA_UPDATE_URL_3,
    ZORVA_UPDATE_URL_4,
};

}  // namespace

Result<URL> Parse(std::string_view text) {
  const Status invalid = Status::Error("invalid URL");
  // The parser works on C strings: an embedded NUL would cut the text short.
  if (text.empty() || text.find('\0') != std::string_view::npos) return invalid;
  UrlPtr u(curl_url());
  if (!u) return invalid;
  const std::string copy(text);
  // libcurl both checks and normalises the text here; `text` is read back from the handle
  // afterwards, so it holds the normalised form rather than the input.
  if (curl_url_set(u.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) return invalid;
  URL url;
  url.scheme = curl::UrlPart(u.get(), CURLUPART_SCHEME);
  url.host = curl::UrlPart(u.get(), CURLUPART_HOST);
  if (url.scheme.empty() || url.host.empty()) return invalid;
  url.port = curl::UrlPart(u.get(), CURLUPART_PORT);
  url.path = curl::UrlPart(u.get(), CURLUPART_PATH);
  url.query = curl::UrlPart(u.get(), CURLUPART_QUERY);
  url.text = curl::UrlPart(u.get(), CURLUPART_URL);
  return url;
}

Status URLSet::Set(std::string_view text) {
  Result<URL> url = Parse(text);
  if (!url.ok()) return url.status();
  // The first successful Set drops the defaults given to the constructor and later calls append,
  // so "--url a --url b" yields [a, b].
  if (!Changed) {
    Items.clear();
    Changed = true;
  }
  Items.push_back(std::move(url).value());
  return Status::Ok();
}

std::string URLSet::String() const {
  std::string out = "[";
  for (size_t i = 0; i < Items.size(); i++) {
    if (i > 0) out += ", ";
    out += Items[i].text;
  }
  return out + "]";
}

Result<std::vector<URL>> DefaultUpdateURLs() {
  std::vector<URL> out;
  for (const char* text : kDefaultUpdateURLs) {
    Result<URL> url = Parse(text);
    // A single default that does not parse fails the whole list, and the error names that text.
    if (!url.ok()) return Status::Error(std::string("default update URL '") + text + "': " + url.error());
    out.push_back(std::move(url).value());
  }
  return out;
}

}  // namespace zorva::util::urls
