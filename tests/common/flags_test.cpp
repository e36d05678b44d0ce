/*
 * Tests a command-line flag parser end to end. Each test binds program variables to a FlagSet
 * through its typed definers, parses an argument vector, then checks the bound variables, the
 * leftover words from Args(), the ParseOutcome kind and message, or the text FlagUsages renders.
 * Table-driven tests build a fresh FlagSet and Vars for every case, because a parse writes into
 * the bound variables and marks flags as changed. Further tests cover merging sets that share a
 * flag, duplicates reported at parse time, a program-defined Value subclass, and the integer and
 * CSV conversion helpers whose error texts show up inside flag errors.
 */
#include "common/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorva::flags {
namespace {

// A small set covering every type, with and without shorthands.
struct Vars {
  // The zero initialisers differ from the defaults registered in defineAll. An empty parse
  // yielding defaults() therefore shows that defining a flag writes its default into the variable,
  // e.g. min goes from 0 to 40.
  bool quick = false;
  bool soft = false;
  bool secret = false;
  std::string log;
  std::string tag;
  int min = 0;
  int64_t bytes = 0;
  // Bound by UintVarP under the long name "cpulimit", so "-1" is rejected by the unsigned parse
  // instead of wrapping around.
  unsigned cpu = 0;
  // module starts with no default, while path starts as {"/a", "/b"}; the two cases differ in how
  // the first use treats the existing contents.
  std::vector<std::string> module;
  std::vector<std::string> path;
};

// An empty shorthand makes a flag long-only. ASSERT_TRUE inside this void helper returns from the
// helper only, so the calling test keeps running after a failure.
void defineAll(FlagSet& fs, Vars& v) {
  fs.BoolVarP(&v.quick, "quick", "q", false, "Quick mode");
  fs.BoolVarP(&v.soft, "soft", "", false, "Soft mode");
  fs.BoolVarP(&v.secret, "secret", "", false, "Hidden switch");
  fs.StringVarP(&v.log, "log", "l", "default.log", "Log file");
  fs.StringVarP(&v.tag, "tag", "", "", "Tag");
  fs.IntVarP(&v.min, "min", "x", 40, "Minimum score");
  fs.Int64VarP(&v.bytes, "bytes", "", 7000000, "Byte limit");
  fs.UintVarP(&v.cpu, "cpulimit", "c", 100, "CPU limit");
  fs.StringsVarP(&v.module, "module", "a", {}, "Modules");
  fs.StringsVarP(&v.path, "path", "p", {"/a", "/b"}, "Paths");
  // Hiding must follow the definition: MarkHidden on a name that is not defined fails, as the
  // "gamma" check further down shows.
  ASSERT_TRUE(fs.MarkHidden("secret").ok());
}

// want is the complete expected Vars after parsing, and rest is exactly what Args() must return,
// in order.
struct OkCase {
  std::vector<std::string> args;
  Vars want;
  std::vector<std::string> rest;
};

// Must mirror the defaults passed in defineAll field by field, or every case in AcceptedSpellings
// fails.
Vars defaults() {
  Vars v;
  v.log = "default.log";
  v.min = 40;
  v.bytes = 7000000;
  v.cpu = 100;
  v.path = {"/a", "/b"};
  return v;
}

// Copies the defaults and applies one edit, so each case spells out only the fields its arguments
// alter.
template <class F>
Vars with(F change) {
  Vars v = defaults();
  change(v);
  return v;
}

TEST(FlagSetParse, AcceptedSpellings) {
  // Integer flags take base prefixes and underscores ("0x10" is 16, "010" is 8, "1_000" is 1000).
  // INT_MIN is written as -2147483647 - 1 because the literal 2147483648 does not fit in int
  // before negation. Repeated flags overwrite, so "--quick=true" then "--quick=0" ends false. List
  // values are split as a CSV record, so a quoted "x,y" stays one element and an empty value adds
  // none.
  const std::vector<OkCase> cases = {
      {{}, defaults(), {}},
      {{"--log", "x.log"}, with([](Vars& v) { v.log = "x.log"; }), {}},
      {{"--log=x.log"}, with([](Vars& v) { v.log = "x.log"; }), {}},
      {{"--log="}, with([](Vars& v) { v.log = ""; }), {}},
      {{"--log=a=b"}, with([](Vars& v) { v.log = "a=b"; }), {}},
      {{"-l", "x.log"}, with([](Vars& v) { v.log = "x.log"; }), {}},
      {{"-lx.log"}, with([](Vars& v) { v.log = "x.log"; }), {}},
      {{"-l=x.log"}, with([](Vars& v) { v.log = "x.log"; }), {}},
      {{"-l", "-dash"}, with([](Vars& v) { v.log = "-dash"; }), {}},
      {{"--min", "70"}, with([](Vars& v) { v.min = 70; }), {}},
      {{"-x70"}, with([](Vars& v) { v.min = 70; }), {}},
      {{"-x=-5"}, with([](Vars& v) { v.min = -5; }), {}},
      {{"--min=0x10"}, with([](Vars& v) { v.min = 16; }), {}},
      {{"--min=010"}, with([](Vars& v) { v.min = 8; }), {}},
      {{"--min=1_000"}, with([](Vars& v) { v.min = 1000; }), {}},
      {{"--min=-2147483648"}, with([](Vars& v) { v.min = -2147483647 - 1; }), {}},
      {{"--bytes", "9000000000"}, with([](Vars& v) { v.bytes = 9000000000LL; }), {}},
      {{"-c", "50"}, with([](Vars& v) { v.cpu = 50; }), {}},
      {{"--quick"}, with([](Vars& v) { v.quick = true; }), {}},
      {{"-q"}, with([](Vars& v) { v.quick = true; }), {}},
      {{"--quick=false"}, defaults(), {}},
      {{"--quick=true", "--quick=0"}, defaults(), {}},
      {{"--quick=T"}, with([](Vars& v) { v.quick = true; }), {}},
      {{"-q=false"}, defaults(), {}},
      // A boolean takes no separate value: the next word is an ordinary argument.
      {{"--quick", "false"}, with([](Vars& v) { v.quick = true; }), {"false"}},
      // Bundled shorthands: booleans first, then one that takes the rest.
      {{"-qx55"}, with([](Vars& v) {
         // q is a boolean, so the bundle goes on to x, which takes the rest of the word, 55, as
         // its value.
         v.quick = true;
         v.min = 55;
       }),
       {}},
      {{"-ql", "f.log"}, with([](Vars& v) {
         // l is the last letter of the bundle, so its value is taken from the next word.
         v.quick = true;
         v.log = "f.log";
       }),
       {}},
      {{"-a", "FileScan,LogScan", "-a", "ProcessScan"},
       with([](Vars& v) { v.module = {"FileScan", "LogScan", "ProcessScan"}; }),
       {}},
      {{"--module=A", "--module", "B,C", "-aD"}, with([](Vars& v) { v.module = {"A", "B", "C", "D"}; }), {}},
      {{"-a", "\"x,y\",z"}, with([](Vars& v) { v.module = {"x,y", "z"}; }), {}},
      {{"-a", ""}, defaults(), {}},
      // The first use of a list replaces its default.
      {{"-p", "/c", "-p", "/d"}, with([](Vars& v) { v.path = {"/c", "/d"}; }), {}},
      // Non-option words anywhere are collected and ignored.
      {{"word", "--soft", "other", "-", "-x", "1"}, with([](Vars& v) {
         // The lone "-" is kept as an ordinary word, while "-x" still consumes the following "1".
         v.soft = true;
         v.min = 1;
       }),
       {"word", "other", "-"}},
      // "--" ends the options.
      {{"--soft", "--", "--quick", "-x"}, with([](Vars& v) { v.soft = true; }), {"--quick", "-x"}},
      // Hidden flags are accepted.
      {{"--secret"}, with([](Vars& v) { v.secret = true; }), {}},
  };
  // A new FlagSet and Vars per case, since parsing changes the bound variables and the changed
  // marks.
  for (const auto& c : cases) {
    FlagSet fs("test");
    Vars v;
    defineAll(fs, v);
    ParseOutcome r = fs.Parse(c.args);
    std::string joined;
    // Brackets make empty and space-holding arguments visible in failure output, e.g. {"--log="}
    // prints as [--log=].
    for (const auto& a : c.args) joined += "[" + a + "]";
    // A failed parse ends the whole test here, so no field comparison runs on a half-parsed state.
    ASSERT_TRUE(r.ok()) << joined << ": " << r.message;
    EXPECT_EQ(v.quick, c.want.quick) << joined;
    EXPECT_EQ(v.soft, c.want.soft) << joined;
    EXPECT_EQ(v.secret, c.want.secret) << joined;
    EXPECT_EQ(v.log, c.want.log) << joined;
    EXPECT_EQ(v.tag, c.want.tag) << joined;
    EXPECT_EQ(v.min, c.want.min) << joined;
    EXPECT_EQ(v.bytes, c.want.bytes) << joined;
    EXPECT_EQ(v.cpu, c.want.cpu) << joined;
    EXPECT_EQ(v.module, c.want.module) << joined;
    EXPECT_EQ(v.path, c.want.path) << joined;
    EXPECT_EQ(fs.Args(), c.rest) << joined;
  }
}

// message is the complete ParseOutcome text, compared verbatim.
struct ErrCase {
  std::vector<std::string> args;
  std::string message;
};

// Several rules are visible in the expected texts. For shorthand bundles the message quotes the
// bad letter and the rest of the bundle from it ("-qzq" gives "'z' in -zq"). The flag label reads
// "-x, --min" with a shorthand and "--bytes" without. An empty value fails for an int, where it
// sets "" for a string. 3000000000 exceeds the 32-bit maximum 2147483647, so it is out of range
// rather than a syntax error.
TEST(FlagSetParse, ErrorTexts) {
  const std::vector<ErrCase> cases = {
      {{"--nope"}, "unknown flag: --nope"},
      {{"--nope=1"}, "unknown flag: --nope"},
      {{"-z"}, "unknown shorthand flag: 'z' in -z"},
      {{"-qz"}, "unknown shorthand flag: 'z' in -z"},
      {{"-qzq"}, "unknown shorthand flag: 'z' in -zq"},
      {{"--log"}, "flag needs an argument: --log"},
      {{"--soft", "--min"}, "flag needs an argument: --min"},
      {{"-l"}, "flag needs an argument: 'l' in -l"},
      {{"-ql"}, "flag needs an argument: 'l' in -l"},
      {{"---log"}, "bad flag syntax: ---log"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--min", "abc"}, "invalid argument \"abc\" for \"-x, --min\" flag: strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {{"-xabc"}, "invalid argument \"abc\" for \"-x, --min\" flag: strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {{"--min="}, "invalid argument \"\" for \"-x, --min\" flag: strconv.ParseInt: parsing \"\": invalid syntax"},
      {{"--min=3000000000"},
       "invalid argument \"3000000000\" for \"-x, --min\" flag: strconv.ParseInt: parsing \"3000000000\": value out of range"},
      {{"--bytes=1.5"}, "invalid argument \"1.5\" for \"--bytes\" flag: strconv.ParseInt: parsing \"1.5\": invalid syntax"},
      {{"-c", "-1"}, "invalid argument \"-1\" for \"-c, --cpulimit\" flag: strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {{"--quick=yes"}, "invalid argument \"yes\" for \"-q, --quick\" flag: strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {{"--soft=no"}, "invalid argument \"no\" for \"--soft\" flag: strconv.ParseBool: parsing \"no\": invalid syntax"},
      {{"--min=_1"}, "invalid argument \"_1\" for \"-x, --min\" flag: strconv.ParseInt: parsing \"_1\": invalid syntax"},
      {{"-a", "a\"b"},
       "invalid argument \"a\\\"b\" for \"-a, --module\" flag: parse error on line 1, column 2: bare \" in non-quoted-field"},
      {{"-a", "\"ab"},
       "invalid argument \"\\\"ab\" for \"-a, --module\" flag: parse error on line 1, column 5: extraneous or missing \" in quoted-field"},
  };
  // Fresh set per case, as in AcceptedSpellings.
  for (const auto& c : cases) {
    FlagSet fs("test");
    Vars v;
    defineAll(fs, v);
    ParseOutcome r = fs.Parse(c.args);
    // The expected message is streamed so a wrong kind is reported together with the case it came
    // from.
    EXPECT_EQ(r.kind, ParseOutcome::Kind::Error) << c.message;
    EXPECT_EQ(r.message, c.message);
  }
}

// -h and --help are recognised without any definition in defineAll. They yield kind Help, not
// Error, even inside a bundle ("-qh") or with a value ("--help=1").
TEST(FlagSetParse, HelpRequested) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--help"}, {"--soft", "--help"}, {"-qh"}, {"--help=1"}}) {
    FlagSet fs("test");
    Vars v;
    defineAll(fs, v);
    ParseOutcome r = fs.Parse(args);
    EXPECT_EQ(r.kind, ParseOutcome::Kind::Help);
    EXPECT_EQ(r.message, "help requested");
  }
  FlagSet fs("test");
  Vars v;
  defineAll(fs, v);
  // Replaces the default "help requested" text and must be set before Parse.
  fs.SetHelpRequestedText("Exit due to --help flag");
  EXPECT_EQ(fs.Parse({"-h"}).message, "Exit due to --help flag");
}

// Changed reports flags given on the command line even when the value equals the default (--min=40
// against a default of 40), and reports false, not an error, for a name never defined.
TEST(FlagSetParse, ChangedTracksGivenFlags) {
  FlagSet fs("test");
  Vars v;
  defineAll(fs, v);
  ASSERT_TRUE(fs.Parse({"--min=40", "-q"}).ok());
  EXPECT_TRUE(fs.Changed("min"));
  EXPECT_TRUE(fs.Changed("quick"));
  EXPECT_FALSE(fs.Changed("log"));
  EXPECT_FALSE(fs.Changed("nonexistent"));
}

// AddFlagSet shares flag objects by pointer instead of copying them. When two sets define the same
// long name, the first one added is kept.
TEST(FlagSetMerge, FirstDefinitionWinsAndIsShared) {
  int lookback = 0;
  bool a = false;
  bool b = false;
  FlagSet first("First");
  first.BoolVarP(&a, "alpha", "", false, "Alpha");
  first.IntVarP(&lookback, "lookback", "e", 0, "look back");
  FlagSet second("Second");
  second.IntVarP(&lookback, "lookback", "e", 0, "look back");
  second.BoolVarP(&b, "beta", "b", false, "Beta");
  FlagSet all("All");
  all.AddFlagSet(first);
  all.AddFlagSet(second);
  // alpha, lookback and beta in order of addition; second's lookback is not added again.
  ASSERT_EQ(all.Flags().size(), 3u);
  // Pointer identity shows that the merged set holds first's flag object itself.
  EXPECT_EQ(all.Flags()[1].get(), first.Lookup("lookback"));

  ParseOutcome r = all.Parse({"-e", "7", "-b"});
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(lookback, 7);
  EXPECT_TRUE(b);
  // Changed seen through the original sets proves that parsing through all marks the shared
  // objects.
  EXPECT_TRUE(first.Changed("lookback"));
  EXPECT_TRUE(second.Changed("beta"));
  // Both groups still list the shared option.
  EXPECT_NE(first.FlagUsages().find("--lookback"), std::string::npos);
  // second keeps its own lookback entry for its usage text, although all dropped it.
  EXPECT_NE(second.FlagUsages().find("--lookback"), std::string::npos);
}

// Defining a duplicate does not fail on the spot. The conflict is reported by the next Parse, even
// with no arguments. A clash on the long name and a clash on the shorthand give different
// messages, the latter naming the set and the earlier flag.
TEST(FlagSetDefine, DuplicatesInOneSetAreReported) {
  bool a = false;
  bool b = false;
  FlagSet fs("dup");
  fs.BoolVarP(&a, "alpha", "a", false, "");
  fs.BoolVarP(&b, "alpha", "", false, "");
  ParseOutcome r = fs.Parse({});
  EXPECT_EQ(r.kind, ParseOutcome::Kind::Error);
  EXPECT_EQ(r.message, "dup flag redefined: alpha");

  FlagSet fs2("dup2");
  fs2.BoolVarP(&a, "alpha", "a", false, "");
  fs2.BoolVarP(&b, "beta", "a", false, "");
  r = fs2.Parse({});
  EXPECT_EQ(r.kind, ParseOutcome::Kind::Error);
  EXPECT_EQ(r.message, "unable to redefine 'a' shorthand in dup2 flagset: it's already used for alpha flag");

  EXPECT_FALSE(fs2.MarkHidden("gamma").ok());
}

// Rows are sorted by long name, and hidden secret is left out. Long-only flags get six spaces
// where the shorthand would go. The type name follows the long name, except for booleans. Defaults
// are omitted when they are the type's empty value (tag, module, quick, soft), and string defaults
// are quoted.
TEST(FlagSetUsage, LayoutSortedPaddedWithDefaults) {
  FlagSet fs("test");
  Vars v;
  defineAll(fs, v);
  // Longest left part: "  -a, --module strings" (22) -> help column 25.
  const std::string want =
      "      --bytes int64      Byte limit (default 7000000)\n"
      "  -c, --cpulimit uint    CPU limit (default 100)\n"
      "  -l, --log string       Log file (default \"default.log\")\n"
      "  -x, --min int          Minimum score (default 40)\n"
      "  -a, --module strings   Modules\n"
      "  -p, --path strings     Paths (default [/a,/b])\n"
      "  -q, --quick            Quick mode\n"
      "      --soft             Soft mode\n"
      "      --tag string       Tag\n";
  EXPECT_EQ(fs.FlagUsages(), want);
}

// A true boolean shows its default while a zero int does not. Inner quotes of a string default are
// escaped. A list default is written as a CSV record in brackets, so "x,y" gets quoted. The
// longest left part, "      --list strings", is 20 wide, so help starts at column 23.
TEST(FlagSetUsage, DefaultsOnlyWhenNotEmptyValue) {
  bool on = true;
  int zero = 0;
  std::string quoted;
  std::vector<std::string> list;
  FlagSet fs("d");
  fs.BoolVarP(&on, "on", "", true, "On");
  fs.IntVarP(&zero, "zero", "", 0, "Zero");
  fs.StringVarP(&quoted, "q", "", "a \"b\"", "Quoted");
  fs.StringsVarP(&list, "list", "", {"x,y", "z"}, "List");
  const std::string want =
      "      --list strings   List (default [\"x,y\",z])\n"
      "      --on             On (default true)\n"
      "      --q string       Quoted (default \"a \\\"b\\\"\")\n"
      "      --zero int       Zero\n";
  EXPECT_EQ(fs.FlagUsages(), want);
}

// Continuation lines are indented to the help column: "  -a, --all" is 11 wide, plus 3 spaces
// gives 14.
TEST(FlagSetUsage, MultiLineHelpContinuesAtHelpColumn) {
  bool a = false;
  FlagSet fs("m");
  fs.BoolVarP(&a, "all", "a", false, "first\nsecond");
  EXPECT_EQ(fs.FlagUsages(), "  -a, --all   first\n              second\n");
}

// With every flag hidden the text is empty, with no header or blank line.
TEST(FlagSetUsage, EmptyWhenAllHidden) {
  bool a = false;
  FlagSet fs("h");
  fs.BoolVarP(&a, "all", "", false, "x");
  ASSERT_TRUE(fs.MarkHidden("all").ok());
  EXPECT_EQ(fs.FlagUsages(), "");
}

// A list value with its own validation: the first use replaces the default.
class HostList : public Value {
 public:
  // The constructor's hosts are the default and stay in place until the first accepted Set.
  explicit HostList(std::vector<std::string> defaults) : hosts(std::move(defaults)) {}
  // Validation runs before the clear, so a rejected first value leaves the defaults intact. Only
  // the first accepted value clears them, and later ones append.
  Status Set(std::string_view text) override {
    if (text.empty() || text.find(' ') != std::string_view::npos) return Status::Error("invalid host");
    if (!changed) hosts.clear();
    changed = true;
    hosts.emplace_back(text);
    return Status::Ok();
  }
  // Comma-joined in brackets; this is the text usage prints as the default.
  std::string String() const override {
    std::string s;
    for (const auto& h : hosts) s += (s.empty() ? "" : ",") + h;
    return "[" + s + "]";
  }
  // Printed after the long name in usage, as in "--url hosts".
  std::string Type() const override { return "hosts"; }
  std::vector<std::string> hosts;
  // The replace-on-first-use state lives in the value itself, not in the FlagSet.
  bool changed = false;
};

// VarP takes no default argument. The usage default shown is String() of the hosts given to the
// constructor.
TEST(FlagSetCustom, ValueTypeOfTheProgram) {
  HostList hosts({"a.example", "b.example"});
  bool debug = false;
  FlagSet fs("upgrade");
  fs.VarP(&hosts, "url", "u", "Update servers");
  fs.BoolVarP(&debug, "debug", "d", false, "Debug output");
  EXPECT_EQ(fs.FlagUsages(),
            "  -d, --debug       Debug output\n"
            "  -u, --url hosts   Update servers (default [a.example,b.example])\n");
  // Both spellings reach Set: the first call replaces the two defaults and the second appends,
  // giving {c.example, d.example}.
  ParseOutcome r = fs.Parse({"-u", "c.example", "--url=d.example"});
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(hosts.hosts, (std::vector<std::string>{"c.example", "d.example"}));
  // The Status text from Set is wrapped in the same invalid-argument message used for built-in
  // types, labelled "-u, --url".
  r = fs.Parse({"--url", "bad host"});
  EXPECT_EQ(r.message, "invalid argument \"bad host\" for \"-u, --url\" flag: invalid host");
}

// ParseInt(text, bits) accepts a sign and 0x, 0b and 0o prefixes. It rejects a prefix with no
// digits, doubled underscores and leading spaces. bits sets the range, so at 32 bits 2147483647
// passes and 2147483648 fails.
TEST(Conversions, IntegerForms) {
  struct C {
    std::string in;
    int bits;
    bool ok;
    int64_t want;
  };
  const std::vector<C> cases = {
      {"0", 32, true, 0},          {"+7", 32, true, 7},         {"-0x1F", 32, true, -31},
      {"0b101", 32, true, 5},      {"0o17", 32, true, 15},      {"2147483647", 32, true, 2147483647},
      {"2147483648", 32, false, 0}, {"0x", 32, false, 0},        {"1__0", 32, false, 0},
      {"9223372036854775807", 64, true, INT64_MAX},            {"-9223372036854775808", 64, true, INT64_MIN},
      {"9223372036854775808", 64, false, 0},                   {" 1", 32, false, 0},
  };
  for (const auto& c : cases) {
    auto r = ParseInt(c.in, c.bits);
    EXPECT_EQ(r.ok(), c.ok) << c.in << " " << r.error();
    // The value is compared only for inputs expected to parse.
    if (c.ok && r.ok()) {
      EXPECT_EQ(r.value(), c.want) << c.in;
    }
  }
  // 4294967296 is 2^32, one past the 32-bit unsigned maximum 4294967295 checked next.
  EXPECT_EQ(ParseUint("4294967296", 32).error(), "strconv.ParseUint: parsing \"4294967296\": value out of range");
  EXPECT_EQ(ParseUint("4294967295", 32).value(), 4294967295u);
}

// ReadCSVRecord returns only the first record. An unquoted newline ends it ("a\nb" gives {"a"}),
// while a quoted one is kept. A doubled quote inside quotes yields one quote, a trailing comma
// adds an empty field, and a lone newline is the error "EOF". WriteCSVRecord quotes fields that
// start with a space or hold a quote, doubling the quote, but leaves an inner space bare.
TEST(Conversions, CSVRecords) {
  EXPECT_EQ(ReadCSVRecord("a,b").value(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ReadCSVRecord("a,,b,").value(), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(ReadCSVRecord("\"a\"\"b\",c").value(), (std::vector<std::string>{"a\"b", "c"}));
  EXPECT_EQ(ReadCSVRecord("a\nb").value(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(ReadCSVRecord("\"a\nb\"").value(), (std::vector<std::string>{"a\nb"}));
  EXPECT_EQ(ReadCSVRecord("\n").error(), "EOF");
  EXPECT_EQ(ReadCSVRecord("\"a\"b").error(), "parse error on line 1, column 3: extraneous or missing \" in quoted-field");
  EXPECT_EQ(WriteCSVRecord({"a", "b c", " d", "e\"f"}), "a,b c,\" d\",\"e\"\"f\"");
}

}  // namespace
}  // namespace zorva::flags
