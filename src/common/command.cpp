/*
 * Runs a command tree. Execute first adds a "help" subcommand and "-h/--help" flags, then walks
 * down from the root: it takes the first non-option word, looks it up among the current command's
 * children and removes it from the arguments, using each level's flags to tell option values from
 * words. The command reached parses the remaining arguments in runParsed, then prints help,
 * reports a parse error with usage, or calls its run function. Help and usage texts are built from
 * Use lines, descriptions, sorted children and flag usages.
 */
#include "common/command.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/text.h"

namespace zorva::flags {

namespace {

// Names are padded to at least this width in the command listing.
constexpr size_t kMinNamePadding = 11;
// Commands this close to a mistyped name are suggested.
constexpr int kSuggestionDistance = 2;

std::string trimTrailingSpace(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  return s;
}

bool isBoolFlag(const FlagSet& flags, const std::string& longName) {
  const Flag* f = flags.Lookup(longName);
  return f != nullptr && f->type == FlagType::Bool;
}

bool isBoolShorthand(const FlagSet& flags, char c) {
  for (const auto& f : flags.Flags()) {
    if (f->shorthand.size() == 1 && f->shorthand[0] == c) return f->type == FlagType::Bool;
  }
  return false;
}

// The arguments that are not options nor option values, as far as the flags
// of `cmd` tell which options take a value ("--name value", "-x value").
std::vector<std::string> stripFlags(const std::vector<std::string>& args, const FlagSet& flags) {
  // A long option without "=" that is not a known boolean flag swallows the next argument, as does
  // a two-character short option that is not boolean. Other dash-prefixed arguments are skipped,
  // and "--" ends the scan. With a non-boolean --key, ["--key", "k", "encrypt"] gives ["encrypt"].
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& s = args[i];
    if (s == "--") break;
    const bool hasEq = s.find('=') != std::string::npos;
    if (text::HasPrefix(s, "--") && !hasEq && !isBoolFlag(flags, s.substr(2))) {
      i++;  // its value
    } else if (s.size() == 2 && s[0] == '-' && !isBoolShorthand(flags, s[1])) {
      i++;
    } else if (!s.empty() && s[0] != '-') {
      words.push_back(s);
    }
  }
  return words;
}

// `args` without the first occurrence of `word` that is not an option value.
std::vector<std::string> withoutFirst(const std::vector<std::string>& args, const std::string& word,
                                      const FlagSet& flags) {
  std::vector<std::string> out;
  bool removed = false;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& s = args[i];
    if (!removed) {
      if (s == "--") {
        // From "--" onward nothing is a command name, so the rest is copied unchanged and the word
        // stays in place.
        out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
        return out;
      }
      const bool hasEq = s.find('=') != std::string::npos;
      const bool longWithValue = text::HasPrefix(s, "--") && !hasEq && !isBoolFlag(flags, s.substr(2));
      const bool shortWithValue = s.size() == 2 && s[0] == '-' && s[1] != '-' && !isBoolShorthand(flags, s[1]);
      // An option that takes a value is copied together with its value, so in "--out encrypt" the
      // value is never the word removed.
      if ((longWithValue || shortWithValue) && i + 1 < args.size()) {
        out.push_back(s);
        out.push_back(args[++i]);
        continue;
      }
      if (s == word) {
        removed = true;
        continue;
      }
    }
    out.push_back(s);
  }
  return out;
}

// Go's %#q of a list of words: [`a` `b`].
std::string backquotedList(const std::vector<std::string>& words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); i++) {
    if (i > 0) out += ' ';
    out += '`' + words[i] + '`';
  }
  return out + "]";
}

}  // namespace

int EditDistance(const std::string& a, const std::string& b) {
  // Two rows of the classic dynamic programme.
  std::vector<int> prev(b.size() + 1), cur(b.size() + 1);
  // prev starts as the distances from the empty prefix of a, and after each swap it holds the
  // latest row. For example, "hlep" to "help" ends at 2.
  for (size_t j = 0; j <= b.size(); j++) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); i++) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= b.size(); j++) {
      const int subst = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, subst});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// flags_ is initialised from use_, which works only because use_ is declared before flags_;
// reordering those members would read an unconstructed string.
Command::Command(std::string use, std::string shortDesc)
    : use_(std::move(use)), short_(std::move(shortDesc)), flags_(use_.substr(0, use_.find(' '))) {}

Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

std::string Command::Name() const { return use_.substr(0, use_.find(' ')); }

std::string Command::CommandPath() const {
  if (parent_ == nullptr) return Name();
  return parent_->CommandPath() + " " + Name();
}

bool Command::hasVisibleFlags() const {
  return std::any_of(flags_.Flags().begin(), flags_.Flags().end(), [](const auto& f) { return !f->hidden; });
}

std::string Command::UseLine() const {
  std::string line = parent_ == nullptr ? use_ : parent_->CommandPath() + " " + use_;
  if (hasVisibleFlags() && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

Command* Command::Find(const std::string& name) const {
  for (const auto& c : children_) {
    if (c->Name() == name) return c.get();
  }
  return nullptr;
}

std::string Command::availableCommands() const {
  std::vector<const Command*> sorted;
  // Names are padded to the longest child name but never below 11 columns, so short names still
  // line up.
  size_t pad = kMinNamePadding;
  for (const auto& c : children_) {
    sorted.push_back(c.get());
    pad = std::max(pad, c->Name().size());
  }
  std::sort(sorted.begin(), sorted.end(), [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  std::string out;
  for (const Command* c : sorted) out += fmt::format("\n  {:<{}} {}", c->Name(), pad, c->short_);
  return out;
}

std::string Command::UsageString() const {
  std::string out = "Usage:";
  // The Use line appears only for commands that can run; a pure group shows only its "[command]"
  // line.
  if (run_) out += "\n  " + UseLine();
  if (!children_.empty()) out += "\n  " + CommandPath() + " [command]";
  if (!example_.empty()) out += "\n\nExamples:\n" + example_;
  if (!children_.empty()) out += "\n\nAvailable Commands:" + availableCommands();
  if (hasVisibleFlags()) out += "\n\nFlags:\n" + trimTrailingSpace(flags_.FlagUsages());
  if (!children_.empty()) {
    out += fmt::format("\n\nUse \"{} [command] --help\" for more information about a command.", CommandPath());
  }
  return out + "\n";
}

std::string Command::HelpString() const {
  const std::string& desc = long_.empty() ? short_ : long_;
  std::string out;
  if (!desc.empty()) out += trimTrailingSpace(desc) + "\n\n";
  // A command with neither a run function nor children shows only its description.
  if (run_ || !children_.empty()) out += UsageString();
  return out;
}

void Command::ensureHelpFlags() {
  // Recurses into every child. Execute adds the help command before this call, so that command
  // gets its own -h as well.
  if (flags_.Lookup("help") == nullptr) flags_.BoolVarP(&helpFlag_, "help", "h", false, "help for " + Name());
  for (auto& c : children_) c->ensureHelpFlags();
}

void Command::ensureHelpCommand() {
  // Only a command with children gets a help command, and an existing "help" child is kept.
  if (children_.empty() || Find("help") != nullptr) return;
  auto help = std::make_unique<Command>("help [command]", "Help about any command");
  help->SetLong("Help provides help for any command in the application.\nSimply type " + Name() +
                " help [path to command] for full details.");
  Command* root = this;
  help->SetRun([root](Command& self, const std::vector<std::string>& topic) {
    Command* target = root;
    // Each topic word is looked up below the previous one; once a word is unknown, the target
    // stays null for the remaining words.
    for (const std::string& word : topic) target = target == nullptr ? nullptr : target->Find(word);
    if (target == nullptr) {
      self.Err() << "Unknown help topic " << backquotedList(topic) << "\n" << root->UsageString();
    } else {
      self.Out() << target->HelpString();
    }
    // Unknown topics print the root usage but still count as a run with exit status 0.
    return 0;
  });
  AddCommand(std::move(help));
}

std::string Command::suggestionsFor(const std::string& typed) const {
  std::string found;
  for (const auto& c : children_) {
    const bool close = EditDistance(typed, c->Name()) <= kSuggestionDistance;
    // A child is suggested when it is within two edits of the typed word or starts with it,
    // ignoring case, so "enc" suggests "encrypt".
    const bool prefix = text::HasPrefix(text::ToLower(c->Name()), text::ToLower(typed));
    if (close || prefix) found.append("\t").append(c->Name()).append("\n");
  }
  if (found.empty()) return "";
  return "\n\nDid you mean this?\n" + found;
}

ExecuteOutcome Command::Execute(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  ensureHelpCommand();
  ensureHelpFlags();
  Command* cmd = this;
  std::vector<std::string> rest = args;
  for (;;) {
    const std::vector<std::string> words = stripFlags(rest, cmd->flags_);
    if (words.empty()) break;
    Command* next = cmd->Find(words[0]);
    if (next == nullptr) break;
    rest = withoutFirst(rest, words[0], cmd->flags_);
    cmd = next;
  }
  // The root takes no arguments of its own: a word left over names a
  // command that does not exist.
  const std::vector<std::string> words = stripFlags(rest, cmd->flags_);
  // Only a root with children refuses stray words. A subcommand, or a root without children,
  // receives them as its own arguments.
  if (!cmd->children_.empty() && cmd->parent_ == nullptr && !words.empty()) {
    Status e = Status::Error(fmt::format("unknown command {} for {}{}", text::Quote(words[0]),
                                         text::Quote(cmd->CommandPath()), suggestionsFor(words[0])));
    err << "Error: " << e.message() << "\n" << fmt::format("Run '{} --help' for usage.\n", cmd->CommandPath());
    // The status is 0 because no run function ran; the failed error marks the refusal.
    return {e, 0};
  }
  return cmd->runParsed(rest, out, err);
}

ExecuteOutcome Command::runParsed(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const ParseOutcome parsed = flags_.Parse(args);
  if (parsed.kind == ParseOutcome::Kind::Error) {
    err << "Error: " << parsed.message << "\n" << UsageString() << "\n";
    return {Status::Error(parsed.message), 0};
  }
  if (parsed.kind == ParseOutcome::Kind::Help || helpFlag_ || !run_) {
    out << HelpString();
    return {};
  }
  // The streams are stored before the run function is called, so it can reach them through Out()
  // and Err().
  out_ = &out;
  err_ = &err;
  return {Status::Ok(), run_(*this, flags_.Args())};
}

}  // namespace zorva::flags
