// A tree of commands on top of the flag sets of flags.h: a root command with
// subcommands, each with its own flags, "Use" line, short description and
// examples, plus the generated help and usage texts and a built-in "help"
// command, in the layout users of such command-line tools know:
//
//   <short description>
//
//   Usage:
//     prog sub <args> [flags]
//
//   Examples:
//   ...
//
//   Flags:
//     -h, --help   help for sub
//
// Model:
// - A `Command` owns its subcommands and its `FlagSet`. The flag variables
//   belong to the caller, as with every FlagSet.
// - `Execute` finds the command named by the arguments (the first argument
//   that is not an option, then the next one below it, ...), parses the
//   remaining arguments with that command's flags ("-h, --help" is added to
//   every command) and calls its run function with the arguments that are not
//   options. A command without a run function prints its help.
// - Nothing here exits the process. Help goes to `out`; the library's error
//   message ("Error: ...") and the usage of the command go to `err`; the
//   outcome says whether a run function ran (and its status) or the command
//   line was refused (and why), so the program decides how to end.
//
// Thread safety: none; build and execute a tree on one thread.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/flags.h"
#include "common/status.h"

namespace zorva::flags {

class Command;

// A run function: the command and its arguments that are not options; gives
// the exit status of the program.
using RunFunc = std::function<int(Command& cmd, const std::vector<std::string>& args)>;

struct ExecuteOutcome {
  // Ok: help was shown or a run function ran (`status` is its exit status).
  // A failed `error`: the command line was refused; the library has printed
  // its message and usage already.
  Status error;
  int status = 0;
};

class Command {
 public:
  // `use` is the Use line without the parent's path ("encrypt <file|files>");
  // its first word is the command's name.
  Command(std::string use, std::string shortDesc);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Optional parts.
  void SetLong(std::string text) { long_ = std::move(text); }
  void SetExample(std::string text) { example_ = std::move(text); }
  void SetRun(RunFunc run) { run_ = std::move(run); }

  // Attaches `child` below this command and returns it.
  Command& AddCommand(std::unique_ptr<Command> child);

  FlagSet& Flags() { return flags_; }
  const FlagSet& Flags() const { return flags_; }

  // The first word of the Use line.
  std::string Name() const;
  // The names from the root down to this command, separated by spaces.
  std::string CommandPath() const;
  // The parent's path, the Use line, and " [flags]" when the command has
  // visible flags and its Use line does not name them already.
  std::string UseLine() const;
  // "Usage:" block with examples, subcommands and flags; ends with "\n".
  std::string UsageString() const;
  // The long (else short) description, a blank line and the usage.
  std::string HelpString() const;

  const std::vector<std::unique_ptr<Command>>& Commands() const { return children_; }
  const Command* Parent() const { return parent_; }
  Command* Find(const std::string& name) const;

  // Where a running run function writes help-like output (the streams given
  // to Execute).
  std::ostream& Out() const { return *out_; }
  std::ostream& Err() const { return *err_; }

  // Runs the command line `args` (without the program name) against this
  // command as the root of the tree.
  ExecuteOutcome Execute(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

 private:
  void ensureHelpFlags();
  void ensureHelpCommand();
  bool hasVisibleFlags() const;
  std::string availableCommands() const;
  std::string suggestionsFor(const std::string& typed) const;
  ExecuteOutcome runParsed(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

  std::string use_;
  std::string short_;
  std::string long_;
  std::string example_;
  RunFunc run_;
  FlagSet flags_;
  bool helpFlag_ = false;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
};

// Levenshtein distance of two texts (for "Did you mean this?" suggestions).
int EditDistance(const std::string& a, const std::string& b);

}  // namespace zorva::flags
