/*
 * Tests URL parsing, the built-in list of update URLs, and Set, a list that starts with the
 * defaults and is replaced by values given one at a time.
 */
#include "util/urls/urls.h"

#include <gtest/gtest.h>

namespace zorva::util::urls {
namespace {

// On failure the test is marked failed but continues with an empty list.
std::vector<URL> defaults() {
  Result<std::vector<URL>> d = DefaultUpdateURLs();
  EXPECT_TRUE(d.ok()) << d.error();
  return d.ok() ? d.value() : std::vector<URL>{};
}

TEST(DefaultUpdateURLs, FourHttpsURLsWithTheFixedPaths) {
  const std::vector<URL> d = defaults();
  ASSERT_EQ(d.size(), 4u);
  const char* paths[] = {"/getcoreupdate.php", "/getcoreupdate.php", "/download/getcoreupdate.php",
                         "/update/getcoreupdate.php"};
  for (size_t i = 0; i < d.size(); i++) {
    EXPECT_EQ(d[i].scheme, "https");
    EXPECT_EQ(d[i].path, paths[i]);
    EXPECT_FALSE(d[i].host.empty());
  }
}

TEST(Parse, AcceptsAbsoluteURLsOnly) {
  Result<URL> u = Parse("https://updates.example.org:8443/get.php?x=1");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u.value().scheme, "https");
  EXPECT_EQ(u.value().host, "updates.example.org");
  EXPECT_EQ(u.value().port, "8443");
  EXPECT_EQ(u.value().path, "/get.php");
  EXPECT_EQ(u.value().query, "x=1");
  EXPECT_EQ(u.value().text, "https://updates.example.org:8443/get.php?x=1");

  // Each input lacks a scheme or a host, has a port above 65535 or has a space in the host. All of
  // them fail with the same message.
  for (const char* bad : {"", "x", "no-scheme.example.org/path", "http://", "https://host:99999/",
                          "http://exa mple.org/"}) {
    Result<URL> r = Parse(bad);
    EXPECT_FALSE(r.ok()) << bad;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), "invalid URL");
    }
  }
}

// The first successful Set discards the defaults and sets Changed, and later ones append in call
// order.
TEST(Set, FirstSetReplacesTheDefaultsAndKeepsTheOrder) {
  Set s(defaults());
  EXPECT_FALSE(s.Changed);
  EXPECT_EQ(s.Items.size(), 4u);
  EXPECT_EQ(s.Type(), "URL");

  EXPECT_FALSE(s.Set("not a url").ok());
  EXPECT_FALSE(s.Changed);  // a failure changes nothing
  EXPECT_EQ(s.Items.size(), 4u);

  ASSERT_TRUE(s.Set("https://b.example.org/u.php").ok());
  ASSERT_TRUE(s.Set("http://a.example.org/").ok());
  EXPECT_TRUE(s.Changed);
  ASSERT_EQ(s.Items.size(), 2u);
  EXPECT_EQ(s.String(), "[https://b.example.org/u.php, http://a.example.org/]");
}

TEST(Set, StringOfTheDefaults) {
  Set s(defaults());
  const std::string text = s.String();
  EXPECT_EQ(text.front(), '[');
  EXPECT_EQ(text.back(), ']');
  // Four items joined by ", " give three commas.
  EXPECT_EQ(std::count(text.begin(), text.end(), ','), 3);
  EXPECT_EQ(Set().String(), "[]");
}

}  // namespace
}  // namespace zorva::util::urls
