/*
 * Tests RegexParses, the syntax check, and the deferred wrappers LazyRegex and LazyRules. A
 * wrapper made with Deferred keeps its source text and compiles it only when get() or a match
 * needs it. Copies share that single compiled result, and a source that fails leaves a wrapper
 * that still reports it has a source but matches nothing.
 */
#include "rulehub/lazy_regex.h"

#include "rulehub/lazy_rules.h"

#include <re2/re2.h>

#include <gtest/gtest.h>

#include "rulehub/rulehub.h"

namespace zorva::rulehub {
namespace {

// The syntax check accepts and refuses what compiling accepts and refuses,
// with the same description of the problem.
TEST(RegexParses, AgreesWithCompiling) {
  // Valid and broken patterns, including repetition bounds over 1000, reversed ranges, unknown
  // escapes, duplicate group names and an unclosed flag group.
  const char* const patterns[] = {
      "/tmp/.*\\.sh",     "(?i)/dev/shm/[a-z]{2,8}\\.(py|pl)$", "a{2,1000}",  "(?P<name>x)+",
      "\\p{Greek}+",      "[\\x80-\\xff]",                       "",           "/bad(",
      "(x",               "a{1001}",                             "x**",        "[z-a]",
      "\\8",              "(?<name>x)",                          "(?P<n>a)(?P<n>b)", "\\pX",
      "(?i",              "a{2,1}",
  };
  for (const char* p : patterns) {
    std::string parseError, compileError;
    const bool parses = RegexParses(p, &parseError);
    const bool compiles = compileRegex(p, &compileError) != nullptr;
    EXPECT_EQ(parses, compiles) << p;
    // The messages must also agree, so either function can report the error a user sees.
    EXPECT_EQ(parseError, compileError) << p;
  }
}

TEST(LazyRegex, CompiledOnFirstUseAndSharedByCopies) {
  // A default LazyRegex is false, has no program and has an empty pattern.
  LazyRegex none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.get(), nullptr);
  EXPECT_EQ(none.pattern(), "");

  LazyRegex lazy = LazyRegex::Deferred("(?i)/tmp/x[0-9]+");
  LazyRegex copy = lazy;
  EXPECT_TRUE(lazy);
  EXPECT_FALSE(lazy.compiled());
  EXPECT_EQ(lazy.pattern(), "(?i)/tmp/x[0-9]+");
  // pattern() returns the stored text without compiling.
  EXPECT_FALSE(lazy.compiled());  // the source text needs no program
  // The copy's first get() compiles the pattern for the original as well, and both then point to
  // the same program.
  ASSERT_NE(copy.get(), nullptr);
  EXPECT_TRUE(lazy.compiled());
  EXPECT_EQ(lazy.get(), copy.get());
  EXPECT_TRUE(RE2::PartialMatch("/TMP/X12", *lazy));
  EXPECT_EQ(lazy->pattern(), "(?i)/tmp/x[0-9]+");

  std::string err;
  // Wrapping an already compiled program counts as compiled from the start.
  LazyRegex given = compileRegex("abc", &err);
  EXPECT_TRUE(given.compiled());
  EXPECT_EQ(given.pattern(), "abc");
  EXPECT_FALSE(LazyRegex(nullptr));

  // A pattern that does not compile matches nothing.
  LazyRegex broken = LazyRegex::Deferred("(x");
  EXPECT_TRUE(broken);
  EXPECT_EQ(broken.get(), nullptr);
  EXPECT_TRUE(broken.compiled());
}

// The same lazy behaviour for YARA rules; yara::Library has to exist while rules compile and scan.
TEST(LazyRules, CompiledOnFirstUseAndSharedByCopies) {
  yara::Library lib;
  LazyRules none;
  EXPECT_FALSE(none.HasSource());
  EXPECT_TRUE(none.empty());

  LazyRules lazy = LazyRules::Deferred("rule a { strings: $s = \"needle\" condition: $s }");
  LazyRules copy = lazy;
  EXPECT_TRUE(lazy.HasSource());
  const yara::Rules& compiled = copy.get();
  ASSERT_FALSE(compiled.empty());
  // Equal raw handles show that the rules were compiled once, through the copy, for both wrappers.
  EXPECT_EQ(lazy.get().raw(), compiled.raw());  // one compile for both
  EXPECT_EQ(lazy.error(), "");
  auto hit = yara::ScanMem(lazy, "a needle here", {}, 4);
  ASSERT_TRUE(hit.ok());
  EXPECT_EQ(hit.value().size(), 1u);
}

TEST(LazyRules, SourceThatDoesNotCompileGivesNoRules) {
  yara::Library lib;
  // The condition names an unknown identifier, so compiling fails and error() holds the message.
  LazyRules broken = LazyRules::Deferred("rule a { condition: nosuchthing }");
  EXPECT_TRUE(broken.HasSource());
  EXPECT_TRUE(broken.empty());
  EXPECT_NE(broken.error(), "");

  auto ready = yara::Rules::Compile("rule b { condition: true }");
  ASSERT_TRUE(ready.ok());
  // Rules that are already compiled are wrapped as they are, keeping their raw handle.
  LazyRules given = ready.value();
  EXPECT_FALSE(given.empty());
  EXPECT_EQ(given.get().raw(), ready.value().raw());
}

}  // namespace
}  // namespace zorva::rulehub
