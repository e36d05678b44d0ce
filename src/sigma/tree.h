// Expression trees of Sigma rules, condition tokens and the parser that
// builds trees from detection sections and conditions. Internal to the
// engine (tests include it); the engine's face is sigma.h.
//
// A tree is owned by its root; `Matcher`s are owned by the `Engine`. Trees
// are immutable after `compile` and may then be matched from several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <re2/re2.h>

#include "common/status.h"
#include "sigma/modifier.h"
#include "sigma/sigma.h"
#include "sigma/value.h"

namespace zorva::sigma {

// Condition token kinds with their fixed numbers.
enum class TokenType : uint8_t {
  NONE = 0, AND = 1, OR = 2, NOT = 3, ID = 4, LPAR = 5, RPAR = 6, PIPE = 7, ONE = 8,
  ALL = 9, AGG = 10, EQ = 11, LT = 12, LTE = 13, GT = 14, GTE = 15, BY = 16, NEAR = 17,
};
const char* TokenTypeName(TokenType t);

enum class NodeKind : uint8_t { And, Or, Not, Subexpression, Leaf, Token };
enum class LeafKind : uint8_t { Keyword, KeyValue, Other };

// The field values one event's evaluation has looked up, by the slot the
// engine gave each field name: a field that several conditions or rules
// read is searched for once per event. `stamp[slot] == generation` marks a
// slot as looked up for the current event (its value may be null).
// `lower` keeps a value in ASCII lower case once a condition has needed it
// (`lowerStamp` marks it current like `stamp`).
struct FieldCache {
  std::vector<const std::string*> value;
  std::vector<uint32_t> stamp;
  std::vector<std::string> lower;
  std::vector<uint32_t> lowerStamp;
  uint32_t generation = 0;

  // Forgets every value and makes room for `slots` slots.
  void Reset(size_t slots);
};

// What one evaluation looks at: the lower-case line, the named fields and the
// collector of checked field names / found keywords ("@" + keyword). The
// collector holds pointers into the tree, so evaluating allocates nothing.
// `text` is the searched text in its own letter case (`raw` is the same in
// lower case); empty means `raw` is all there is.
struct ScanContext {
  std::string_view raw;
  const std::unordered_map<std::string, std::string>* data = nullptr;
  std::vector<const std::string*>* checked = nullptr;
  std::string_view text;
  std::string* scratch = nullptr;  // lower-case copy of a field value
  // Without `data`: the fields looked up in place (`FindField`).
  const std::vector<KeyValue>* fields = nullptr;
  // With `fields`: the values looked up so far (none: every lookup searches).
  FieldCache* cache = nullptr;
};

// The value of the last entry named `key` whose value is neither empty nor
// "-" (what the event's working map would hold), or nullptr.
const std::string* FindField(const std::vector<KeyValue>& fields, std::string_view key);

struct Node;
using NodePtr = std::unique_ptr<Node>;
using NodeList = std::vector<NodePtr>;

struct Node {
  Node() = default;
  // Frees the subtree without recursion: a condition such as "a and b and
  // ..." builds a tree as deep as it is long.
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  NodeKind kind = NodeKind::And;
  NodeList children;  // AND / OR: any number; NOT and subexpression: one

  // Leaf content.
  LeafKind leaf = LeafKind::Other;
  Value value;
  std::string key;          // field name of a field condition
  // The field name's slot in the engine's `FieldCache` (kNoSlot: looked up
  // every time); set by the engine after `compile`.
  static constexpr uint32_t kNoSlot = UINT32_MAX;
  uint32_t slot = kNoSlot;
  std::string str;          // keyword text in lower case (set by compile)
  std::string checkedName;  // "@" + str, the collector entry of a found keyword
  bool null = false;        // field condition on a null value
  std::string pattern;      // field value expression (set by compile)
  std::unique_ptr<RE2> regex;
  // The same expression as a wildcard pattern over lower-case text, for
  // field values of plain ASCII without line breaks (where both agree).
  Glob asciiGlob;
  // Written with modifiers ("field|contains", "|all"): `mods` apply and
  // `matcher` compares (set by compile). A keyword with wildcards or
  // escapes also gets a `matcher`.
  bool modified = false;
  std::string modChain;  // the text after the first "|"
  Modifiers mods;
  std::unique_ptr<ValueMatcher> matcher;

  // Token content.
  TokenType token = TokenType::NONE;
  std::string matched;
  int pos = 0;

  static NodePtr MakeAnd();
  static NodePtr MakeOr();
  static NodePtr MakeNot(NodePtr child);
  static NodePtr MakeSubexpression(NodePtr child);
  static NodePtr MakeKeyword(Value v);
  static NodePtr MakeKeyValue(std::string key, Value v);
  // A leaf of a modified field ("" for a keyword) with its modifiers.
  static NodePtr MakeModified(std::string key, Value v, std::string chain, const Modifiers& m);
  static NodePtr MakeOtherLeaf(Value v);
  static NodePtr MakeToken(TokenType t, std::string matched, int pos);

  bool isToken(TokenType t) const { return kind == NodeKind::Token && token == t; }

  std::string String() const;
  Status addNode(NodePtr child);
  Status compile();
  bool match(ScanContext& ctx) const;

 private:
  Status compileKeyword();
  bool matchModified(const std::string& v, ScanContext& ctx) const;
  bool matchPlainField(const std::string& v, ScanContext& ctx) const;
  const std::string* lookup(ScanContext& ctx) const;
  std::string_view lowered(const std::string& v, ScanContext& ctx) const;
};

// Gives every field condition of the tree the slot of its field name in
// `slots` (name -> slot), adding names not there yet.
void AssignFieldSlots(Node& root, std::unordered_map<std::string, uint32_t>& slots);

// Depth of a tree (a single node has depth 1), computed without recursion.
size_t TreeDepth(const Node& root);

// Deepest tree a rule may build; evaluation recurses once per level.
inline constexpr size_t kMaxTreeDepth = 2000;
// Deepest parenthesis nesting a condition may use.
inline constexpr int kMaxParenDepth = 256;

// Escapes every regular-expression metacharacter (\.+*?()|[]{}^$).
std::string QuoteMeta(std::string_view s);

struct Matcher {
  NodePtr root;
  const Rule* rule = nullptr;
  size_t index = 0;  // position in the engine's list, for per-scan bookkeeping
};

// Literal texts (lower case) of which at least one occurs in the searched
// text of every event a tree matches; std::nullopt when no such set is known.
// An empty set means the tree can never match.
std::optional<std::vector<std::string>> RequiredLiterals(const Node& n);

// True when a leaf of the tree compares a plain field value, or a value
// with the `re` modifier, through the case folding of the
// regular-expression engine, which also folds letters
// outside ASCII (the Kelvin sign onto "k", "Ä" onto "ä"): on a text with
// bytes above 0x7F the literals of `RequiredLiterals` are then no proof
// that the tree cannot match.
bool FoldsNonASCII(const Node& n);

// The first modifier of a rule's detection that the engine does not know or
// cannot combine ("unknown modifier 'x'"), or std::nullopt.
std::optional<std::string> UnsupportedModifier(const Rule& rule);

// Tokens of a condition (NONE tokens dropped).
Result<NodeList> tokenize(std::string_view condition);

Result<NodePtr> parseDefinition(const Rule& rule, const Value& definition, NodePtr parent);
Result<NodePtr> parseDefinitionByName(const Rule& rule, const std::string& name, NodePtr parent);
Result<NodePtr> parse(const Rule& rule, NodeList tokens);
Result<NodePtr> parseSearch(const Rule& rule, NodeList tokens, int depth = 0);
// Builds and compiles a rule's tree.
Result<Matcher> compileRule(const Rule& rule);

}  // namespace zorva::sigma
