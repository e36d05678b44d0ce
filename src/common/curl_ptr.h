// Owning handles for libcurl objects: `std::unique_ptr`s whose deleter
// calls the object's own cleanup function. Header only; a target that
// includes it links libcurl itself.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

namespace zorva::curl {

// One deleter per handle type: libcurl may declare the easy and the multi
// handle as the same type (void), so they cannot share overloads.
struct EasyFree {
  void operator()(CURL* p) const { curl_easy_cleanup(p); }
};
struct MultiFree {
  void operator()(CURLM* p) const { curl_multi_cleanup(p); }
};
struct UrlFree {
  void operator()(CURLU* p) const { curl_url_cleanup(p); }
};
struct SlistFree {
  void operator()(curl_slist* p) const { curl_slist_free_all(p); }
};

using EasyPtr = std::unique_ptr<CURL, EasyFree>;
using MultiPtr = std::unique_ptr<CURLM, MultiFree>;
using UrlPtr = std::unique_ptr<CURLU, UrlFree>;
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

// One part of a parsed URL; "" when the URL has no such part.
inline std::string UrlPart(CURLU* u, CURLUPart which) {
  char* value = nullptr;
  std::string s;
  if (curl_url_get(u, which, &value, 0) == CURLUE_OK && value != nullptr) s = value;
  curl_free(value);
  return s;
}

}  // namespace zorva::curl
