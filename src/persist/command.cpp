/*
 * A small shell-word reader for autostart commands. `ShellWords` splits the first simple command
 * into words, removing quotes and backslashes, and stops at an operator or a comment. `Split`
 * skips leading assignments and wrapper programs to find the program word. It keeps the raw text
 * after that word as the arguments, and for interpreters it also picks out the script.
 * `IsInterpreter`, `BaseName` and `SearchFolders` are helpers for that lookup and for the callers.
 */
#include "persist/command.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace zorva::persist {

namespace {

// The line feed counts as an operator, so parsing stops at the end of the first line.
bool isOperator(char c) {
  return c == ';' || c == '|' || c == '&' || c == '(' || c == ')' || c == '<' || c == '>' || c == '\n';
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Line feeds are trimmed along with the blanks at both ends.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (isBlank(s.front()) || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (isBlank(s.back()) || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Reads one quoted or plain stretch starting at `i`, appending its unquoted
// text to `out`; returns the offset after it.
size_t readQuoted(std::string_view cmd, size_t i, std::string& out) {
  // Inside double quotes a backslash keeps the next character; single quotes are literal. An
  // unclosed quote runs to the end of `cmd`.
  const char q = cmd[i++];
  while (i < cmd.size() && cmd[i] != q) {
    if (q == '"' && cmd[i] == '\\' && i + 1 < cmd.size()) ++i;
    out.push_back(cmd[i++]);
  }
  return i < cmd.size() ? i + 1 : i;
}

// "LANG=C" counts as an assignment; "=x", "1A=x" and "a-b=c" do not.
bool isAssignment(std::string_view w) {
  const size_t eq = w.find('=');
  if (eq == 0 || eq == w.npos) return false;
  if (std::isdigit(static_cast<unsigned char>(w[0]))) return false;
  return std::all_of(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(eq),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

bool isWrapper(std::string_view base) {
  return base == "env" || base == "exec" || base == "nohup" || base == "setsid";
}

// Index of the program word: past assignments and wrappers.
size_t programIndex(const std::vector<Word>& words) {
  // In "env -i PATH=/bin nohup /usr/bin/foo -x", env, its option and its assignment, and nohup are
  // skipped, which gives index 4.
  size_t i = 0;
  while (i < words.size()) {
    const std::string& w = words[i].text;
    if (isAssignment(w)) {
      ++i;
      continue;
    }
    const std::string base = BaseName(w);
    if (!isWrapper(base)) break;
    ++i;
    // env's own options and assignments.
    while (base == "env" && i < words.size() && (words[i].text.starts_with('-') || isAssignment(words[i].text))) ++i;
  }
  return i;
}

// An interpreter's script word, from the words after the program.
std::string scriptOf(const std::vector<Word>& words, size_t first) {
  // The first word that is not an option is taken as the script.
  for (size_t i = first; i < words.size(); ++i) {
    const std::string& w = words[i].text;
    if (w == "-c") {
      if (i + 1 >= words.size()) return "";
      // "bash -c '/opt/run.sh arg'" gives "/opt/run.sh"; "sh -c 'cd /tmp'" gives "", because "cd"
      // is not an absolute path.
      const SplitCommand inner = Split(words[i + 1].text);
      return inner.program.starts_with('/') ? inner.program : "";
    }
    // python's -m names a module, perl's -e and ruby's -e carry code.
    if (w == "-m" || w == "-e" || w == "-E" || w == "-r") return "";
    if (w == "--") return i + 1 < words.size() ? words[i + 1].text : "";
    // Words starting with "-" or "+", such as "+x", are skipped as options.
    if (!w.starts_with('-') && !w.starts_with('+')) return w;
  }
  return "";
}

}  // namespace

std::vector<Word> ShellWords(std::string_view cmd) {
  std::vector<Word> out;
  size_t i = 0;
  while (i < cmd.size()) {
    while (i < cmd.size() && isBlank(cmd[i])) ++i;
    // A "#" ends parsing only at the start of a word: "a b # c" gives [a, b], while "a#b" stays
    // one word.
    if (i >= cmd.size() || isOperator(cmd[i]) || cmd[i] == '#') break;
    Word w;
    while (i < cmd.size() && !isBlank(cmd[i]) && !isOperator(cmd[i])) {
      if (cmd[i] == '\'' || cmd[i] == '"') {
        i = readQuoted(cmd, i, w.text);
      } else if (cmd[i] == '\\' && i + 1 < cmd.size()) {
        w.text.push_back(cmd[i + 1]);
        i += 2;
      } else {
        w.text.push_back(cmd[i++]);
      }
    }
    // `end` is the raw offset just after the word; `Split` cuts the arguments from there.
    w.end = i;
    out.push_back(std::move(w));
  }
  return out;
}

SplitCommand Split(std::string_view cmd) {
  SplitCommand out;
  const std::vector<Word> words = ShellWords(cmd);
  const size_t p = programIndex(words);
  // An empty command, or one made only of assignments and wrappers, gives an empty result.
  if (p >= words.size()) return out;
  out.program = words[p].text;
  // The arguments are the raw rest of the line, trimmed, with quotes and operators kept: "/bin/foo
  // -a 'x y' | bar" gives "-a 'x y' | bar".
  out.arguments = std::string(trim(cmd.substr(std::min(words[p].end, cmd.size()))));
  if (IsInterpreter(BaseName(out.program))) out.script = scriptOf(words, p + 1);
  return out;
}

bool IsInterpreter(std::string_view base) {
  // busybox is counted too, as are the names without version digits.
  static constexpr std::array<std::string_view, 14> kShells = {
      "sh", "bash", "dash", "zsh", "ksh", "mksh", "csh", "tcsh", "fish", "busybox", "perl", "ruby", "node", "lua"};
  if (std::find(kShells.begin(), kShells.end(), base) != kShells.end()) return true;
  // Versioned names: python3, python3.11, perl5.36, php8.2.
  for (std::string_view stem : {"python", "perl", "php", "ruby", "lua"}) {
    if (!base.starts_with(stem)) continue;
    const std::string_view rest = base.substr(stem.size());
    if (std::all_of(rest.begin(), rest.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; }))
      return true;
  }
  return false;
}

std::string BaseName(std::string_view path) {
  // A path ending in "/" gives an empty name.
  const size_t slash = path.rfind('/');
  return std::string(slash == path.npos ? path : path.substr(slash + 1));
}

// Empty pieces are dropped: "/bin::/usr/bin:" gives /bin and /usr/bin.
std::vector<std::string> SearchFolders(std::string_view searchPath) {
  std::vector<std::string> out;
  size_t i = 0;
  // Using `<=` lets the last piece, which has no colon after it, be read; a missing colon is
  // treated as the end of the string.
  while (i <= searchPath.size()) {
    const size_t j = std::min(searchPath.find(':', i), searchPath.size());
    if (j > i) out.emplace_back(searchPath.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace zorva::persist
