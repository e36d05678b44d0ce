/*
 * Builds, prints, compiles and evaluates the expression trees of Sigma rule conditions. The Make*
 * factories create nodes. compile then walks the tree once and gives each leaf one of three forms:
 * a lower-cased keyword, a ValueMatcher, or an anchored case-insensitive RE2 expression plus an
 * equivalent wildcard pattern. match evaluates a compiled tree against a ScanContext, stopping AND
 * and OR early. It reads field values either from a map or from a field list through a per-event
 * FieldCache, whose slots AssignFieldSlots hands out. Node destruction and TreeDepth walk the tree
 * with explicit stacks instead of recursion.
 */
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "common/text.h"
#include "sigma/tree.h"

namespace zorva::sigma {

const char* TokenTypeName(TokenType t) {
  // Indexed by the enum's numeric value, so the order here must follow TokenType; any value past
  // the end yields "UNKNOWN".
  static constexpr const char* kNames[] = {"NONE", "AND", "OR",  "NOT", "ID",  "LPAR", "RPAR", "PIPE", "ONE",
                                           "ALL",  "AGG", "EQ",  "LT",  "LTE", "GT",   "GTE",  "BY",   "NEAR"};
  auto i = static_cast<size_t>(t);
  return i < std::size(kNames) ? kNames[i] : "UNKNOWN";
}

std::string QuoteMeta(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (char c : s) {
    // The c != '\0' test is needed because strchr also finds the string's terminating NUL, which
    // would otherwise get a backslash. Example: "a.b" becomes "a\.b".
    if (std::strchr("\\.+*?()|[]{}^$", c) != nullptr && c != '\0') out += '\\';
    out += c;
  }
  return out;
}

Node::~Node() {
  if (children.empty()) return;
  // Moving the children out first means every node destroyed here has no children of its own, so
  // its destructor returns at once. Native recursion therefore stays one level deep whatever the
  // tree's depth. Example: for a chain A->B->C, pending starts with B; B's child C is moved onto
  // pending and B dies childless, then C does.
  NodeList pending = std::move(children);
  while (!pending.empty()) {
    NodePtr n = std::move(pending.back());
    pending.pop_back();
    for (auto& c : n->children) pending.push_back(std::move(c));
    // Leaves n's list empty so that n's destructor, run at the end of this iteration, does nothing
    // more.
    n->children.clear();
  }
}

NodePtr Node::MakeAnd() {
  auto n = std::make_unique<Node>();
  n->kind = NodeKind::And;
  return n;
}

NodePtr Node::MakeOr() {
  auto n = std::make_unique<Node>();
  n->kind = NodeKind::Or;
  return n;
}

NodePtr Node::MakeNot(NodePtr child) {
  auto n = std::make_unique<Node>();
  n->kind = NodeKind::Not;
  n->children.push_back(std::move(child));
  return n;
}

NodePtr Node::MakeSubexpression(NodePtr child) {
  auto n = std::make_unique<Node>();
  n->kind = NodeKind::Subexpression;
  n->children.push_back(std::move(child));
  return n;
}

NodePtr Node::MakeKeyword(Value v) {
  auto n = std::make_unique<Node>();
  n->kind = NodeKind::Leaf;
  n->leaf = LeafKind::Keyword;
  n->value = std::move(v);
  return n;
}

NodePtr Node::MakeKeyValue(std::string key, Value v) {
  auto n = std::make_unique<Node>();
  n->kind = NodeKind::Leaf;
  n->leaf = LeafKind::KeyValue;
  n->key = std::move(key);
  n->value = std::move(v);
  return n;
}

NodePtr Node::MakeModified(std::string key, Value v, std::string chain, const Modifiers& m) {
  auto n = std::make_unique<Node>();
  n->kind = NodeKind::Leaf;
  // An empty key marks a keyword, so the same factory serves "|all"-style keyword leaves and
  // "field|mod" leaves.
  n->leaf = key.empty() ? LeafKind::Keyword : LeafKind::KeyValue;
  n->key = std::move(key);
  n->value = std::move(v);
  n->modified = true;
  n->modChain = std::move(chain);
  n->mods = m;
  return n;
}

NodePtr Node::MakeOtherLeaf(Value v) {
  auto n = std::make_unique<Node>();
  n->kind = NodeKind::Leaf;
  n->leaf = LeafKind::Other;
  n->value = std::move(v);
  return n;
}

NodePtr Node::MakeToken(TokenType t, std::string matched, int pos) {
  auto n = std::make_unique<Node>();
  n->kind = NodeKind::Token;
  n->token = t;
  n->matched = std::move(matched);
  n->pos = pos;
  return n;
}

namespace {

// Field value text -> whole-value, case-insensitive expression: "." stands
// for any one character and "*" for any run, everything else is literal.
std::string fieldPattern(const std::string& text) {
  std::string body;
  body.reserve(text.size() * 2);
  for (char c : text) {
    if (c == '.') {
      body += '.';
    } else if (c == '*') {
      body += ".*";
    } else {
      // "." and "*" are handled above, so they are left out of this set; every other metacharacter
      // is escaped. Example: "a*b.c" becomes "(?i)^a.*b.c$".
      if (std::strchr("\\+?()|[]{}^$", c) != nullptr && c != '\0') body += '\\';
      body += c;
    }
  }
  return "(?i)^" + body + "$";
}

std::string lowerASCII(std::string_view s) { return text::ToLower(s); }

// `fieldPattern` as a wildcard pattern: "." any one character, "*" any run.
Glob fieldGlob(const std::string& text) {
  Glob g;
  for (char c : text) {
    if (c == '*') {
      // A run of "*" collapses into one Star part, since it matches the same as one. Example:
      // "A**b.c" gives Literal "a", Star, Literal "b", One, Literal "c".
      if (g.empty() || g.back().kind != GlobPart::Kind::Star) g.push_back({GlobPart::Kind::Star, {}});
    } else if (c == '.') {
      g.push_back({GlobPart::Kind::One, {}});
    } else {
      if (g.empty() || g.back().kind != GlobPart::Kind::Literal) g.push_back({GlobPart::Kind::Literal, {}});
      // Literals are lowered in ASCII only, to compare against the ASCII-lowered value that
      // matchPlainField passes in.
      g.back().text += (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
    }
  }
  return g;
}

std::string joined(const NodeList& children, const char* sep) {
  std::string out;
  for (size_t i = 0; i < children.size(); ++i) {
    if (i) out += sep;
    out += children[i]->String();
  }
  // Only two or more children get parentheses, so a one-child AND prints as its child alone and an
  // empty one as "".
  if (children.size() >= 2) return fmt::format("({})", out);
  return out;
}

}  // namespace

std::string Node::String() const {
  switch (kind) {
    case NodeKind::And: return joined(children, " AND ");
    case NodeKind::Or: return joined(children, " OR ");
    case NodeKind::Not: return fmt::format("NOT {}", children.empty() ? std::string() : children[0]->String());
    case NodeKind::Subexpression:
      return fmt::format("({})", children.empty() ? std::string() : children[0]->String());
    case NodeKind::Token: return fmt::format("{}:'{}':{})", TokenTypeName(token), matched, pos);
    case NodeKind::Leaf:
      switch (leaf) {
        case LeafKind::KeyValue:
          if (value.isNull()) return key + " == null";
          if (modified) return fmt::format("{}|{} == '{}'", key, modChain, PlainText(value));
          // Before compile the pattern field is still empty, so the expression is derived here
          // from the value; both give the same text.
          return fmt::format("{} == /{}/", key, pattern.empty() ? fieldPattern(PlainText(value)) : pattern);
        case LeafKind::Keyword:
          if (modified) return fmt::format("|{} \"{}\"", modChain, str.empty() ? lowerASCII(PlainText(value)) : str);
          return fmt::format("\"{}\"", str.empty() ? lowerASCII(PlainText(value)) : str);
        case LeafKind::Other: return PlainText(value);
      }
  }
  return {};
}

Status Node::addNode(NodePtr child) {
  switch (kind) {
    case NodeKind::And:
    // Only AND and OR take extra children; for the other kinds the error is returned and child,
    // passed by value, is destroyed on return.
    case NodeKind::Or: children.push_back(std::move(child)); return Status::Ok();
    case NodeKind::Not: return Status::Error("can not add a node to a not condition");
    case NodeKind::Subexpression: return Status::Error("can not add a node to a subexpression");
    case NodeKind::Leaf: return Status::Error("can not add a node to a leaf");
    case NodeKind::Token: return Status::Error("token.addNode() unimplemented");
  }
  return Status::Ok();
}

Status Node::compile() {
  switch (kind) {
    case NodeKind::And:
    case NodeKind::Or:
    case NodeKind::Not:
    case NodeKind::Subexpression:
      // Returns the first failing child's status; the children after it are left uncompiled.
      for (auto& c : children) {
        Status s = c->compile();
        if (!s.ok()) return s;
      }
      return Status::Ok();
    case NodeKind::Token: return Status::Error("can not compile token");
    case NodeKind::Leaf:
      switch (leaf) {
        case LeafKind::Keyword: return compileKeyword();
        case LeafKind::KeyValue: {
          // A null value needs no matcher: the null flag alone lets match succeed only when the
          // field is absent.
          if (value.isNull()) {
            null = true;
            return Status::Ok();
          }
          if (modified) {
            auto vm = ValueMatcher::Compile(PlainText(value), mods, false);
            if (!vm.ok()) return vm.status();
            matcher = std::move(vm).value();
            return Status::Ok();
          }
          // The RE2 expression and the glob are built from the same text; matchPlainField picks
          // one of them for each value.
          pattern = fieldPattern(PlainText(value));
          asciiGlob = fieldGlob(PlainText(value));
          RE2::Options opts;
          // A bad expression is reported through the returned Status rather than through RE2's
          // log.
          opts.set_log_errors(false);
          auto re = std::make_unique<RE2>(pattern, opts);
          if (!re->ok()) return Status::Error(re->error());
          regex = std::move(re);
          return Status::Ok();
        }
        case LeafKind::Other: return Status::Error("nodeLeaf.compile() unimplemented parts");
      }
  }
  return Status::Ok();
}

bool Node::match(ScanContext& ctx) const {
  switch (kind) {
    case NodeKind::And:
      // Children are evaluated in order and evaluation stops at the first false one. Only the
      // children reached add entries to ctx.checked.
      for (const auto& c : children) {
        if (!c->match(ctx)) return false;
      }
      return true;
    case NodeKind::Or:
      for (const auto& c : children) {
        if (c->match(ctx)) return true;
      }
      return false;
    case NodeKind::Not: return !children[0]->match(ctx);
    case NodeKind::Subexpression: return children[0]->match(ctx);
    case NodeKind::Token: return false;
    case NodeKind::Leaf:
      switch (leaf) {
        case LeafKind::Keyword: {
          bool found;
          // With a matcher, the case-preserving text (or raw when text is empty) is passed
          // together with raw. Without one, str, already lowered by compile, is searched for as a
          // substring of raw.
          if (matcher) {
            found = matcher->Match(ctx.text.empty() ? ctx.raw : ctx.text, ctx.raw);
          } else {
            // Lines are short: a first-byte scan plus compare beats memmem's set-up.
            found = ctx.raw.find(str) != std::string_view::npos;
          }
          // The entry is a pointer into this node, so the tree must outlive the collector's use of
          // it.
          if (found && ctx.checked) ctx.checked->push_back(&checkedName);
          return found;
        }
        case LeafKind::KeyValue: {
          // The field name is recorded as checked whether or not the field is present or matches.
          if (ctx.checked) ctx.checked->push_back(&key);
          const std::string* v = lookup(ctx);
          // An exists condition compares presence with the wanted answer before any value test.
          // Example: the field is missing and existsWanted() is false, so the result is true.
          if (matcher && matcher->isExists()) return (v != nullptr) == matcher->existsWanted();
          // A missing field matches only a null condition, and a present field never matches one.
          if (v == nullptr) return null;
          if (null) return false;
          if (matcher) return matchModified(*v, ctx);
          if (!regex) return false;
          return matchPlainField(*v, ctx);
        }
        case LeafKind::Other: return false;
      }
  }
  return false;
}

const std::string* FindField(const std::vector<KeyValue>& fields, std::string_view key) {
  // An empty key selects the last unnamed entry with a usable value.
  if (key.empty()) {
    for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
      if (it->Key.empty() && !it->Value.empty() && it->Value != "-") return &it->Value;
    }
    return nullptr;
  }
  // Most names of a record differ from the wanted one in length or in
  // their first byte: those are passed over without a call to memcmp.
  const char first = key[0];
  // Scanning from the back makes the last entry of a repeated name win.
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
    const std::string& k = it->Key;
    // The size test runs first, so k[0] is read only when k has key's length, which is at least
    // one here.
    if (k.size() != key.size() || k[0] != first || std::memcmp(k.data(), key.data(), key.size()) != 0) continue;
    if (!it->Value.empty() && it->Value != "-") return &it->Value;
  }
  return nullptr;
}

void FieldCache::Reset(size_t slots) {
  // The arrays only grow; a smaller slot count keeps the larger arrays.
  if (stamp.size() < slots) {
    stamp.resize(slots, 0);
    value.resize(slots, nullptr);
    lower.resize(slots);
    lowerStamp.resize(slots, 0);
  }
  // Bumping generation marks every slot stale at once, without clearing the arrays for each event.
  if (++generation == 0) {
    // After 2^32 events every stamp could look current: start over.
    std::fill(stamp.begin(), stamp.end(), 0);
    std::fill(lowerStamp.begin(), lowerStamp.end(), 0);
    generation = 1;
  }
}

const std::string* Node::lookup(ScanContext& ctx) const {
  // A field map, when given, takes priority over the field list and bypasses the cache.
  if (ctx.data != nullptr) {
    auto it = ctx.data->find(key);
    return it != ctx.data->end() ? &it->second : nullptr;
  }
  if (ctx.fields == nullptr) return nullptr;
  FieldCache* cache = ctx.cache;
  // kNoSlot, or any slot beyond the cache's size, falls back to a fresh search on every call.
  if (cache == nullptr || slot >= cache->stamp.size()) return FindField(*ctx.fields, key);
  // A nullptr result is cached as well, so an absent field is also searched for only once per
  // event.
  if (cache->stamp[slot] != cache->generation) {
    cache->value[slot] = FindField(*ctx.fields, key);
    cache->stamp[slot] = cache->generation;
  }
  return cache->value[slot];
}

void AssignFieldSlots(Node& root, std::unordered_map<std::string, uint32_t>& slots) {
  std::vector<Node*> todo{&root};
  while (!todo.empty()) {
    Node* n = todo.back();
    todo.pop_back();
    if (n->kind == NodeKind::Leaf && n->leaf == LeafKind::KeyValue) {
      // emplace keeps an existing entry, so a repeated name reuses its slot. A new name gets the
      // map's size from before the insertion, which keeps slots dense from zero. Example: "a",
      // "b", "a" get 0, 1, 0.
      n->slot = slots.emplace(n->key, uint32_t(slots.size())).first->second;
    }
    for (auto& c : n->children) todo.push_back(c.get());
  }
}

Status Node::compileKeyword() {
  // str and checkedName are set for every keyword, including those that also get a matcher.
  str = lowerASCII(PlainText(value));
  checkedName = "@" + str;
  const std::string text = PlainText(value);
  const Glob g = ParseGlob(text);
  // The keyword is plain when the glob parse yields nothing, or a single literal equal to the
  // text, so no wildcard or escape changed it. Such a keyword without modifiers is matched by
  // substring search and gets no matcher.
  const bool plain = g.empty() || (g.size() == 1 && g[0].kind == GlobPart::Kind::Literal && g[0].text == text);
  if (!modified && plain) return Status::Ok();
  auto vm = ValueMatcher::Compile(text, mods, true);
  if (!vm.ok()) return vm.status();
  matcher = std::move(vm).value();
  return Status::Ok();
}

// `v` (the value of this leaf's field) in ASCII lower case: kept in the
// event's field cache, so that the conditions of all rules on one field
// lower it once; else in the scan's scratch string.
std::string_view Node::lowered(const std::string& v, ScanContext& ctx) const {
  auto lowerInto = [&v](std::string& out) {
    out.resize(v.size());
    std::transform(v.begin(), v.end(), out.begin(),
                   [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  };
  FieldCache* cache = ctx.cache;
  // The cached copy is used only when this slot's cached value is this very string for the current
  // event. A value from ctx.data, or one not reached through the cache, takes the scratch path.
  if (cache != nullptr && ctx.data == nullptr && slot < cache->lowerStamp.size() &&
      cache->stamp[slot] == cache->generation && cache->value[slot] == &v) {
    if (cache->lowerStamp[slot] != cache->generation) {
      lowerInto(cache->lower[slot]);
      cache->lowerStamp[slot] = cache->generation;
    }
    return cache->lower[slot];
  }
  // A thread-local fallback keeps concurrent matching threads from sharing a buffer. The returned
  // view is valid only until the next lowering into the same buffer.
  thread_local std::string local;
  std::string& out = ctx.scratch ? *ctx.scratch : local;
  lowerInto(out);
  return out;
}

bool Node::matchPlainField(const std::string& v, ScanContext& ctx) const {
  // RE2's "(?i)" folds some non-ASCII letters onto ASCII ones and "." stops
  // at a line break: other values go through the expression itself.
  const bool ascii = std::all_of(v.begin(), v.end(), [](char c) { return c != '\n' && (unsigned char)c < 0x80; });
  // Example: "Über" takes the RE2 path, while "Foo.exe" is lowered to "foo.exe" and tested against
  // the glob.
  if (!ascii) return RE2::PartialMatch(v, *regex);
  return GlobMatch(asciiGlob, lowered(v, ctx));
}

bool Node::matchModified(const std::string& v, ScanContext& ctx) const {
  // A matcher that does not compare in lower case gets the original value twice, so no lowered
  // copy is made.
  if (!matcher->ComparesLowerCase()) return matcher->Match(v, v);
  return matcher->Match(v, lowered(v, ctx));
}

size_t TreeDepth(const Node& root) {
  size_t deepest = 0;
  // Each stack entry carries its node's depth, with the root at 1. Example: a root whose only
  // child has one child gives 3.
  std::vector<std::pair<const Node*, size_t>> todo{{&root, 1}};
  while (!todo.empty()) {
    auto [n, d] = todo.back();
    todo.pop_back();
    if (d > deepest) deepest = d;
    for (const auto& c : n->children) todo.emplace_back(c.get(), d + 1);
  }
  return deepest;
}

}  // namespace zorva::sigma
