// Command-line flag sets: definition, parsing and the usage listing of
// long/short options, shared by the scanner and the utility.
//
// The parser is hand-written on purpose: the error texts, the accepted
// spellings and the usage layout are fixed byte for byte (scripts and people
// match on them), and no packaged option library produces exactly these.
//
// Model:
// - A `FlagSet` is a named group of flags. Each flag is bound to a variable
//   owned by the caller; defining a flag stores its default into that
//   variable. The variables must outlive every set that refers to them.
// - `AddFlagSet` merges another set into this one: flags whose long name is
//   already present are skipped (the first definition wins), the others are
//   shared, not copied, so parsing the merged set updates the same flags and
//   `Changed` is visible through every set holding them. A program with
//   grouped help builds one set per group, merges them in order into one
//   set for parsing and prints each group's own `FlagUsages`. A program with
//   subcommands builds one set per command.
// - Parsing follows the usual GNU-like rules: "--name value", "--name=value",
//   "-x value", "-xvalue", "-x=value", bundled boolean shorthands ("-qs"),
//   booleans without a value or with "=true"/"=false", arguments that are not
//   options accepted anywhere (collected in `Args`), "--" ends option parsing.
//   "-h"/"--help", when not defined as flags, ask for help.
//
// Flag types and their conversion (error texts are those of Go's strconv,
// because they are what users of the previous versions have seen):
//   bool     1 t T TRUE true True 0 f F FALSE false False
//            error: strconv.ParseBool: parsing "x": invalid syntax
//   int      32-bit signed; decimal, 0x/0o/0b prefixes, leading 0 = octal,
//            optional sign, '_' digit separators;
//            errors: strconv.ParseInt: parsing "x": invalid syntax
//                    strconv.ParseInt: parsing "x": value out of range
//   int64    as int with 64 bits
//   uint     32-bit unsigned, no sign; errors say strconv.ParseUint
//   string   any text
//   strings  a list: each use appends the comma-separated values of its
//            argument (CSV rules: "a,\"b,c\"" gives a and b,c); the first use
//            replaces the default list.
//
// Thread safety: a FlagSet is not synchronised; build and parse it on one
// thread. Failures: definition mistakes (a long name or shorthand defined
// twice in one set) are collected and returned by `Parse`; parse failures
// are returned as a `ParseOutcome`, never thrown.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/status.h"

namespace zorva::flags {

enum class FlagType { Bool, String, Int, Int64, Uint, Strings, Custom };

// A value type of the program's own (for example a list of URLs with its own
// validation). `Set` converts and stores one use; its error text becomes the
// %v of the invalid-argument message. `String` is the current value in text
// form (taken as the default when the flag is defined); `Type` is the word
// shown in the usage listing ("" for none).
class Value {
 public:
  virtual ~Value() = default;
  virtual Status Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  virtual std::string Type() const = 0;
};

// The word shown in the usage listing after the option: "" for bool, else
// "string", "strings", "int", "int64", "uint"; "" for Custom (the value
// names its own type).
std::string_view TypeWord(FlagType t);

struct Flag {
  std::string name;       // long name, without dashes
  std::string shorthand;  // one letter or empty
  FlagType type = FlagType::Bool;
  std::string usage;      // help text
  std::string defValue;   // default in text form ("false", "0", "", "[]", "[a,b]")
  bool hidden = false;
  bool changed = false;   // set by a successful Parse
  std::variant<bool*, std::string*, int*, int64_t*, unsigned*, std::vector<std::string>*, Value*> target;

  // TypeWord of the type, or the custom value's own type word.
  std::string TypeName() const;

  // "-x, --name" when there is a shorthand, else "--name".
  std::string DisplayName() const;
  // Converts and stores one value; the error is the conversion text.
  Status Set(std::string_view value);
  // True when the default is the empty value of the type (for custom
  // values: "", "0", "false" or "<nil>").
  bool DefaultIsZero() const;
};

struct ParseOutcome {
  enum class Kind { Ok, Help, Error };
  Kind kind = Kind::Ok;
  // Help: the help-requested text; Error: the error text. Empty when Ok.
  std::string message;

  bool ok() const { return kind == Kind::Ok; }
};

class FlagSet {
 public:
  explicit FlagSet(std::string name);

  const std::string& Name() const { return name_; }

  // Definitions. `shorthand` is "" or one letter. Each stores `def` into *p.
  void BoolVarP(bool* p, const std::string& name, const std::string& shorthand, bool def, const std::string& usage);
  void StringVarP(std::string* p, const std::string& name, const std::string& shorthand, const std::string& def,
                  const std::string& usage);
  void IntVarP(int* p, const std::string& name, const std::string& shorthand, int def, const std::string& usage);
  void Int64VarP(int64_t* p, const std::string& name, const std::string& shorthand, int64_t def,
                 const std::string& usage);
  void UintVarP(unsigned* p, const std::string& name, const std::string& shorthand, unsigned def,
                const std::string& usage);
  void StringsVarP(std::vector<std::string>* p, const std::string& name, const std::string& shorthand,
                   const std::vector<std::string>& def, const std::string& usage);

  // A flag of a custom value type; its current value is the default.
  void VarP(Value* v, const std::string& name, const std::string& shorthand, const std::string& usage);

  // Leaves a defined flag out of the usage listing; it is still accepted.
  Status MarkHidden(const std::string& name);

  // Merges the flags of `other` that this set does not have yet (by long
  // name), in the order `other` defined them.
  void AddFlagSet(const FlagSet& other);

  // The text carried by a help outcome ("help requested" unless changed).
  void SetHelpRequestedText(std::string text) { helpText_ = std::move(text); }

  // A value that does not convert is reported as `invalid value "many" for
  // -x: not a number` (the option as typed, the reason in words) instead of
  // the conversion library's text. Default: off.
  void SetPlainValueErrors(bool on) { plainValueErrors_ = on; }

  // Parses the arguments after the program (or command) name.
  ParseOutcome Parse(const std::vector<std::string>& args);

  // Arguments that were not options, in order (after a successful Parse).
  const std::vector<std::string>& Args() const { return args_; }

  const Flag* Lookup(const std::string& name) const;
  bool Changed(const std::string& name) const;

  // Flags in definition order, including hidden ones.
  const std::vector<std::shared_ptr<Flag>>& Flags() const { return ordered_; }

  // The usage lines of this set: visible flags sorted by long name, each
  // "  -x, --name type" or "      --name type", padded so that the help
  // texts start in one column three spaces right of the longest left part,
  // then the help text and " (default ...)" for non-empty defaults. Line
  // breaks inside a help text continue at the help column. Every line ends
  // with "\n"; an empty string when no flag is visible.
  std::string FlagUsages() const;

 private:
  void define(std::shared_ptr<Flag> f);
  ParseOutcome parseLong(const std::string& arg, std::vector<std::string>::const_iterator& next,
                         std::vector<std::string>::const_iterator end);
  ParseOutcome parseShorts(const std::string& arg, std::vector<std::string>::const_iterator& next,
                           std::vector<std::string>::const_iterator end);
  ParseOutcome setFlag(Flag& f, std::string_view value, std::string_view typed);

  std::string name_;
  std::string helpText_ = "help requested";
  bool plainValueErrors_ = false;
  std::vector<std::shared_ptr<Flag>> ordered_;
  std::map<std::string, std::shared_ptr<Flag>> byName_;
  std::map<char, std::shared_ptr<Flag>> byShort_;
  std::vector<std::string> args_;
  std::string definitionError_;
};

// Conversions with the error texts listed above (exposed for reuse and tests).
Result<bool> ParseBool(std::string_view s);
Result<int64_t> ParseInt(std::string_view s, int bitSize);
Result<uint64_t> ParseUint(std::string_view s, int bitSize);
// One CSV record (the first line of `s`); "" gives an empty list.
Result<std::vector<std::string>> ReadCSVRecord(std::string_view s);
// The record form of a list, as shown for list defaults inside "[...]".
std::string WriteCSVRecord(const std::vector<std::string>& fields);

}  // namespace zorva::flags
