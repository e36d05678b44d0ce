// Console logger of zorva-core-util: every line goes to standard output as
//
//   Jan  2 15:04:05 host01 ZORVA_CORE_UTIL: Info: message
//
// (local time, lower-cased host name read once, level word, message with one
// trailing newline removed). `Info`, `Warning` and `Error` join their values
// as a print statement does (a space between two values only when neither is
// text); the `f` forms take a fmt format string. Debug lines go through a
// `ConsoleSink`, which holds the command's switches: its Debug lines print
// only with the debug switch on, its SuperDebug lines (level word "Debug:")
// only with the superdebug switch on; neither switch turns on the other's
// lines.
//
// Colour: in colour mode the level word is bold on black (Debug magenta, Info
// green, Warning yellow, Error red); escape sequences are written only when
// standard output is a terminal and TERM is not "dumb", otherwise the same
// text is written plain.
//
// Besides, the standard logger (`StdPrint`, `StdFatal`) writes lines to
// standard error prefixed with "2006/01/02 15:04:05 "; `StdFatal` ends the
// program with status 1.
//
// Thread safety: the utility runs one command on one thread; the colour mode
// and the output are process-wide and not synchronised.
#pragma once

#include <fmt/format.h>

#include <ctime>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

#include "util/sink/sink.h"

namespace zorva::util::log {

enum class Level { Debug, Info, Warning, Error };

// The switches set by the --debug and --superdebug options.
struct Switches {
  bool debug = false;     // Default: off. Debug lines are shown.
  bool superDebug = false;  // Default: off. SuperDebug lines are shown.
};

// Colour mode (switched on at start-up unless the command is `version`).
void SetColorMode(bool on);
// True when colour mode is on and escape sequences may be written now.
bool ColorOutput();
// Whether standard output is a terminal with a TERM other than "dumb".
bool TerminalSupportsColor();

// Where lines go (standard output unless a test redirects them).
void SetOutput(std::ostream* out);
std::ostream& Output();

// The lower-cased host name, or "unknown"; read once.
const std::string& HostName();

// One complete line, newline included (pure; used by the writers below).
std::string FormatLine(Level level, std::string_view message, const std::tm& local, std::string_view host,
                       bool colour);

// Writes one line of `level` with the current time.
void Write(Level level, std::string_view message);

namespace detail {
template <class T>
constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

template <class T>
void append(std::string& out, const T& v) {
  if constexpr (kIsText<T>) {
    out += std::string_view(v);
  } else {
    out += fmt::format("{}", v);
  }
}

inline void sprint(std::string&, bool) {}

template <class T, class... Rest>
void sprint(std::string& out, bool prevIsValue, const T& v, const Rest&... rest) {
  if (prevIsValue && !kIsText<T>) out += ' ';
  append(out, v);
  sprint(out, !kIsText<T>, rest...);
}
}  // namespace detail

// The values joined as a print statement joins them.
template <class... A>
std::string Sprint(const A&... values) {
  std::string out;
  detail::sprint(out, false, values...);
  return out;
}

template <class... A>
void Info(const A&... v) { Write(Level::Info, Sprint(v...)); }
template <class... A>
void Warning(const A&... v) { Write(Level::Warning, Sprint(v...)); }
template <class... A>
void Error(const A&... v) { Write(Level::Error, Sprint(v...)); }

template <class... A>
void Infof(fmt::format_string<A...> f, A&&... a) { Write(Level::Info, fmt::format(f, std::forward<A>(a)...)); }
template <class... A>
void Warningf(fmt::format_string<A...> f, A&&... a) {
  Write(Level::Warning, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void Errorf(fmt::format_string<A...> f, A&&... a) { Write(Level::Error, fmt::format(f, std::forward<A>(a)...)); }

// A command's messages on the console: the four levels as lines of their
// own level, Debug and SuperDebug lines (both with the level word "Debug:")
// as the switches allow, and `Standard` lines on the standard logger.
class ConsoleSink : public Sink {
 public:
  explicit ConsoleSink(Switches switches = {}) : switches_(switches) {}
  void Write(LogLevel level, std::string_view message) override;
  bool DebugEnabled() const override { return switches_.debug; }

 private:
  Switches switches_;
};

// The title banner for `version` (89 columns a line), in colour or plain.
std::string UtilTitle(std::string_view version, bool colour);
// Writes the banner to the output, in colour when ColorOutput().
void PrintUtilTitle(std::string_view version);

// Standard logger: "2006/01/02 15:04:05 <message>" on standard error.
std::string StdLine(std::string_view message, const std::tm& local);
void StdPrint(std::string_view message);
[[noreturn]] void StdFatal(std::string_view message);

}  // namespace zorva::util::log
