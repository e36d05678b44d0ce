// Splitting the command of an autostart entry into the program that runs
// and its arguments, the way a POSIX shell reads the first words of a simple
// command. Pure functions over text; nothing here touches the file system.
//
// Rules, in order:
//   1. Leading variable assignments ("LANG=C") and the wrappers "env" (with
//      its options and assignments), "exec", "nohup" and "setsid" are
//      skipped: the program is the word after them.
//   2. The program is that word with its quotes removed; `Arguments` is the
//      rest of the command text as written, trimmed.
//   3. When the program is an interpreter (sh, bash, dash, zsh, ksh, python*,
//      perl, ruby, php, node, ...), the interpreter stays the program. Its
//      first word that is not an option is its script; with "-c" the
//      command string's own program is taken as the script when it is an
//      absolute path (so "sh -c '/opt/x --y'" names /opt/x).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zorva::persist {

struct SplitCommand {
  std::string program;    // as written, unquoted; empty when none
  std::string arguments;  // the text after the program, trimmed
  std::string script;     // an interpreter's script argument, when any
};

// The words of a shell command up to its first unquoted operator
// (";", "|", "&", "(", ")", "<", ">", newline), quotes removed; each with the
// offset just past it in `cmd`.
struct Word {
  std::string text;
  size_t end = 0;
};
std::vector<Word> ShellWords(std::string_view cmd);

SplitCommand Split(std::string_view cmd);

// True for the base name of a known interpreter ("bash", "python3.11").
bool IsInterpreter(std::string_view baseName);

// The base name of a path ("/usr/bin/x" -> "x").
std::string BaseName(std::string_view path);

// The usual command search path of a system service.
inline constexpr const char* kDefaultSearchPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The folders of a search path (":"-separated), empty elements dropped.
std::vector<std::string> SearchFolders(std::string_view searchPath);

}  // namespace zorva::persist
