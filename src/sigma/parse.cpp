/*
 * Turns a Sigma rule's condition and named detection definitions into a compiled node tree, and
 * derives from such trees the literal sets used to prefilter text. compileRule tokenizes each
 * condition string with an ordered table of anchored patterns, and parse drops any pipe part.
 * parseSearch then replaces each parenthesised group with a recursively parsed subexpression and
 * applies the operators in a fixed order over the flat token list. Identifiers and "1 of"/"all of"
 * resolve to definitions through parseDefinition, which turns lists into Or nodes and maps into
 * And nodes of leaves. RequiredLiterals, FoldsNonASCII and UnsupportedModifier inspect trees or
 * rules on their own.
 */
#include <algorithm>
#include <climits>
#include <cstdint>

#include <fmt/format.h>

#include "common/text.h"
#include "sigma/tree.h"

namespace zorva::sigma {

namespace {

// One entry of the tokenizer table: the token kind a pattern produces.
struct TokenDefinition {
  TokenType type;
  std::unique_ptr<RE2> definition;
};

// The token patterns in the order they are tried; the first that matches at
// the current position wins. Keywords carry no word boundary on purpose.
const std::vector<TokenDefinition>& tokenDefinitions() {
  // Built once, on first use; C++ initializes a function-local static exactly once, even under
  // concurrent calls.
  static const std::vector<TokenDefinition> defs = [] {
    const std::pair<TokenType, const char*> table[] = {
        {TokenType::ONE, R"(^(?i)1 of)"},
        {TokenType::ALL, R"(^(?i)all of)"},
        {TokenType::NONE, R"(^[\s\r\n]+)"},
        {TokenType::AGG, R"(^(?i)(count|min|max|avg|sum))"},
        {TokenType::NEAR, R"(^(?i)near)"},
        {TokenType::BY, R"(^(?i)by)"},
        {TokenType::EQ, R"(^==)"},
        {TokenType::LT, R"(^<)"},
        {TokenType::LTE, R"(^<=)"},
        {TokenType::GT, R"(^>)"},
        {TokenType::GTE, R"(^>=)"},
        {TokenType::PIPE, R"(^\|)"},
        {TokenType::AND, R"(^(?i)and)"},
        {TokenType::OR, R"(^(?i)or)"},
        {TokenType::NOT, R"(^(?i)not)"},
        {TokenType::ID, R"(^[\w*]+)"},
        {TokenType::LPAR, R"(^\()"},
        {TokenType::RPAR, R"(^\))"},
    };
    std::vector<TokenDefinition> out;
    // Every pattern starts with ^, so although tokenize matches unanchored, a pattern only matches
    // at the start of the remaining text.
    for (const auto& [t, p] : table) out.push_back({t, std::make_unique<RE2>(p)});
    return out;
  }();
  return defs;
}

bool isTokenNode(const NodePtr& n) { return n && n->kind == NodeKind::Token; }

Status missingParameter(TokenType t) {
  return Status::Error(fmt::format("missing parameter for operation '{}'", TokenTypeName(t)));
}

// Whole-name, case-sensitive pattern for "1 of name_*".
std::string namePattern(const std::string& name) {
  std::string quoted = QuoteMeta(name);
  std::string out;
  for (size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] == '\\' && i + 1 < quoted.size() && quoted[i + 1] == '*') {
      out += ".*";
      ++i;
    } else if (quoted[i] == '\\' && i + 1 < quoted.size()) {
      out += quoted[i];
      out += quoted[++i];
    } else {
      out += quoted[i];
    }
  }
  return "^" + out + "$";
}

// `node` is an And for "all of" or an Or for "1 of". "them" (any case) and wildcard names add each
// selected definition as a child. A plain name passes `node` as parent, which only a list
// definition uses (its items then go straight into it); a map definition returns its own And and
// `node` is dropped.
Result<NodePtr> nodeInitConvertXOf(const Rule& rule, NodePtr operand, NodePtr node) {
  if (!isTokenNode(operand)) return Status::Error("can not convert X OF <node> with node type != token");
  const std::string& name = operand->matched;
  if (text::ToLower(name) == "them") {
    for (const auto& [id, def] : rule.Detection.Rest) {
      auto tree = parseDefinition(rule, def, nullptr);
      if (!tree.ok()) return tree.status();
      (void)node->addNode(std::move(tree).value());
    }
    return node;
  }
  if (name.find('*') != std::string::npos) {
    std::string pattern = namePattern(name);
    RE2::Options opts;
    // A bad pattern is reported through the returned status rather than logged.
    opts.set_log_errors(false);
    RE2 re(pattern, opts);
    if (!re.ok()) return Status::Error(fmt::format("could not compile pattern '{}': {}", pattern, re.error()));
    for (const auto& [id, def] : rule.Detection.Rest) {
      // The pattern carries ^ and $, so this partial match only accepts a whole definition name.
      if (!RE2::PartialMatch(id, re)) continue;
      auto tree = parseDefinition(rule, def, nullptr);
      if (!tree.ok()) return tree.status();
      (void)node->addNode(std::move(tree).value());
    }
    return node;
  }
  return parseDefinitionByName(rule, name, std::move(node));
}

// A bare identifier becomes its definition's tree; a list definition gets a fresh Or as its root.
Result<NodePtr> nodeInitConvertID(const Rule& rule, NodePtr operand) {
  if (!isTokenNode(operand)) return Status::Error("can not convert ID <node> with node type != token");
  return parseDefinitionByName(rule, operand->matched, nullptr);
}

// `operands`: 0 replaces the token alone, 1 also takes the node after it, 2 takes the node after
// it and the last node already emitted before it.
struct SearchOperator {
  TokenType type;
  int operands;
};

// Applied in this order, which is also the binding strength.
constexpr SearchOperator kOperators[] = {
    {TokenType::ALL, 1}, {TokenType::ONE, 1}, {TokenType::ID, 0},
    {TokenType::NOT, 1}, {TokenType::AND, 2}, {TokenType::OR, 2},
};

// `left` and `right` are null unless the operator's operand count supplied them.
Result<NodePtr> buildNode(const Rule& rule, TokenType op, NodePtr token, NodePtr left, NodePtr right) {
  switch (op) {
    case TokenType::ALL: return nodeInitConvertXOf(rule, std::move(right), Node::MakeAnd());
    case TokenType::ONE: return nodeInitConvertXOf(rule, std::move(right), Node::MakeOr());
    case TokenType::ID: return nodeInitConvertID(rule, std::move(token));
    case TokenType::NOT: return Node::MakeNot(std::move(right));
    case TokenType::AND:
    case TokenType::OR: {
      NodePtr n = op == TokenType::AND ? Node::MakeAnd() : Node::MakeOr();
      n->children.push_back(std::move(left));
      n->children.push_back(std::move(right));
      return n;
    }
    default: return Status::Error(fmt::format("unsupported operator '{}'", TokenTypeName(op)));
  }
}

// One operator over the whole list in a single left-to-right sweep: the same
// result as replacing its leftmost token again and again, in linear time.
Status applyOperator(const Rule& rule, const SearchOperator& op, NodeList& list) {
  // Lists without this operator are left untouched, with no rebuild.
  bool present = std::any_of(list.begin(), list.end(), [&](const NodePtr& n) { return n->isToken(op.type); });
  if (!present) return Status::Ok();
  NodeList out;
  out.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i]->isToken(op.type)) {
      out.push_back(std::move(list[i]));
      continue;
    }
    NodePtr token = std::move(list[i]);
    NodePtr left, right;
    if (op.operands >= 1) {
      // Fails when the token is last, or when a binary token has nothing emitted before it, e.g.
      // "and x".
      if (i + 1 >= list.size() || (op.operands == 2 && out.empty())) return missingParameter(op.type);
      right = std::move(list[++i]);
      if (op.operands == 2) {
        // The left operand is taken from `out`, which already holds nodes this sweep built, so "a
        // or b or c" groups left to right as Or(Or(a,b),c).
        left = std::move(out.back());
        out.pop_back();
      }
    }
    auto built = buildNode(rule, op.type, std::move(token), std::move(left), std::move(right));
    if (!built.ok()) return built.status();
    out.push_back(std::move(built).value());
  }
  list = std::move(out);
  return Status::Ok();
}

// "field|mods: value(s)" or "|mods: keywords": one leaf per value, any of
// them (all of them with the "all" modifier).
Result<NodePtr> modifiedEntry(const std::string& name, const Value& v) {
  const size_t bar = name.find('|');
  std::string field = name.substr(0, bar);
  std::string chain = name.substr(bar + 1);
  auto mods = ParseModifiers(chain);
  if (!mods.ok()) return mods.status();
  std::vector<Value> items = v.isList() ? v.items() : std::vector<Value>{v};
  NodePtr group = mods.value().all ? Node::MakeAnd() : Node::MakeOr();
  for (Value& item : items) {
    // Keyword leaves accept only strings and numbers; leaves with a field accept any item kind.
    if (field.empty() && !(item.isString() || item.kind() == Value::Kind::Int || item.kind() == Value::Kind::Float)) {
      return Status::Error(fmt::format("unknown definition type (1) '{}': {}", TypeName(item), PlainText(item)));
    }
    (void)group->addNode(Node::MakeModified(field, std::move(item), chain, mods.value()));
  }
  return group;
}

// Searches nested lists and maps depth first and returns the first error text from ParseModifiers
// for a string key with '|'. Non-string keys are skipped.
std::optional<std::string> unsupportedIn(const Value& v) {
  if (v.isList()) {
    for (const Value& item : v.items()) {
      if (auto bad = unsupportedIn(item)) return bad;
    }
  } else if (v.isMap()) {
    for (const auto& [k, val] : v.entries()) {
      if (k.isString()) {
        const size_t bar = k.text().find('|');
        if (bar != std::string::npos) {
          auto mods = ParseModifiers(std::string_view(k.text()).substr(bar + 1));
          if (!mods.ok()) return mods.error();
        }
      }
      if (auto bad = unsupportedIn(val)) return bad;
    }
  }
  return std::nullopt;
}

using Literals = std::optional<std::vector<std::string>>;

// Texts that every record of a common log kind holds (the record types and
// syscall names of auditd records, the field names that each of them
// writes): a set with one of them lets nearly every line of such a log
// through, whatever its length.
bool commonLiteral(std::string_view s) {
  // Compared by exact equality, so only a literal identical to one of these counts as common.
  static constexpr std::string_view kCommon[] = {
      "syscall", "execve", "path", "cwd", "proctitle", "sockaddr", "eoe", "type=", "msg=audit", "audit(",
      "arch=", "exe=", "comm=", "key=", "name=", "success=", "uid=", "pid=", "items=", "nametype="};
  return std::find(std::begin(kCommon), std::end(kCommon), s) != std::end(kCommon);
}

// Shortest literal of a set: the longer, the fewer lines it lets through; a
// set with a common literal counts least (0).
size_t strength(const std::vector<std::string>& set) {
  // Example: {"mimikatz","psexec"} gives 6, and {"execve","powershell"} gives 0 because "execve"
  // is common. An empty set, which never matches, gives SIZE_MAX.
  size_t shortest = SIZE_MAX;
  for (const auto& s : set) {
    if (commonLiteral(s)) return 0;
    shortest = std::min(shortest, s.size());
  }
  return set.empty() ? SIZE_MAX : shortest;
}

// The longest run between '*' or '.' characters, lower-cased; the appended '*' flushes the last
// run, and ties keep the first. Example: "*mimikatz*.exe" gives "mimikatz".
std::string legacyFieldLiteral(const std::string& text) {
  std::string best, cur;
  for (char c : text + '*') {
    if (c == '*' || c == '.') {
      if (cur.size() > best.size()) best = cur;
      cur.clear();
    } else {
      cur += c;
    }
  }
  return text::ToLower(best);
}

// nullopt means no literal can be required, so the leaf never filters. Leaves that are neither
// keyword nor key-value return an empty set. A matcher with no required literals gives nullopt, as
// does a null key-value or an empty legacy literal.
Literals leafLiterals(const Node& n) {
  if (n.leaf == LeafKind::Keyword) {
    if (n.matcher) {
      if (n.matcher->Required().empty()) return std::nullopt;
      return n.matcher->Required();
    }
    if (n.str.empty()) return std::nullopt;
    return std::vector<std::string>{n.str};
  }
  if (n.leaf != LeafKind::KeyValue) return std::vector<std::string>{};
  if (n.null) return std::nullopt;
  if (n.matcher) {
    if (n.matcher->Required().empty()) return std::nullopt;
    return n.matcher->Required();
  }
  std::string lit = legacyFieldLiteral(PlainText(n.value));
  if (lit.empty()) return std::nullopt;
  return std::vector<std::string>{lit};
}

}  // namespace

// Definitions are checked in the order of Rest; the first error found is returned.
std::optional<std::string> UnsupportedModifier(const Rule& rule) {
  for (const auto& [id, def] : rule.Detection.Rest) {
    if (auto bad = unsupportedIn(def)) return bad;
  }
  return std::nullopt;
}

// True when any leaf either is a plain key-value without matcher or null, or has a matcher whose
// required literals do not hold for non-ASCII text.
bool FoldsNonASCII(const Node& n) {
  if (n.kind == NodeKind::Leaf && n.leaf == LeafKind::KeyValue && !n.null && !n.matcher) return true;
  if (n.kind == NodeKind::Leaf && n.matcher && !n.matcher->RequiredHoldsForNonASCII()) return true;
  return std::any_of(n.children.begin(), n.children.end(), [](const auto& c) { return FoldsNonASCII(*c); });
}

// nullopt: no literal set, so the node is always a candidate; an empty set: it never matches. An
// Or needs each child's set and joins them; a Not gives nullopt. An And needs only one child's set
// and keeps the strongest, with fewer literals breaking ties. Example: And(keyword "mimikatz",
// keyword "execve") keeps {"mimikatz"}, strength 8 against 0.
Literals RequiredLiterals(const Node& n) {
  switch (n.kind) {
    case NodeKind::Leaf: return leafLiterals(n);
    case NodeKind::Token: return std::vector<std::string>{};
    case NodeKind::Not: return std::nullopt;
    case NodeKind::Subexpression: return RequiredLiterals(*n.children[0]);
    case NodeKind::Or: {
      std::vector<std::string> all;
      for (const auto& c : n.children) {
        Literals l = RequiredLiterals(*c);
        if (!l) return std::nullopt;
        all.insert(all.end(), l->begin(), l->end());
      }
      return all;
    }
    case NodeKind::And: {
      Literals best;
      for (const auto& c : n.children) {
        Literals l = RequiredLiterals(*c);
        if (!l) continue;
        // One child that never matches makes the whole And never match.
        if (l->empty()) return l;  // a child that never matches
        if (!best || strength(*l) > strength(*best) ||
            (strength(*l) == strength(*best) && l->size() < best->size())) {
          best = std::move(l);
        }
      }
      return best;
    }
  }
  return std::nullopt;
}

// Tries the table in order at each position and drops whitespace tokens. A zero-length match is
// refused so that `at` always advances. Token positions are 1-based. Example: "sel and not filter"
// gives ID, AND, NOT, ID.
Result<NodeList> tokenize(std::string_view condition) {
  const auto& defs = tokenDefinitions();
  NodeList tokens;
  size_t at = 0;
  while (at < condition.size()) {
    re2::StringPiece rest(condition.data() + at, condition.size() - at);
    bool found = false;
    for (const auto& def : defs) {
      re2::StringPiece m;
      if (!def.definition->Match(rest, 0, rest.size(), RE2::UNANCHORED, &m, 1) || m.empty()) continue;
      if (def.type != TokenType::NONE) {
        tokens.push_back(Node::MakeToken(def.type, std::string(m.data(), m.size()), int(at + 1)));
      }
      at += m.size();
      found = true;
      break;
    }
    if (!found) {
      // The message shows the unconsumed rest of the condition rather than an index.
      return Status::Error(fmt::format("unexpected token in condition at position {}", condition.substr(at)));
    }
  }
  return tokens;
}

// `parent`, when given, becomes the root only for a list definition; a map always gets a new And.
// In a map, a plain key with a list value becomes an Or of key-value leaves.
Result<NodePtr> parseDefinition(const Rule& rule, const Value& d, NodePtr parent) {
  if (d.isList()) {
    NodePtr result = parent ? std::move(parent) : Node::MakeOr();
    for (const Value& item : d.items()) {
      switch (item.kind()) {
        case Value::Kind::String:
        case Value::Kind::Int:
        case Value::Kind::Float: (void)result->addNode(Node::MakeKeyword(item)); break;
        case Value::Kind::List:
        case Value::Kind::Map: {
          auto sub = parseDefinition(rule, item, nullptr);
          if (!sub.ok()) return sub.status();
          (void)result->addNode(std::move(sub).value());
          break;
        }
        default:
          return Status::Error(fmt::format("unknown definition type (1) '{}': {}", TypeName(item), PlainText(item)));
      }
    }
    return result;
  }
  if (d.isMap()) {
    NodePtr result = Node::MakeAnd();
    for (const auto& [k, v] : d.entries()) {
      if (!k.isString()) {
        return Status::Error(fmt::format("unsupported key type '{}': {}", TypeName(k), PlainText(k)));
      }
      if (k.text().find('|') != std::string::npos) {
        auto leaves = modifiedEntry(k.text(), v);
        if (!leaves.ok()) return leaves.status();
        (void)result->addNode(std::move(leaves).value());
      } else if (v.isList()) {
        NodePtr any = Node::MakeOr();
        for (const Value& item : v.items()) (void)any->addNode(Node::MakeKeyValue(k.text(), item));
        (void)result->addNode(std::move(any));
      } else {
        (void)result->addNode(Node::MakeKeyValue(k.text(), v));
      }
    }
    return result;
  }
  return Status::Error(fmt::format("unknown definition type (2) '{}': {}", TypeName(d), PlainText(d)));
}

// Linear search for the first definition whose name equals `name` exactly, case included.
Result<NodePtr> parseDefinitionByName(const Rule& rule, const std::string& name, NodePtr parent) {
  for (const auto& [id, def] : rule.Detection.Rest) {
    if (id == name) return parseDefinition(rule, def, std::move(parent));
  }
  return Status::Error(fmt::format("unknown definition '{}'", name));
}

// Everything from the first pipe on is dropped. The search part is still parsed so that its errors
// come before the NotSupported status.
Result<NodePtr> parse(const Rule& rule, NodeList tokens) {
  auto pipe = std::find_if(tokens.begin(), tokens.end(), [](const NodePtr& n) { return n->isToken(TokenType::PIPE); });
  if (pipe != tokens.end()) {
    tokens.erase(pipe, tokens.end());
    auto tree = parseSearch(rule, std::move(tokens));
    if (!tree.ok()) return tree.status();
    return Status::NotSupported("pipe is not supported yet");
  }
  return parseSearch(rule, std::move(tokens));
}

Result<NodePtr> parseSearch(const Rule& rule, NodeList list, int depth) {
  // Unmatched closing parentheses are ignored while measuring depth; each nested call passes depth
  // + 1.
  if (depth == 0) {
    // Bound the recursion below before doing any work.
    int level = 0, deepest = 0;
    for (const auto& n : list) {
      if (n->isToken(TokenType::LPAR)) deepest = std::max(deepest, ++level);
      if (n->isToken(TokenType::RPAR) && level > 0) --level;
    }
    if (deepest > kMaxParenDepth) {
      return Status::Error(fmt::format("condition nested too deeply (more than {} parentheses)", kMaxParenDepth));
    }
  }
  // Parentheses first, outermost and leftmost first. Everything before the
  // one being replaced holds no opening parenthesis any more.
  for (size_t b = 0; b < list.size(); ++b) {
    if (!list[b]->isToken(TokenType::LPAR)) continue;
    // `match` stays 0 when nothing closes, since a real match is always after b. Example: "(a or
    // b) and c" becomes [Subexpression, AND, c] before the operators run.
    if (b + 1 == list.size()) return Status::Error("condition ends with an opening parentheses");
    size_t match = 0;
    int level = 0;
    for (size_t j = b + 1; j < list.size(); ++j) {
      if (list[j]->isToken(TokenType::LPAR)) {
        ++level;
      } else if (list[j]->isToken(TokenType::RPAR)) {
        if (level == 0) {
          match = j;
          break;
        }
        --level;
      }
    }
    if (match == 0) return Status::Error("missing matching closing parentheses");
    if (match == b + 1) return Status::Error("empty subexpression found");
    NodeList inner;
    inner.reserve(match - b - 1);
    for (size_t j = b + 1; j < match; ++j) inner.push_back(std::move(list[j]));
    auto sub = parseSearch(rule, std::move(inner), depth + 1);
    if (!sub.ok()) return sub.status();
    list[b] = Node::MakeSubexpression(std::move(sub).value());
    list.erase(list.begin() + long(b) + 1, list.begin() + long(match) + 1);
  }
  // ALL and ONE run before ID, so they consume the identifier after them; the identifiers left
  // over resolve on their own.
  for (const auto& op : kOperators) {
    Status s = applyOperator(rule, op, list);
    if (!s.ok()) return s;
  }
  // Leftover tokens such as a stray ")" or "a b", or an empty condition, fail here.
  if (list.size() != 1) return Status::Error("parse tree must have exactly one start node");
  return std::move(list[0]);
}

// A list condition becomes an Or with one child per string. The depth limit is checked on the
// whole tree before compiling. The Matcher keeps the address of `rule`.
Result<Matcher> compileRule(const Rule& rule) {
  const Value& cond = rule.Detection.Condition;
  NodePtr root;
  if (cond.isString()) {
    auto tokens = tokenize(cond.text());
    if (!tokens.ok()) return tokens.status();
    auto tree = parse(rule, std::move(tokens).value());
    if (!tree.ok()) return tree.status();
    root = std::move(tree).value();
  } else if (cond.isList()) {
    root = Node::MakeOr();
    for (const Value& item : cond.items()) {
      if (!item.isString()) return Status::Error("condition list which is not a string list is not supported yet");
      auto tokens = tokenize(item.text());
      if (!tokens.ok()) return tokens.status();
      auto tree = parse(rule, std::move(tokens).value());
      if (!tree.ok()) return tree.status();
      (void)root->addNode(std::move(tree).value());
    }
  } else {
    return Status::Error("condition which is not a string is not supported yet");
  }
  if (TreeDepth(*root) > kMaxTreeDepth) {
    return Status::Error(fmt::format("condition nested too deeply (more than {} levels)", kMaxTreeDepth));
  }
  Status s = root->compile();
  if (!s.ok()) return s;
  return Matcher{std::move(root), &rule};
}

}  // namespace zorva::sigma
