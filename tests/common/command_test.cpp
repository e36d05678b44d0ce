/*
 * Checks flags::Command: help output, dispatch to subcommands, flag parsing, error reporting and
 * suggestions. Tree builds a root "tool" with "copy" and "list", records every run in ran, and
 * captures the two output streams. Each case builds a fresh Tree, because the flag variables, ran
 * and the streams keep state. The tests compare whole help texts, which command ran with which
 * arguments and flag values, and which stream each error went to.
 */
#include "common/command.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace zorva::flags {
namespace {

// A root with two commands: "copy <src> <dst>" (flags, example, run
// function) and "list" (a run function only).
struct Tree {
  // Bound to -t/--target. It ends as "out" when the flag is not given, as the cases check.
  std::string target;
  bool verbose = false;
  // Bound to the hidden --secret flag, which is parsed but left out of kCopyUsage.
  bool hidden = false;
  std::vector<std::string> ran;  // "copy a b" when copy ran with a and b
  std::unique_ptr<Command> root;
  std::ostringstream out;
  std::ostringstream err;

  Tree() {
    root = std::make_unique<Command>("tool", "A tool for tests");
    auto copy = std::make_unique<Command>("copy <src> <dst>", "Copy things");
    copy->SetExample("  tool copy a b");
    copy->Flags().StringVarP(&target, "target", "t", "out", "target folder");
    copy->Flags().BoolVarP(&verbose, "verbose", "", false, "verbose mode");
    copy->Flags().BoolVarP(&hidden, "secret", "", false, "secret");
    (void)copy->Flags().MarkHidden("secret");
    copy->SetRun([this](Command&, const std::vector<std::string>& args) {
      std::string line = "copy";
      for (const auto& a : args) line += " " + a;
      ran.push_back(line);
      // Returns 3 so the tests can see that ExecuteOutcome.status comes from the run function.
      return 3;
    });
    root->AddCommand(std::move(copy));
    auto list = std::make_unique<Command>("list", "List things");
    list->SetRun([this](Command&, const std::vector<std::string>&) {
      ran.push_back("list");
      return 0;
    });
    root->AddCommand(std::move(list));
  }

  // Execute writes help to out and errors to err, and returns the error together with the run
  // status.
  ExecuteOutcome run(const std::vector<std::string>& args) { return root->Execute(args, out, err); }
};

// "help" is listed even though Tree never adds it, and commands appear sorted by name.
const char* const kRootHelp =
    "A tool for tests\n"
    "\n"
    "Usage:\n"
    "  tool [command]\n"
    "\n"
    "Available Commands:\n"
    "  copy        Copy things\n"
    "  help        Help about any command\n"
    "  list        List things\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for tool\n"
    "\n"
    "Use \"tool [command] --help\" for more information about a command.\n";

// Flags are sorted by long name (help, target, verbose). A string flag shows its type and default,
// and the hidden flag is left out.
const char* const kCopyUsage =
    "Usage:\n"
    "  tool copy <src> <dst> [flags]\n"
    "\n"
    "Examples:\n"
    "  tool copy a b\n"
    "\n"
    "Flags:\n"
    "  -h, --help            help for copy\n"
    "  -t, --target string   target folder (default \"out\")\n"
    "      --verbose         verbose mode\n";

TEST(Command, RootWithoutArgumentsPrintsItsHelp) {
  // No arguments, --help, -h and "help" all print the root help to out and run nothing.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--help"}, {"-h"}, {"help"}}) {
    Tree t;
    ExecuteOutcome o = t.run(args);
    EXPECT_TRUE(o.error.ok());
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(t.out.str(), kRootHelp) << args.size();
    EXPECT_EQ(t.err.str(), "");
    EXPECT_TRUE(t.ran.empty());
  }
}

TEST(Command, SubcommandHelpShowsExamplesAndSortedFlags) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"copy", "--help"}, {"copy", "-h"}, {"help", "copy"}, {"copy", "a", "--help"}}) {
    Tree t;
    ExecuteOutcome o = t.run(args);
    EXPECT_TRUE(o.error.ok());
    EXPECT_EQ(t.out.str(), std::string("Copy things\n\n") + kCopyUsage) << args[0];
    EXPECT_TRUE(t.ran.empty());
  }
}

TEST(Command, RunsTheNamedCommandWithItsArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string ran;
    std::string target;
    bool verbose;
  };
  const Case cases[] = {
      {{"copy", "a", "b"}, "copy a b", "out", false},
      {{"copy", "-t", "dir", "a", "--verbose", "b"}, "copy a b", "dir", true},
      {{"-t", "copy", "copy", "x"}, "copy x", "copy", false},  // a flag value named like the command
      {{"copy", "--target=t2", "--", "-a", "b"}, "copy -a b", "t2", false},
      {{"copy", "--secret", "a"}, "copy a", "out", false},
  };
  for (const Case& c : cases) {
    Tree t;
    ExecuteOutcome o = t.run(c.args);
    ASSERT_TRUE(o.error.ok()) << o.error.message();
    EXPECT_EQ(o.status, 3);
    ASSERT_EQ(t.ran.size(), 1u);
    EXPECT_EQ(t.ran[0], c.ran);
    EXPECT_EQ(t.target, c.target);
    EXPECT_EQ(t.verbose, c.verbose);
  }
}

TEST(Command, UnknownCommandIsRefusedWithSuggestions) {
  Tree t;
  ExecuteOutcome o = t.run({"lst"});
  ASSERT_FALSE(o.error.ok());
  // "lst" is one edit from "list", so it is suggested. err adds the "Error: " prefix and a pointer
  // to the root help.
  EXPECT_EQ(o.error.message(), "unknown command \"lst\" for \"tool\"\n\nDid you mean this?\n\tlist\n");
  EXPECT_EQ(t.err.str(), "Error: " + o.error.message() + "\nRun 'tool --help' for usage.\n");
  EXPECT_EQ(t.out.str(), "");

  Tree u;
  // With "-h" present, the unknown command still fails, and the message carries no suggestion.
  o = u.run({"zzz", "-h"});
  EXPECT_EQ(o.error.message(), "unknown command \"zzz\" for \"tool\"");
}

TEST(Command, FlagErrorsPrintTheErrorAndTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"copy", "--nope"}, "unknown flag: --nope"},
      {{"copy", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"copy", "--target"}, "flag needs an argument: --target"},
      {{"copy", "--verbose=maybe"},
       "invalid argument \"maybe\" for \"--verbose\" flag: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
  };
  for (const Case& c : cases) {
    Tree t;
    ExecuteOutcome o = t.run(c.args);
    ASSERT_FALSE(o.error.ok());
    EXPECT_EQ(o.error.message(), c.error);
    // A flag error prints the error to err followed by copy's usage block, without its description
    // line.
    EXPECT_EQ(t.err.str(), "Error: " + c.error + "\n" + kCopyUsage + "\n");
    EXPECT_TRUE(t.ran.empty());
  }
  Tree root;
  ExecuteOutcome o = root.run({"--nope"});
  EXPECT_EQ(o.error.message(), "unknown flag: --nope");
}

TEST(Command, HelpForAnUnknownTopicListsTheRootUsage) {
  Tree t;
  ExecuteOutcome o = t.run({"help", "nope"});
  EXPECT_TRUE(o.error.ok());
  // An unknown help topic still succeeds, and prints the root help without its description line to
  // err.
  EXPECT_EQ(t.err.str(), std::string("Unknown help topic [`nope`]\n") +
                             std::string(kRootHelp).substr(std::string("A tool for tests\n\n").size()));
}

TEST(Command, PathsAndUseLines) {
  Tree t;
  Command* copy = t.root->Find("copy");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->Name(), "copy");
  EXPECT_EQ(copy->CommandPath(), "tool copy");
  // UseLine is the full command path plus the rest of the use text, then "[flags]".
  EXPECT_EQ(copy->UseLine(), "tool copy <src> <dst> [flags]");
  EXPECT_EQ(t.root->Find("nope"), nullptr);
}

TEST(EditDistance, Table) {
  EXPECT_EQ(EditDistance("", ""), 0);
  EXPECT_EQ(EditDistance("list", "list"), 0);
  EXPECT_EQ(EditDistance("lst", "list"), 1);
  // Counts single-character insertions, deletions and substitutions: kitten to sitting needs two
  // substitutions and one insertion.
  EXPECT_EQ(EditDistance("kitten", "sitting"), 3);
  EXPECT_EQ(EditDistance("", "abc"), 3);
}

}  // namespace
}  // namespace zorva::flags
