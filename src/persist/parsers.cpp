/*
 * Parses the text of each supported configuration format into records of what it would run
 * (`Command`, `AuthorizedKey`, `PamLine`, `DesktopEntry`, plain strings). All parsers are pure
 * functions over text and share a few helpers: `eachLine` feeds numbered lines (joining backslash
 * continuations where the format allows them), `words` and `afterWords` split blank-separated
 * fields, and `trim` and `commentLine` drop blanks and comments. Each record keeps the line number
 * where its text starts, so the collectors can name it. APT configuration is the exception: it is
 * tokenised as a whole by `aptTokens` and walked with a stack of scope names.
 */
#include "persist/parsers.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>

#include "persist/command.h"

namespace zorva::persist {

namespace {

// A fixed blank set that does not depend on the locale, unlike `isspace`.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps `tolower` defined for bytes above 127; the result has the same
  // length as the input, which `optionValue` relies on.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Calls `fn(line, number)` for each line of `text`, joining lines that end
// in a backslash when `continued` is set (the number is that of the first).
void eachLine(std::string_view text, bool continued, const std::function<void(std::string_view, int)>& fn) {
  // Example: "x\\\ny\nz" calls fn("x y", 1) and then fn("z", 3): the backslash is replaced by a
  // blank and the joined line keeps the first line's number.
  int number = 0;
  size_t i = 0;
  std::string joined;
  int first = 0;
  while (i < text.size()) {
    const size_t j = std::min(text.find('\n', i), text.size());
    std::string_view line = text.substr(i, j - i);
    // A final newline ends the loop without producing an extra empty line.
    i = j + 1;
    ++number;
    // The carriage return is stripped before the backslash test, so CRLF files continue lines too.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (continued && !line.empty() && line.back() == '\\') {
      if (joined.empty()) first = number;
      joined.append(line.substr(0, line.size() - 1)).push_back(' ');
      continue;
    }
    if (!joined.empty()) {
      joined.append(line);
      fn(joined, first);
      joined.clear();
      continue;
    }
    fn(line, number);
  }
  // A continuation on the last line has nothing to join with and is handed over as it stands.
  if (!joined.empty()) fn(joined, first);
}

// Whitespace-separated words.
std::vector<std::string_view> words(std::string_view s) {
  // Runs of blanks give no empty words; blank-only text gives an empty vector.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && blank(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !blank(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The rest of `s` after `n` words and the blanks behind them.
std::string_view afterWords(std::string_view s, size_t n) {
  // Example: afterWords("a  b c", 1) -> "b c"; asking for more words than there are gives "".
  size_t i = 0;
  for (size_t k = 0; k < n; ++k) {
    while (i < s.size() && blank(s[i])) ++i;
    while (i < s.size() && !blank(s[i])) ++i;
  }
  return trim(s.substr(std::min(i, s.size())));
}

bool commentLine(std::string_view t, std::string_view marks = "#") {
  // Empty text counts as a comment, which lets callers use `front()` after this test.
  return t.empty() || marks.find(t.front()) != std::string_view::npos;
}

// "NAME=value" (blanks allowed around "="; value quotes removed) when the
// line is an environment line of a crontab.
bool envLine(std::string_view t, std::string& name, std::string& value) {
  // The name must be letters, digits or "_": ` PATH = "/usr/bin" ` gives PATH and /usr/bin; a line
  // whose text before "=" holds blanks, such as a job, is not one.
  const size_t eq = t.find('=');
  if (eq == t.npos) return false;
  const std::string_view n = trim(t.substr(0, eq));
  if (n.empty() || !std::all_of(n.begin(), n.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
      }))
    return false;
  std::string_view v = trim(t.substr(eq + 1));
  // Quotes are removed only when both ends hold the same quote character.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  name = std::string(n);
  value = std::string(v);
  return true;
}

// The command of a crontab job: up to the first unescaped "%", "\%" -> "%".
std::string cronCommand(std::string_view s) {
  // A bare "%" ends the command (cron passes the rest as standard input): "echo 50\% off%hi" ->
  // "echo 50% off".
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '%') {
      out.push_back('%');
      ++i;
    } else if (s[i] == '%') {
      break;
    } else {
      out.push_back(s[i]);
    }
  }
  return std::string(trim(out));
}

// Strips systemd's command prefixes; sets `ignored` for "-".
std::string_view unitCommand(std::string_view v, bool& ignored) {
  ignored = false;
  // Prefix characters are stripped in any order and number: "-@/usr/bin/x" -> "/usr/bin/x" with
  // `ignored` set.
  while (!v.empty() && std::string_view("-@:+!").find(v.front()) != std::string_view::npos) {
    if (v.front() == '-') ignored = true;
    v.remove_prefix(1);
  }
  return trim(v);
}

bool execKey(std::string_view k) {
  // An exact, case-sensitive match against these eight keys.
  static constexpr std::array<std::string_view, 8> kKeys = {"ExecStart",  "ExecStartPre", "ExecStartPost",
                                                            "ExecStop",   "ExecStopPost", "ExecReload",
                                                            "ExecCondition", "ExecStopPre"};
  return std::find(kKeys.begin(), kKeys.end(), k) != kKeys.end();
}

// Conditions and assertions on a file or folder.
bool pathCondition(std::string_view k) {
  // Example: "ConditionPathExists" -> "PathExists" and "AssertFileNotEmpty" -> "FileNotEmpty" both
  // match; "ConditionHost" does not.
  if (!k.starts_with("Condition") && !k.starts_with("Assert")) return false;
  k.remove_prefix(k.starts_with("Condition") ? 9 : 6);
  return k.starts_with("Path") || k.starts_with("File") || k == "DirectoryNotEmpty";
}

}  // namespace

UnitFile ParseUnit(std::string_view text) {
  UnitFile out;
  std::string section;
  eachLine(text, true, [&](std::string_view raw, int n) {
    const std::string_view t = trim(raw);
    if (commentLine(t, "#;")) return;
    if (t.front() == '[') {
      // "[Service]" -> "Service"; without a closing bracket the whole rest after "[" is taken.
      section = std::string(t.substr(1, t.find(']') == t.npos ? t.npos : t.find(']') - 1));
      return;
    }
    const size_t eq = t.find('=');
    if (eq == t.npos) return;
    const std::string_view key = trim(t.substr(0, eq));
    const std::string_view value = trim(t.substr(eq + 1));
    // Only services and sockets run commands ([Unit] has no Exec settings).
    if (execKey(key) && (section == "Service" || section == "Socket")) {
      Command c;
      c.entry = std::string(key);
      // `unitCommand` sets `failureIgnored` for a "-" prefix; commands empty after the prefixes
      // are dropped.
      c.command = std::string(unitCommand(value, c.failureIgnored));
      c.line = n;
      if (!c.command.empty()) out.execs.push_back(std::move(c));
    } else if (key == "Unit" && (section == "Timer" || section == "Path")) {
      // A later Unit= setting replaces an earlier one.
      out.activates = std::string(value);
    } else if (section == "Unit" && pathCondition(key)) {
      std::string_view v = value;
      // A leading "|" (trigger condition) is removed; negated conditions ("!") name a path that
      // must not exist and are dropped, so "|!/x" gives nothing.
      if (!v.empty() && v.front() == '|') v.remove_prefix(1);
      if (!v.empty() && v.front() != '!') out.requiredPaths.emplace_back(v);
    }
  });
  return out;
}

std::vector<Command> ParseCrontab(std::string_view text, bool withUser) {
  std::vector<Command> out;
  // The crontab's PATH setting, applying only to the jobs that follow it.
  std::string path;
  eachLine(text, false, [&](std::string_view raw, int n) {
    const std::string_view t = trim(raw);
    if (commentLine(t)) return;
    const std::vector<std::string_view> w = words(t);
    // A nickname such as "@reboot" takes the place of the five time fields.
    const bool nickname = t.front() == '@';
    const size_t timeWords = nickname ? 1 : 5;
    std::string name, value;
    // An environment line never starts with a time field's characters only.
    if (!nickname && envLine(t, name, value) && w[0].find_first_not_of("0123456789*/,-") != w[0].npos) {
      if (name == "PATH") path = value;
      return;
    }
    const size_t fixed = timeWords + (withUser ? 1 : 0);
    // Lines that are only a schedule (and user) have no command and are skipped.
    if (w.size() <= fixed) return;
    Command c;
    // Example with user: "0 3 * * * root /usr/bin/x" gives fixed 6, entry "0 3 * * * root" and
    // command "/usr/bin/x".
    c.entry = std::string(trim(t.substr(0, static_cast<size_t>(w[fixed].data() - t.data()))));
    c.command = cronCommand(afterWords(t, fixed));
    c.line = n;
    c.searchPath = path;
    if (!c.command.empty()) out.push_back(std::move(c));
  });
  return out;
}

// Example: "7 10 weekly run-parts /etc/cron.weekly" gives entry "weekly" and command "run-parts
// /etc/cron.weekly".
std::vector<Command> ParseAnacrontab(std::string_view text) {
  std::vector<Command> out;
  std::string path;
  eachLine(text, false, [&](std::string_view raw, int n) {
    const std::string_view t = trim(raw);
    if (commentLine(t)) return;
    std::string name, value;
    const std::vector<std::string_view> w = words(t);
    // Lines with fewer than four words can only be environment settings.
    if (w.size() < 4) {
      if (envLine(t, name, value) && name == "PATH") path = value;
      return;
    }
    // A long line whose first word is itself an assignment, such as "PATH=/sbin:/bin", is an
    // environment line and not a job.
    if (envLine(w[0], name, value)) {
      if (envLine(t, name, value) && name == "PATH") path = value;
      return;
    }
    Command c;
    c.entry = std::string(w[2]);
    c.command = std::string(afterWords(t, 3));
    c.line = n;
    c.searchPath = path;
    out.push_back(std::move(c));
  });
  return out;
}

std::vector<Command> ParseAtJob(std::string_view text) {
  // Debian's at hands the job to the shell as a here-document after its
  // preamble: `${SHELL:-/bin/sh} << 'marcinDELIMITER...'`; RHEL's at writes
  // the commands after the line that changes to the working folder.
  std::vector<Command> out;
  // `delimiter` and `body` track the here-document; `afterCd` and `tail` track the other layout,
  // used only when no here-document appears.
  std::string delimiter;
  bool body = false;
  bool afterCd = false;
  std::vector<Command> tail;
  eachLine(text, false, [&](std::string_view raw, int n) {
    const std::string_view t = trim(raw);
    // Inside the here-document every non-comment line up to the delimiter line is a command.
    if (body) {
      if (t == delimiter) {
        body = false;
      } else if (!commentLine(t)) {
        out.push_back(Command{"job", std::string(t), n, "", false});
      }
      return;
    }
    // Only the first here-document counts; example "${SHELL:-/bin/sh} << 'END'" sets the delimiter
    // to "END".
    if (const size_t h = t.find("<< '"); h != t.npos && delimiter.empty()) {
      const size_t s = h + 4;
      delimiter = std::string(t.substr(s, t.find('\'', s) - s));
      body = true;
      return;
    }
    // A later cd line restarts the collection, so only the lines after the last one remain.
    if (t.starts_with("cd ") && t.find("||") != t.npos) {
      afterCd = true;
      tail.clear();
      return;
    }
    // The RHEL preamble ends with the "cd ... || {" block's closing brace.
    if (afterCd && !commentLine(t) && t != "}" && !t.starts_with("echo 'Execution directory") && t != "exit 1") {
      tail.push_back(Command{"job", std::string(t), n, "", false});
    }
  });
  // When a here-document was found its commands win; otherwise the lines after the cd line are
  // used.
  if (delimiter.empty()) out = std::move(tail);
  return out;
}

// ---- SSH ---------------------------------------------------------------------

namespace {

// Splits the leading options of an authorized_keys line from the rest: the
// options end at the first blank outside double quotes.
std::string_view keyOptions(std::string_view t, std::string_view& rest) {
  // Example: `command="echo hi",no-pty ssh-ed25519 AAAA c` gives options `command="echo
  // hi",no-pty` and rest "ssh-ed25519 AAAA c"; a backslash escapes the next character only inside
  // quotes.
  bool quoted = false;
  size_t i = 0;
  for (; i < t.size(); ++i) {
    if (t[i] == '\\' && quoted && i + 1 < t.size()) {
      ++i;
    } else if (t[i] == '"') {
      quoted = !quoted;
    } else if (!quoted && blank(t[i])) {
      break;
    }
  }
  rest = trim(t.substr(i));
  return t.substr(0, i);
}

bool keyTypeWord(std::string_view w) {
  return w.starts_with("ssh-") || w.starts_with("ecdsa-") || w.starts_with("sk-") || w.find("@openssh.com") != w.npos;
}

// The value of `name="..."` among comma-separated options, unquoted.
std::string optionValue(std::string_view options, std::string_view name) {
  // The name is matched in a lowered copy, whose positions equal the original's, and must start
  // the options or follow a comma, so "no-command=" does not match "command=".
  const std::string lowered = lower(options);
  size_t at = 0;
  while ((at = lowered.find(name, at)) != lowered.npos) {
    const bool start = at == 0 || options[at - 1] == ',';
    const size_t q = at + name.size();
    if (start && q < options.size() && options[q] == '"') {
      std::string out;
      for (size_t i = q + 1; i < options.size() && options[i] != '"'; ++i) {
        // An escaped quote is kept as a quote and does not end the value: `command="a \"b\""` ->
        // `a "b"`.
        if (options[i] == '\\' && i + 1 < options.size() && options[i + 1] == '"') ++i;
        out.push_back(options[i]);
      }
      return out;
    }
    at = q;
  }
  return "";
}

}  // namespace

std::vector<AuthorizedKey> ParseAuthorizedKeys(std::string_view text) {
  std::vector<AuthorizedKey> out;
  eachLine(text, false, [&](std::string_view raw, int n) {
    const std::string_view t = trim(raw);
    if (commentLine(t)) return;
    AuthorizedKey k;
    k.line = n;
    std::string_view rest = t;
    // Options are looked for only when the first word is not a key type; the line is non-empty
    // after `commentLine`, so there is a first word.
    if (!keyTypeWord(words(t)[0])) {
      k.options = std::string(keyOptions(t, rest));
      k.command = optionValue(k.options, "command=");
    }
    const std::vector<std::string_view> w = words(rest);
    // A line needs a key type and at least one more word (the key) after any options; otherwise it
    // is skipped.
    if (w.size() < 2 || !keyTypeWord(w[0])) return;
    k.keyType = std::string(w[0]);
    // Everything after the key type and key is the comment.
    k.comment = std::string(afterWords(rest, 2));
    out.push_back(std::move(k));
  });
  return out;
}

std::vector<Command> ParseSshdConfig(std::string_view text) {
  std::vector<Command> out;
  eachLine(text, false, [&](std::string_view raw, int n) {
    const std::string_view t = trim(raw);
    if (commentLine(t)) return;
    size_t end = 0;
    while (end < t.size() && !blank(t[end]) && t[end] != '=') ++end;
    const std::string key = lower(t.substr(0, end));
    if (key != "forcecommand" && key != "authorizedkeyscommand") return;
    std::string_view value = trim(t.substr(end));
    if (!value.empty() && value.front() == '=') value = trim(value.substr(1));
    // "none" in any case turns the setting off and gives no command.
    if (value.empty() || lower(value) == "none") return;
    out.push_back(Command{key == "forcecommand" ? "ForceCommand" : "AuthorizedKeysCommand", std::string(value), n, "",
                          false});
  });
  return out;
}

// ---- udev and kernel modules -------------------------------------------------

std::vector<Command> ParseUdevRules(std::string_view text) {
  std::vector<Command> out;
  eachLine(text, true, [&](std::string_view raw, int n) {
    const std::string_view t = trim(raw);
    if (commentLine(t)) return;
    // Key[{attr}] op "value" pairs separated by commas.
    size_t i = 0;
    while (i < t.size()) {
      while (i < t.size() && (blank(t[i]) || t[i] == ',')) ++i;
      // Example: `RUN+="/usr/bin/x $kernel"` gives key "RUN", op "+=" and value "/usr/bin/x
      // $kernel".
      const size_t keyStart = i;
      while (i < t.size() && t[i] != '"' && !blank(t[i]) && std::string_view("=+:!-").find(t[i]) == t.npos) ++i;
      const std::string_view key = t.substr(keyStart, i - keyStart);
      const size_t opStart = i;
      while (i < t.size() && std::string_view("=+:!-").find(t[i]) != t.npos) ++i;
      const std::string_view op = t.substr(opStart, i - opStart);
      while (i < t.size() && blank(t[i])) ++i;
      // Parsing of the line stops at the first pair without a quoted value.
      if (i >= t.size() || t[i] != '"') break;
      const size_t valueStart = ++i;
      while (i < t.size() && t[i] != '"') i += (t[i] == '\\' && i + 1 < t.size()) ? 2 : 1;
      const std::string_view value = t.substr(valueStart, std::min(i, t.size()) - valueStart);
      ++i;
      const bool runs = key == "RUN" || key == "RUN{program}" || key == "PROGRAM" || key == "IMPORT{program}";
      // Match operators ("==", "!=") only test a value; assignments such as "=", "+=" and ":=" run
      // it.
      if (runs && op != "==" && op != "!=" && !value.empty()) {
        out.push_back(Command{std::string(key) + std::string(op), std::string(value), n, "", false});
      }
    }
  });
  return out;
}

std::vector<Command> ParseModprobe(std::string_view text) {
  std::vector<Command> out;
  eachLine(text, true, [&](std::string_view raw, int n) {
    const std::string_view t = trim(raw);
    if (commentLine(t)) return;
    const std::vector<std::string_view> w = words(t);
    if (w.size() < 3 || (w[0] != "install" && w[0] != "remove")) return;
    // Example: "install foo /sbin/x arg" gives entry "install foo" and command "/sbin/x arg".
    out.push_back(Command{std::string(w[0]) + " " + std::string(w[1]), std::string(afterWords(t, 2)), n, "", false});
  });
  return out;
}

std::vector<Command> ParseModuleList(std::string_view text) {
  std::vector<Command> out;
  eachLine(text, false, [&](std::string_view raw, int n) {
    const std::string_view t = trim(raw);
    if (commentLine(t, "#;")) return;
    // Only the first word, the module name, is kept as the entry; the command stays empty.
    out.push_back(Command{std::string(words(t)[0]), "", n, "", false});
  });
  return out;
}

// ---- desktop autostart, PAM, dynamic linker -------------------------------------

DesktopEntry ParseDesktopEntry(std::string_view text) {
  DesktopEntry out;
  bool inEntry = false;
  eachLine(text, false, [&](std::string_view raw, int n) {
    const std::string_view t = trim(raw);
    if (commentLine(t)) return;
    if (t.front() == '[') {
      // Only keys inside the [Desktop Entry] group count; any other group ends it.
      inEntry = t == "[Desktop Entry]";
      return;
    }
    if (!inEntry) return;
    const size_t eq = t.find('=');
    if (eq == t.npos) return;
    const std::string_view key = trim(t.substr(0, eq));
    const std::string_view value = trim(t.substr(eq + 1));
    if (key == "Exec") {
      // A later Exec line replaces an earlier one. Field codes are removed and "%%" becomes "%":
      // "/usr/bin/x %U" -> "/usr/bin/x"; a lone "%" at the end is kept.
      out.exec.clear();
      for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 1 < value.size()) {
          if (value[i + 1] == '%') out.exec.push_back('%');
          ++i;
          continue;
        }
        out.exec.push_back(value[i]);
      }
      out.exec = std::string(trim(out.exec));
      out.line = n;
    } else if (key == "Hidden") {
      // Hidden is true only for "true" in any case.
      out.hidden = lower(value) == "true";
    }
  });
  return out;
}

std::vector<PamLine> ParsePam(std::string_view text) {
  std::vector<PamLine> out;
  eachLine(text, true, [&](std::string_view raw, int n) {
    const std::string_view t = trim(raw);
    // "@include" lines pull in other files and name no module.
    if (commentLine(t) || t.front() == '@') return;
    const std::vector<std::string_view> w = words(t);
    if (w.size() < 3) return;
    // The control may be a bracketed list with blanks inside.
    size_t moduleWord = 2;
    // Example: "auth [success=1 default=ignore] pam_unix.so nullok" reaches the word ending in
    // "]", so the module is "pam_unix.so" and the args are "nullok"; an unclosed list drops the
    // line.
    if (w[1].starts_with('[')) {
      while (moduleWord < w.size() && !w[moduleWord - 1].ends_with(']')) ++moduleWord;
      if (moduleWord >= w.size()) return;
    }
    PamLine p;
    p.line = n;
    p.type = std::string(w[0]);
    p.module = std::string(w[moduleWord]);
    p.args = std::string(afterWords(t, moduleWord + 1));
    out.push_back(std::move(p));
  });
  return out;
}

std::string PamExecCommand(std::string_view args) {
  const std::vector<std::string_view> w = words(args);
  size_t i = 0;
  static constexpr std::array<std::string_view, 6> kFlags = {"debug", "expose_authtok", "quiet",
                                                             "seteuid", "stdout", "root"};
  // Leading pam_exec options are skipped: "quiet log=/tmp/l /usr/bin/x arg" -> "/usr/bin/x arg".
  while (i < w.size() && (std::find(kFlags.begin(), kFlags.end(), w[i]) != kFlags.end() ||
                          w[i].starts_with("log=") || w[i].starts_with("type="))) {
    ++i;
  }
  return std::string(afterWords(args, i));
}

std::vector<std::string> ParseLdPreload(std::string_view text) {
  std::vector<std::string> out;
  eachLine(text, false, [&](std::string_view raw, int) {
    std::string_view t = trim(raw);
    // Text after "#" is dropped; colons separate entries like blanks, so "/a.so:/b.so" gives two
    // libraries.
    if (const size_t hash = t.find('#'); hash != t.npos) t = t.substr(0, hash);
    std::string line(t);
    std::replace(line.begin(), line.end(), ':', ' ');
    for (std::string_view w : words(line)) out.emplace_back(w);
  });
  return out;
}

std::vector<std::string> ParseLdSoConf(std::string_view text) {
  std::vector<std::string> out;
  eachLine(text, false, [&](std::string_view raw, int) {
    std::string_view t = trim(raw);
    if (const size_t hash = t.find('#'); hash != t.npos) t = trim(t.substr(0, hash));
    // Only the first word of each line is a folder; include and hwcap lines name none.
    if (t.empty() || t.starts_with("include") || t.starts_with("hwcap")) return;
    out.emplace_back(words(t)[0]);
  });
  return out;
}

// ---- package-manager hooks ---------------------------------------------------------

namespace {

// Tokens of APT configuration: names, quoted strings, "{", "}", ";".
struct AptToken {
  // The five token kinds; Name and String carry text, and every token keeps the line it starts on.
  enum Kind { Name, String, Open, Close, End } kind;
  std::string text;
  int line;
};

size_t skipAptComment(std::string_view t, size_t i, int& line) {
  if (t[i] == '#' || t.substr(i, 2) == "//") return std::min(t.find('\n', i), t.size());
  if (t.substr(i, 2) == "/*") {
    const size_t end = std::min(t.find("*/", i + 2), t.size());
    line += static_cast<int>(std::count(t.begin() + static_cast<std::ptrdiff_t>(i),
                                        t.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
    return std::min(end + 2, t.size());
  }
  return i;
}

std::vector<AptToken> aptTokens(std::string_view t) {
  std::vector<AptToken> out;
  int line = 1;
  size_t i = 0;
  while (i < t.size()) {
    const size_t skipped = skipAptComment(t, i, line);
    if (skipped != i) {
      i = skipped;
      continue;
    }
    const char c = t[i];
    if (c == '\n') ++line;
    if (blank(c)) {
      ++i;
    } else if (c == '{' || c == '}' || c == ';') {
      out.push_back({c == '{' ? AptToken::Open : c == '}' ? AptToken::Close : AptToken::End, "", line});
      ++i;
    } else if (c == '"') {
      // A string runs to the next double quote with no escapes; newlines inside it are added to
      // the line count.
      const size_t end = std::min(t.find('"', i + 1), t.size());
      out.push_back({AptToken::String, std::string(t.substr(i + 1, end - i - 1)), line});
      line += static_cast<int>(std::count(t.begin() + static_cast<std::ptrdiff_t>(i),
                                          t.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
      i = end + 1;
    } else {
      const size_t start = i;
      while (i < t.size() && !blank(t[i]) && std::string_view("{};\"").find(t[i]) == t.npos) ++i;
      out.push_back({AptToken::Name, std::string(t.substr(start, i - start)), line});
    }
  }
  return out;
}

// Example: "DPkg::Pre-Invoke" has last part "pre-invoke", which holds "invoke";
// "DPkg::Pre-Install-Pkgs" matches as the exact "pre-install-pkgs".
bool aptHook(const std::string& setting) {
  const std::string l = lower(setting);
  const size_t last = l.rfind("::");
  const std::string tail = last == l.npos ? l : l.substr(last + 2);
  return tail.find("invoke") != tail.npos || tail == "pre-install-pkgs";
}

// {"DPkg", "Pre-Invoke"} -> "DPkg::Pre-Invoke"; an empty list gives "".
std::string joinScopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& s : scopes) out.append(out.empty() ? "" : "::").append(s);
  return out;
}

// {"APT", "Update"} with "Post-Invoke" -> "APT::Update::Post-Invoke".
std::string scoped(const std::vector<std::string>& scopes, const std::string& name) {
  std::string out;
  for (const auto& s : scopes) out.append(s).append("::");
  return out + name;
}

}  // namespace

// Example: `DPkg::Pre-Invoke { "/usr/bin/x"; };` opens the scope "DPkg::Pre-Invoke", and the
// string has no pending name, so its setting is that scope; `DPkg { Pre-Invoke { "x"; }; };` gives
// the same name.
std::vector<Command> ParseAptConf(std::string_view text) {
  std::vector<Command> out;
  std::vector<std::string> scopes;
  std::string pending;  // a name waiting for its value or block
  for (const AptToken& tok : aptTokens(text)) {
    switch (tok.kind) {
      case AptToken::Name:
        pending = tok.text;
        break;
      case AptToken::String: {
        // A bare string inside a block is an element of the block's list.
        const std::string name = pending.empty() ? joinScopes(scopes) : scoped(scopes, pending);
        if (aptHook(name) && !tok.text.empty()) out.push_back(Command{name, tok.text, tok.line, "", false});
        break;
      }
      case AptToken::Open:
        // The pending name becomes the new scope; a block opened without a name pushes an empty
        // scope.
        scopes.push_back(pending);
        pending.clear();
        break;
      case AptToken::Close:
        if (!scopes.empty()) scopes.pop_back();
        pending.clear();
        break;
      case AptToken::End:
        pending.clear();
        break;
    }
  }
  return out;
}

bool ParsePluginEnabled(std::string_view text) {
  // Only the [main] group counts; a later "enabled" line replaces an earlier one, and without one
  // the plugin counts as off.
  bool inMain = false;
  bool enabled = false;
  eachLine(text, false, [&](std::string_view raw, int) {
    const std::string_view t = trim(raw);
    if (commentLine(t, "#;")) return;
    if (t.front() == '[') {
      inMain = t == "[main]";
      return;
    }
    const size_t eq = t.find('=');
    if (!inMain || eq == t.npos || lower(trim(t.substr(0, eq))) != "enabled") return;
    const std::string v = lower(trim(t.substr(eq + 1)));
    enabled = v == "1" || v == "true" || v == "yes";
  });
  return enabled;
}

// ---- scripts -------------------------------------------------------------------------

std::vector<ScriptLine> ScriptLines(std::string_view text) {
  // Every non-blank line not starting with "#", with its number; backslash continuations are not
  // joined.
  std::vector<ScriptLine> out;
  eachLine(text, false, [&](std::string_view raw, int n) {
    const std::string_view t = trim(raw);
    if (!commentLine(t)) out.push_back(ScriptLine{n, std::string(t)});
  });
  return out;
}

}  // namespace zorva::persist
