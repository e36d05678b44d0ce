// Shared helpers of the Sigma tests.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "sigma/sigma.h"
#include "sigma/tree.h"
#include "sigma/value.h"

namespace zorva::sigma::testing {

// The first document of `yaml` decoded into a rule (failing the test on errors).
inline Rule RuleFrom(const std::string& yaml) {
  DocumentStream s(yaml);
  auto doc = s.Next();
  EXPECT_TRUE(doc.ok()) << doc.error();
  if (!doc.ok() || !doc.value()) return Rule{};
  auto r = DecodeRule(*doc.value());
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? std::move(r).value() : Rule{};
}

inline Value ValueFrom(const std::string& yaml) {
  DocumentStream s(yaml);
  auto doc = s.Next();
  EXPECT_TRUE(doc.ok()) << doc.error();
  if (!doc.ok() || !doc.value()) return Value();
  return *doc.value();
}

// Parses `condition` against `rule`'s search identifiers: tree text or "error: <message>".
inline std::string ParseText(const Rule& rule, const std::string& condition) {
  auto tokens = tokenize(condition);
  if (!tokens.ok()) return "error: " + tokens.error();
  auto tree = parse(rule, std::move(tokens).value());
  if (!tree.ok()) return "error: " + tree.error();
  return tree.value()->String();
}

}  // namespace zorva::sigma::testing
