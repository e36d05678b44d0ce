/*
 * Wraps libyara for the rule hub: error texts and statuses, library start-up, compiling rule text
 * with externals, saving and loading compiled rules through memory streams, and scanning buffers.
 * A gated `Rules` holds no libyara object of its own, only shared `GatedSets`. `Scanner::Create`
 * gives it one libyara scanner per sub-set in the order any, pe, elf, exact[0], exact[1],
 * exact[2], so picked index i has its exact set at i+3. `ScanMem` picks a sub-set from the
 * buffer's leading bytes and size and scans it. When a relaxed rule matched, it scans again with
 * the exact set. Matches are copied into owned structs inside the callback, so results do not
 * depend on libyara memory after the scan.
 */
#include "rulehub/yara.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

// libyara's headers use C idioms (anonymous structs in unions, flexible
// arrays) that -Wpedantic flags in C++; they are not ours to fix.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#include <yara.h>
#pragma GCC diagnostic pop

namespace zorva::yara {

namespace {

// libyara's error codes and their texts.
struct ErrorName {
  int code;
  const char* text;
};
// Searched linearly by `ErrorText`. A code missing here, other than the scan timeout, is reported
// by number.
constexpr ErrorName kErrorNames[] = {
    {ERROR_SUCCESS, "success"},
    {ERROR_INSUFFICIENT_MEMORY, "insufficient memory"},
    {ERROR_COULD_NOT_ATTACH_TO_PROCESS, "could not attach to process"},
    {ERROR_COULD_NOT_OPEN_FILE, "could not open file"},
    {ERROR_COULD_NOT_MAP_FILE, "could not map file"},
    {ERROR_INVALID_FILE, "invalid file"},
    {ERROR_CORRUPT_FILE, "corrupt file"},
    {ERROR_UNSUPPORTED_FILE_VERSION, "unsupported file version"},
    {ERROR_INVALID_REGULAR_EXPRESSION, "invalid regular expression"},
    {ERROR_INVALID_HEX_STRING, "invalid hex string"},
    {ERROR_SYNTAX_ERROR, "syntax error"},
    {ERROR_LOOP_NESTING_LIMIT_EXCEEDED, "loop nesting limit exceeded"},
    {ERROR_DUPLICATED_LOOP_IDENTIFIER, "duplicated loop identifier"},
    {ERROR_DUPLICATED_IDENTIFIER, "duplicated identifier"},
    {ERROR_DUPLICATED_TAG_IDENTIFIER, "duplicated tag identifier"},
    {ERROR_DUPLICATED_META_IDENTIFIER, "duplicated meta identifier"},
    {ERROR_DUPLICATED_STRING_IDENTIFIER, "duplicated string identifier"},
    {ERROR_UNREFERENCED_STRING, "unreferenced string"},
    {ERROR_UNDEFINED_STRING, "undefined string"},
    {ERROR_UNDEFINED_IDENTIFIER, "undefined identifier"},
    {ERROR_MISPLACED_ANONYMOUS_STRING, "misplaced anonymous string"},
    {ERROR_INCLUDES_CIRCULAR_REFERENCE, "includes circular reference"},
    {ERROR_INCLUDE_DEPTH_EXCEEDED, "include depth exceeded"},
    {ERROR_WRONG_TYPE, "wrong type"},
    {ERROR_EXEC_STACK_OVERFLOW, "exec stack overflow"},
    {ERROR_TOO_MANY_SCAN_THREADS, "too many scan threads"},
    {ERROR_CALLBACK_ERROR, "callback error"},
    {ERROR_INVALID_ARGUMENT, "invalid argument"},
    {ERROR_TOO_MANY_MATCHES, "too many matches"},
    {ERROR_INTERNAL_FATAL_ERROR, "internal fatal error"},
    {ERROR_NESTED_FOR_OF_LOOP, "nested for of loop"},
    {ERROR_INVALID_FIELD_NAME, "invalid field name"},
    {ERROR_UNKNOWN_MODULE, "unknown module"},
    {ERROR_NOT_A_STRUCTURE, "not a structure"},
    {ERROR_NOT_INDEXABLE, "not indexable"},
    {ERROR_NOT_A_FUNCTION, "not a function"},
    {ERROR_INVALID_FORMAT, "invalid format"},
    {ERROR_TOO_MANY_ARGUMENTS, "too many arguments"},
    {ERROR_WRONG_ARGUMENTS, "wrong arguments"},
    {ERROR_WRONG_RETURN_TYPE, "wrong return type"},
    {ERROR_DUPLICATED_STRUCTURE_MEMBER, "duplicated structure member"},
    {ERROR_EMPTY_STRING, "empty string"},
    {ERROR_DIVISION_BY_ZERO, "division by zero"},
    {ERROR_REGULAR_EXPRESSION_TOO_LARGE, "regular expression too large"},
    {ERROR_TOO_MANY_RE_FIBERS, "too many regular expression fibers"},
    {ERROR_COULD_NOT_READ_PROCESS_MEMORY, "could not read process memory"},
    {ERROR_INVALID_EXTERNAL_VARIABLE_TYPE, "invalid external variable type"},
    {ERROR_REGULAR_EXPRESSION_TOO_COMPLEX, "regular expression too complex"},
    {ERROR_INVALID_MODULE_NAME, "invalid module name"},
    {ERROR_TOO_MANY_STRINGS, "too many strings"},
    {ERROR_INTEGER_OVERFLOW, "integer overflow"},
    {ERROR_CALLBACK_REQUIRED, "callback required"},
    {ERROR_INVALID_OPERAND, "invalid operand"},
    {ERROR_COULD_NOT_READ_FILE, "could not read file"},
    {ERROR_DUPLICATED_EXTERNAL_VARIABLE, "duplicated external variable"},
    {ERROR_INVALID_MODULE_DATA, "invalid module data"},
    {ERROR_WRITING_FILE, "error writing file"},
    {ERROR_INVALID_MODIFIER, "invalid modifier"},
    {ERROR_DUPLICATED_MODIFIER, "duplicated modifier"},
};

}  // namespace

std::string ErrorText(int code) {
  // The timeout is checked first and always yields the shared kScanTimeout text.
  if (code == ERROR_SCAN_TIMEOUT) return std::string(kScanTimeout);
  for (const ErrorName& e : kErrorNames) {
    if (e.code == code) return e.text;
  }
  // An unknown code, e.g. 999, gives "internal error: 999".
  return fmt::format("internal error: {}", code);
}

Status ErrorStatus(int code) {
  // A timeout becomes Status::Timeout, not Error, so callers can tell a scan that ran too long
  // from one that failed.
  if (code == ERROR_SCAN_TIMEOUT) return Status::Timeout(ErrorText(code));
  return Status::Error(ErrorText(code));
}

Library::Library() {
  int rc = yr_initialize();
  // On failure the status keeps the reason and initialised_ stays false, so the destructor skips
  // yr_finalize and no configuration is set.
  if (rc != ERROR_SUCCESS) {
    status_ = Status::Error(fmt::format("could not initialize yara: {}", ErrorText(rc)));
    return;
  }
  initialised_ = true;
  // The master file-name rule carries one string per file-name IOC; libyara's
  // default cap of 10,000 strings per rule is below a realistic IOC base.
  uint32_t maxStrings = kMaxStringsPerRule;
  // The setting is library-wide, so it holds for every compiler created after this point.
  yr_set_configuration(YR_CONFIG_MAX_STRINGS_PER_RULE, &maxStrings);
}

Library::~Library() {
  if (initialised_) yr_finalize();
}

const Externals& DefaultExternals() {
  // Built once, on first call. Each external is declared with an empty string or 0, because
  // libyara needs an external defined at compile time before a rule may refer to it.
  static const Externals kDefault = {
      {"filename", std::string()}, {"filepath", std::string()}, {"filetype", std::string()},
      {"extension", std::string()}, {"filemode", int64_t{0}},   {"md5", std::string()},
      {"id", std::string()},
  };
  return kDefault;
}

void CompilerDeleter::operator()(_YR_COMPILER* c) const { yr_compiler_destroy(c); }
void RulesDeleter::operator()(YR_RULES* r) const { yr_rules_destroy(r); }
void ScannerDeleter::operator()(YR_SCAN_CONTEXT* s) const { yr_scanner_destroy(s); }

namespace {

struct CompileErrors {
  std::vector<std::string> errors;
};

void onCompilerMessage(int level, const char* /*file*/, int line, const YR_RULE* /*rule*/, const char* message,
                       void* user) {
  if (level != YARA_ERROR_LEVEL_ERROR) return;  // warnings do not fail a compilation
  static_cast<CompileErrors*>(user)->errors.push_back(fmt::format("line {}: {}", line, message ? message : ""));
}

// Joins with "; ": {"a", "b"} gives "a; b", and an empty list gives "".
std::string joinErrors(const std::vector<std::string>& errors) {
  std::string out;
  for (const auto& e : errors) {
    if (!out.empty()) out += "; ";
    out += e;
  }
  return out;
}

// Stream over a byte range for yr_rules_load_stream.
struct ReadCursor {
  std::string_view data;
  size_t pos = 0;
};

// Follows fread's contract and counts whole items, not bytes. Example: with size 4, count 3 and 10
// bytes left, avail is 2, so 8 bytes are copied and 2 is returned; the short count marks the end
// of the data. The zero check also keeps the division safe.
size_t readFromCursor(void* ptr, size_t size, size_t count, void* user) {
  auto* cur = static_cast<ReadCursor*>(user);
  if (size == 0 || count == 0) return 0;
  size_t avail = (cur->data.size() - cur->pos) / size;
  size_t n = count < avail ? count : avail;
  std::memcpy(ptr, cur->data.data() + cur->pos, n * size);
  cur->pos += n * size;
  return n;
}

// Appends every item and always reports all of them as written; the only failure is a thrown
// allocation error.
size_t writeToString(const void* ptr, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(ptr), size * count);
  return count;
}

// The value is read as int64_t whenever it does not hold a string.
Status defineOnCompiler(YR_COMPILER* c, const External& e) {
  int rc;
  if (const auto* s = std::get_if<std::string>(&e.value)) {
    rc = yr_compiler_define_string_variable(c, e.name.c_str(), s->c_str());
  } else {
    rc = yr_compiler_define_integer_variable(c, e.name.c_str(), std::get<int64_t>(e.value));
  }
  if (rc != ERROR_SUCCESS) return Status::Error(fmt::format("could not define external '{}': {}", e.name, ErrorText(rc)));
  return Status::Ok();
}

struct ScanState {
  std::vector<Match> matches;
};

// Copies the rule's name, namespace, tags, metas and string matches into owned values. Null
// identifiers and strings become empty strings.
Match collectMatch(YR_SCAN_CONTEXT* ctx, YR_RULE* rule) {
  Match m;
  m.rule = rule->identifier ? rule->identifier : "";
  m.ns = (rule->ns && rule->ns->name) ? rule->ns->name : "";
  const char* tag;
  yr_rule_tags_foreach(rule, tag) { m.tags.emplace_back(tag); }
  YR_META* meta;
  yr_rule_metas_foreach(rule, meta) {
    Meta out;
    out.identifier = meta->identifier ? meta->identifier : "";
    switch (meta->type) {
      case META_TYPE_INTEGER: out.value = static_cast<int64_t>(meta->integer); break;
      // libyara keeps booleans in the integer field; any nonzero value counts as true.
      case META_TYPE_BOOLEAN: out.value = meta->integer != 0; break;
      default: out.value = std::string(meta->string ? meta->string : ""); break;
    }
    m.metas.push_back(std::move(out));
  }
  YR_STRING* str;
  yr_rule_strings_foreach(rule, str) {
    // libyara hands out match records at unaligned addresses; copy each one
    // out before reading it (what yr_string_matches_foreach would do, minus
    // the unaligned member access).
    const YR_MATCH* next = ctx->matches[str->idx].head;
    while (next != nullptr) {
      YR_MATCH match;
      std::memcpy(&match, next, sizeof match);
      next = match.next;
      // Matches of private strings are left out, but the walk still moves past them because next
      // was read first.
      if (match.is_private) continue;
      StringMatch sm;
      sm.identifier = str->identifier ? str->identifier : "";
      // The offset is absolute: the base of the scanned block plus the offset within it.
      sm.offset = static_cast<uint64_t>(match.base + match.offset);
      sm.data.assign(reinterpret_cast<const char*>(match.data), static_cast<size_t>(match.data_length));
      m.strings.push_back(std::move(sm));
    }
  }
  return m;
}

int onScanMessage(YR_SCAN_CONTEXT* ctx, int message, void* data, void* user) {
  if (message == CALLBACK_MSG_RULE_MATCHING) {
    // Only rule-matching messages are recorded. Every other message is ignored, and the scan
    // always continues.
    static_cast<ScanState*>(user)->matches.push_back(collectMatch(ctx, static_cast<YR_RULE*>(data)));
  }
  return CALLBACK_CONTINUE;
}

}  // namespace

Result<Rules> Rules::Compile(std::string_view source, const Externals& externals) {
  YR_COMPILER* raw = nullptr;
  int rc = yr_compiler_create(&raw);
  if (rc != ERROR_SUCCESS) return ErrorStatus(rc);
  // From here on the compiler is owned by CompilerPtr, so every early return destroys it.
  CompilerPtr compiler(raw);
  CompileErrors errs;
  yr_compiler_set_callback(raw, onCompilerMessage, &errs);
  // Externals are defined before the source is added, since libyara resolves identifiers while it
  // parses.
  for (const auto& e : externals) {
    if (auto st = defineOnCompiler(raw, e); !st.ok()) return st;
  }
  // The compiler wants a terminated string; a view may not be one.
  std::string text(source);
  // A nonzero return is the number of errors. If the callback recorded none, a generic message
  // stands in, so the error is never empty.
  if (yr_compiler_add_string(raw, text.c_str(), nullptr) != 0) {
    if (errs.errors.empty()) errs.errors.push_back("compilation failed");
    return Status::Error(joinErrors(errs.errors));
  }
  YR_RULES* rules = nullptr;
  rc = yr_compiler_get_rules(raw, &rules);
  if (rc != ERROR_SUCCESS) return ErrorStatus(rc);
  return Rules(rules);
}

// Reads the form written by `Save` through readFromCursor; the cursor and stream live only for
// this call.
Result<Rules> Rules::Load(std::string_view bytes) {
  ReadCursor cur{bytes, 0};
  YR_STREAM stream{};
  stream.user_data = &cur;
  stream.read = readFromCursor;
  YR_RULES* rules = nullptr;
  int rc = yr_rules_load_stream(&stream, &rules);
  if (rc != ERROR_SUCCESS) return ErrorStatus(rc);
  return Rules(rules);
}

Result<std::string> Rules::Save() const {
  // A gated set has no single libyara object to serialise, so it cannot be saved.
  if (gates_) return Status::Error("a gated rule set cannot be saved");
  if (!rules_) return Status::Error("no rules to save");
  std::string out;
  YR_STREAM stream{};
  stream.user_data = &out;
  // The serialised rules are appended to `out` through writeToString.
  stream.write = writeToString;
  int rc = yr_rules_save_stream(rules_.get(), &stream);
  if (rc != ERROR_SUCCESS) return ErrorStatus(rc);
  return out;
}

int Rules::RuleCount() const {
  // Example: any holds 100 rules, pe 130 (any's 100 plus 30) and elf 110, so the count is 100 + 30
  // + 10 = 140. The exact sets are not counted, and an empty pe or elf adds nothing.
  if (gates_) {
    // `pe` and `elf` repeat the rules of `any`.
    const int any = gates_->any.RuleCount();
    int n = any;
    if (!gates_->pe.empty()) n += gates_->pe.RuleCount() - any;
    if (!gates_->elf.empty()) n += gates_->elf.RuleCount() - any;
    return n;
  }
  if (!rules_) return 0;
  int n = 0;
  YR_RULE* rule;
  yr_rules_foreach(rules_.get(), rule) { ++n; }
  return n;
}

// rules_ stays null. The sets are shared and const, so copies of the result share one GatedSets.
Rules Rules::Gated(GatedSets sets) {
  Rules r;
  r.gates_ = std::make_shared<const GatedSets>(std::move(sets));
  return r;
}

SizeRange SizeRange::Union(const SizeRange& o) const {
  // An empty range changes nothing in a union. Otherwise the result is the hull: [10,20] and
  // [50,60] give [10,60], which also takes in the sizes between them.
  if (IsEmpty()) return o;
  if (o.IsEmpty()) return *this;
  return {std::min(min, o.min), std::max(max, o.max)};
}

BufferFormat FormatOf(std::string_view data) {
  // Only the leading magic counts: "MZ" means PE and 7F 'E' 'L' 'F' means ELF. A buffer too short
  // for either, e.g. one byte, is Other.
  if (data.size() >= 2 && data[0] == 'M' && data[1] == 'Z') return BufferFormat::PE;
  if (data.size() >= 4 && data.substr(0, 4) == std::string_view("\x7f" "ELF", 4)) return BufferFormat::ELF;
  return BufferFormat::Other;
}

// The format's own set is used when it is non-empty and covers the size. Otherwise `any` is used
// if its range fits, e.g. a PE too large for peRange but inside anyRange. A null result means no
// set applies.
const Rules* GatedSets::Select(std::string_view data) const {
  const uint64_t size = data.size();
  switch (FormatOf(data)) {
    case BufferFormat::PE:
      if (!pe.empty() && peRange.Contains(size)) return &pe;
      break;
    case BufferFormat::ELF:
      if (!elf.empty() && elfRange.Contains(size)) return &elf;
      break;
    case BufferFormat::Other: break;
  }
  if (!any.empty() && anyRange.Contains(size)) return &any;
  return nullptr;
}

// Returns the first meta with that identifier, or null.
const Meta* Match::FindMeta(std::string_view identifier) const {
  for (const auto& m : metas) {
    if (m.identifier == identifier) return &m;
  }
  return nullptr;
}

namespace {

Result<ScannerPtr> newScanner(const Rules& rules) {
  // An empty sub-set gives a null scanner rather than an error. This keeps every slot's index
  // fixed, and the methods below skip null entries.
  if (rules.empty()) return ScannerPtr();
  YR_SCANNER* raw = nullptr;
  int rc = yr_scanner_create(rules.raw(), &raw);
  if (rc != ERROR_SUCCESS) return ErrorStatus(rc);
  return ScannerPtr(raw);
}

}  // namespace

Result<Scanner> Scanner::Create(const Rules& rules) {
  if (rules.empty()) return Status::Error("no rules to scan with");
  std::vector<ScannerPtr> scanners;
  std::vector<const Rules*> sets = {&rules};
  if (const GatedSets* g = rules.gates()) {
    // The order matters: `pick` returns 0, 1 or 2 for any, pe or elf, and `ScanMem` finds the
    // matching exact scanner at that index plus 3.
    sets = {&g->any, &g->pe, &g->elf, &g->exact[0].rules, &g->exact[1].rules, &g->exact[2].rules};
  }
  for (const Rules* set : sets) {
    auto sc = newScanner(*set);
    if (!sc.ok()) return sc.status();
    scanners.push_back(std::move(sc).value());
  }
  return Scanner(rules, std::move(scanners));
}

Status Scanner::SetString(const std::string& name, const std::string& value) {
  // The value goes to every scanner. On the first failure it returns, and the scanners before it
  // keep the new value.
  for (auto& sc : scanners_) {
    if (!sc) continue;
    int rc = yr_scanner_define_string_variable(sc.get(), name.c_str(), value.c_str());
    if (rc != ERROR_SUCCESS) return ErrorStatus(rc);
  }
  return Status::Ok();
}

Status Scanner::SetInteger(const std::string& name, int64_t value) {
  for (auto& sc : scanners_) {
    if (!sc) continue;
    int rc = yr_scanner_define_integer_variable(sc.get(), name.c_str(), value);
    if (rc != ERROR_SUCCESS) return ErrorStatus(rc);
  }
  return Status::Ok();
}

Status Scanner::SetExternals(const Externals& externals) {
  for (const auto& e : externals) {
    Status st = std::holds_alternative<std::string>(e.value) ? SetString(e.name, std::get<std::string>(e.value))
                                                             : SetInteger(e.name, std::get<int64_t>(e.value));
    if (!st.ok()) return Status::Error(fmt::format("could not set external '{}': {}", e.name, st.message()));
  }
  return Status::Ok();
}

void Scanner::SetTimeout(int seconds) {
  for (auto& sc : scanners_) {
    // Negative seconds are clamped to 0 before being passed on.
    if (sc) yr_scanner_set_timeout(sc.get(), seconds < 0 ? 0 : seconds);
  }
}

void Scanner::TrapFaults(bool on) {
  for (auto& sc : scanners_) {
    // This replaces all scan flags. On, it clears them so libyara catches faults during the scan;
    // off, it sets SCAN_FLAGS_NO_TRYCATCH.
    if (sc) yr_scanner_set_flags(sc.get(), on ? 0 : SCAN_FLAGS_NO_TRYCATCH);
  }
}

// Returns 0 for an ungated set, the index of any, pe or elf for a gated one, and -1 when `Select`
// finds no set.
int Scanner::pick(std::string_view data) const {
  const GatedSets* g = rules_.gates();
  if (g == nullptr) return 0;
  const Rules* set = g->Select(data);
  if (set == nullptr) return -1;
  return set == &g->any ? 0 : set == &g->pe ? 1 : 2;
}

Result<std::vector<Match>> Scanner::scanWith(YR_SCAN_CONTEXT* sc, std::string_view data) {
  ScanState state;
  // The callback points at the local state only for this scan and is cleared afterwards, so the
  // scanner keeps no pointer to it.
  yr_scanner_set_callback(sc, onScanMessage, &state);
  int rc = yr_scanner_scan_mem(sc, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  yr_scanner_set_callback(sc, nullptr, nullptr);
  if (rc != ERROR_SUCCESS) return ErrorStatus(rc);
  return std::move(state.matches);
}

Result<std::vector<Match>> Scanner::ScanMem(std::string_view data) {
  const int index = pick(data);
  // An empty list is returned when no sub-set applies or the chosen one is empty; neither case is
  // an error.
  if (index < 0 || scanners_[static_cast<size_t>(index)] == nullptr) return std::vector<Match>();
  auto matches = scanWith(scanners_[static_cast<size_t>(index)].get(), data);
  const GatedSets* g = rules_.gates();
  if (g == nullptr || !matches.ok()) return matches;
  // A relaxed rule's match only says the exact rule may match.
  const GatedSets::Exact& exact = g->exact[index];
  YR_SCAN_CONTEXT* again = scanners_[static_cast<size_t>(index) + 3].get();
  if (again == nullptr) return matches;
  // Example: the pe set matches rules A and B, and B is in exact[1].relaxed. The buffer is then
  // scanned again with scanners_[4], and that result replaces the first one entirely.
  const bool relaxed = std::any_of(matches.value().begin(), matches.value().end(),
                                   [&](const Match& m) { return exact.relaxed.count(m.rule) > 0; });
  return relaxed ? scanWith(again, data) : matches;
}

// Creates the scanners, sets externals and timeout, and scans once. Every call builds fresh
// libyara scanners; a kept `Scanner` reuses them across buffers.
Result<std::vector<Match>> ScanMem(const Rules& rules, std::string_view data, const Externals& externals,
                                   int timeoutSeconds) {
  auto sc = Scanner::Create(rules);
  if (!sc.ok()) return sc.status();
  Scanner& s = sc.value();
  if (auto st = s.SetExternals(externals); !st.ok()) return st;
  s.SetTimeout(timeoutSeconds);
  return s.ScanMem(data);
}

}  // namespace zorva::yara
