/*
 * Formats and writes the utility's console lines. Write builds each line with FormatLine from the
 * current local time, the cached host name and the colour decision of ColorOutput. It then sends
 * the line to the output stream held in the process-wide State and flushes. ConsoleSink maps a
 * command's sink levels onto these writers and sends Standard messages to StdPrint, which writes
 * time-stamped lines to standard error instead. UtilTitle builds the version banner from padded
 * 89-column lines.
 */
#include "util/log/logger.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "common/text.h"

namespace zorva::util::log {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
// Bold on black, then the level's foreground.
constexpr std::string_view kDebugColor = "\x1b[1;40;35m";
constexpr std::string_view kInfoColor = "\x1b[1;40;32m";
constexpr std::string_view kWarningColor = "\x1b[1;40;33m";
constexpr std::string_view kErrorColor = "\x1b[1;40;31m";
// Banner: the green bands (bold dark grey on green), the lettering (bold
// green on black) and the line ends (attributes reset, white on black).
constexpr std::string_view kBandColor = "\x1b[1;90;42m";
constexpr std::string_view kTitleColor = "\x1b[1;32;40m";
constexpr std::string_view kLineEndColor = "\x1b[0;40;37m";

// Banner lines are padded with spaces to this width; the version line's "   v" plus its 85-wide
// field fills it exactly (4 + 85 = 89).
constexpr size_t kTitleWidth = 89;

constexpr std::array<std::string_view, 5> kTitleArt = {
    R"(   _____   ____   ____  _    __ ___    ______ ____   ____   ______ __  __ ______ ____ __ )",
    R"(  /__  /  / __ \ / __ \| |  / //   |  / ____// __ \ / __ \ / ____// / / //_  __//  _// / )",
    R"(    / /  / / / // /_/ /| | / // /| | / /    / / / // /_/ // __/  / / / /  / /   / / / /  )",
    R"(   / /__/ /_/ // _, _/ | |/ // ___ |/ /___ / /_/ // _, _// /___ / /_/ /  / /  _/ / / /___)",
    R"(  /____/\____//_/ |_|  |___//_/  |_|\____/ \____//_/ |_|/_____/ \____/  /_/  /___//_____/)",
};

// A function-local static reached only through state(), so it is built on first use and every
// writer sees the same colour mode and output.
struct State {
  bool colorMode = false;
  std::ostream* out = &std::cout;
};

State& state() {
  static State s;
  return s;
}

std::string_view levelWord(Level level) {
  switch (level) {
    case Level::Debug: return "Debug:";
    case Level::Info: return "Info:";
    case Level::Warning: return "Warning:";
    case Level::Error: return "Error:";
  }
  return "";
}

std::string_view levelColor(Level level) {
  switch (level) {
    case Level::Debug: return kDebugColor;
    case Level::Info: return kInfoColor;
    case Level::Warning: return kWarningColor;
    case Level::Error: return kErrorColor;
  }
  return "";
}

std::tm localNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

// Lines longer than kTitleWidth are left as they are, not cut.
std::string padded(std::string_view s) {
  std::string line(s);
  if (line.size() < kTitleWidth) line.append(kTitleWidth - line.size(), ' ');
  return line;
}

}  // namespace

void ConsoleSink::Write(LogLevel level, std::string_view message) {
  switch (level) {
    case LogLevel::Info: log::Write(Level::Info, message); break;
    case LogLevel::Warning: log::Write(Level::Warning, message); break;
    case LogLevel::Error: log::Write(Level::Error, message); break;
    case LogLevel::Debug:
      if (switches_.debug) log::Write(Level::Debug, message);
      break;
    case LogLevel::SuperDebug:
      if (switches_.superDebug) log::Write(Level::Debug, message);
      break;
    // Standard messages bypass the level writers and go to standard error through StdPrint, with
    // its own time-stamp format.
    case LogLevel::Standard: StdPrint(message); break;
  }
}

void SetColorMode(bool on) { state().colorMode = on; }

bool TerminalSupportsColor() {
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  return ::isatty(STDOUT_FILENO) == 1;
}

bool ColorOutput() {
  // The terminal test runs once per process, while colour mode and the output target are read on
  // every call, so SetOutput to another stream turns escapes off.
  static const bool terminal = TerminalSupportsColor();
  return state().colorMode && terminal && state().out == &std::cout;
}

void SetOutput(std::ostream* out) { state().out = out != nullptr ? out : &std::cout; }
std::ostream& Output() { return *state().out; }

const std::string& HostName() {
  static const std::string host = [] {
    char buf[256] = {};
    // The buffer is zeroed and one byte is withheld from gethostname, so the name stays terminated
    // even if truncated; a failure or an empty name gives "unknown".
    if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::string("unknown");
    return text::ToLower(buf);
  }();
  return host;
}

std::string FormatLine(Level level, std::string_view message, const std::tm& local, std::string_view host,
                       bool colour) {
  // Only one trailing newline is removed: "done\n\n" keeps one, which shows as a blank line after
  // the newline the format adds.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  char stamp[32];
  // "Jan  2 15:04:05": the day of month padded with a space.
  std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
  std::string word(levelWord(level));
  // The escape codes wrap only the level word; the time stamp, host and message stay plain.
  if (colour) word = fmt::format("{}{}{}", levelColor(level), word, kReset);
  return fmt::format("{} {} ZORVA_CORE_UTIL: {} {}\n", stamp, host, word, message);
}

void Write(Level level, std::string_view message) {
  Output() << FormatLine(level, message, localNow(), HostName(), ColorOutput());
  Output().flush();
}

std::string UtilTitle(std::string_view version, bool colour) {
  // In colour each line ends with its colour reset, then the line-end colour across the newline,
  // then another reset.
  const std::string lineEnd = colour ? fmt::format("{}\n{}", kLineEndColor, kReset) : "\n";
  auto line = [&](std::string_view text, std::string_view color) {
    if (!colour) return padded(text) + "\n";
    return fmt::format("{}{}{}{}", color, padded(text), kReset, lineEnd);
  };
  std::string out;
  // The top band appears only in colour; the bottom one is always added, and in plain mode it is a
  // line of 89 spaces.
  if (colour) out += line("", kBandColor);
  for (std::string_view art : kTitleArt) out += line(art, kTitleColor);
  out += line("", kTitleColor);
  out += line("   ZORVA Core Update Utility", kTitleColor);
  out += line(fmt::format("   v{:<85}", version), kTitleColor);
  out += line("", kBandColor);
  return out;
}

void PrintUtilTitle(std::string_view version) {
  Output() << UtilTitle(version, ColorOutput());
  Output().flush();
}

std::string StdLine(std::string_view message, const std::tm& local) {
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string line = fmt::format("{} {}", stamp, message);
  // The stamp and the space make the line non-empty, so back() is valid; a message already ending
  // in a newline gets no second one.
  if (line.back() != '\n') line += '\n';
  return line;
}

void StdPrint(std::string_view message) {
  std::cerr << StdLine(message, localNow());
  std::cerr.flush();
}

void StdFatal(std::string_view message) {
  StdPrint(message);
  // Pending standard-output text is flushed before the process ends with status 1.
  std::cout.flush();
  std::exit(1);
}

}  // namespace zorva::util::log
