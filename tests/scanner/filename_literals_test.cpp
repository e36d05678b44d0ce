// The literal set of the file-name IOCs that screens lines ahead of the
// file-name check: built where every IOC needs a literal, and every ASCII
// text an IOC matches holds one of its literals.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "common/literals.h"
#include "rulehub/lazy_regex.h"
#include "rulehub/rulehub.h"
#include "scanner/evidence.h"

namespace zorva::scanner {
namespace {

// Builds one IOC per (text, isRegex) pair: regex texts go into FiocRegex through
// LazyRegex::Deferred and plain texts into FiocString. Every IOC gets score 50, which these tests
// never read.
std::vector<rulehub::FileNameIOC> iocsOf(const std::vector<std::pair<std::string, bool>>& specs) {
  std::vector<rulehub::FileNameIOC> out;
  for (const auto& [text, regex] : specs) {
    rulehub::FileNameIOC ioc;
    ioc.FiocType = regex ? "regex" : "string";
    if (regex) {
      ioc.FiocRegex = rulehub::LazyRegex::Deferred(text);
    } else {
      ioc.FiocString = text;
    }
    ioc.Score = 50;
    out.push_back(std::move(ioc));
  }
  return out;
}

// Runs the set over the text with FirstPerLine and says whether any line got a hit. A failing
// search is recorded as a non-fatal failure, and the function then answers from whatever hits were
// collected.
bool literalIn(const std::shared_ptr<const LiteralSet>& set, const std::string& text) {
  LiteralSearcher searcher(set);
  std::vector<LineMatch> hits;
  EXPECT_TRUE(searcher.FirstPerLine(text, hits).ok());
  return !hits.empty();
}

TEST(FileNameLiterals, EveryMatchedTextHoldsALiteral) {
  // Skips the test where compiling even a one-literal set reports NotSupported, so it only runs
  // where multi-literal search exists.
  if (LiteralSet::Compile({"probe"}).status().IsNotSupported()) GTEST_SKIP() << "no multi-literal search here";
  const auto iocs = iocsOf({
      {R"(^/tmp/\.[^/]+$)", true},
      {R"(^/(tmp|var/tmp|dev/shm)/\.[^/]+/[^/]+$)", true},
      {R"((?i)/(linpeas|linenum|lse)\.(sh|pl)$)", true},
      {R"((?i)/pspy(32|64)s?$)", true},
      {"/mimikatz", false},
      {"/xmr-stak", false},
  });
  const auto set = FileNameLiteralSet(iocs);
  ASSERT_NE(set, nullptr);
  const std::vector<std::string> texts = {
      "/tmp/.hidden", "/var/tmp/.x/run", "opened /opt/LinPEAS.SH", "/usr/bin/PSPY64S", "ran /root/mimikatz now",
      "/xmr-stak", "/tmp/visible", "nothing at all", "/MIMIKATZ",
  };
  // The ground truth comes from trying every IOC directly: an RE2 partial match for regex IOCs and
  // a substring find for string IOCs. Only texts some IOC matches must hit the set, so texts such
  // as "/tmp/visible" and "nothing at all" constrain nothing here.
  for (const std::string& text : texts) {
    bool matches = false;
    for (const auto& ioc : iocs) {
      matches = matches || (ioc.FiocType == "regex" ? re2::RE2::PartialMatch(text, *ioc.FiocRegex.get())
                                                    : text.find(ioc.FiocString) != std::string::npos);
    }
    if (matches) {
      EXPECT_TRUE(literalIn(set, text)) << text;
    }
  }
  // Lines without any of them are spared.
  EXPECT_FALSE(literalIn(set, "Dec 15 sshd[1]: Accepted publickey for alice"));
  // "/MIMIKATZ" matches no IOC, because "/mimikatz" is compared case-sensitively, so the set must
  // not fold case for string literals either.
  EXPECT_FALSE(literalIn(set, "/MIMIKATZ"));  // a string IOC is exact
}

// The set is null as soon as one IOC can match without a fixed literal: "[0-9]+", or "a*", which
// even matches empty text. An empty IOC list also gives null, so callers must handle a null set.
TEST(FileNameLiterals, NoSetWhereAnIOCNeedsNoLiteral) {
  EXPECT_EQ(FileNameLiteralSet(iocsOf({{"/mimikatz", false}, {"[0-9]+", true}})), nullptr);
  EXPECT_EQ(FileNameLiteralSet(iocsOf({{"/mimikatz", false}, {"a*", true}})), nullptr);
  EXPECT_EQ(FileNameLiteralSet(iocsOf({})), nullptr);
}

}  // namespace
}  // namespace zorva::scanner
