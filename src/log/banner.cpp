/*
 * Builds the start banner and the phase separators as strings, and writes them to standard output
 * for the logger. Each line goes through line(), which colours the text and then appends a
 * separately coloured line feed. Fixed field widths pad the version and revision lines to
 * kBannerWidth. The Logger methods take mu_ only around their own output.
 */
#include "log/banner.h"

#include <cstdio>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "log/format.h"

namespace zorva::log {
namespace {

constexpr std::array<std::string_view, 4> kArt = {
    "     _____    ____    ____  __   __    ___        ____   ____    ____     ____ ",
    "    /__  /   / __ \\  / __ \\ \\ \\ / /   / _ |      / __/  / __ \\  / __ \\   / __/ ",
    "     / /_   / /_/ / / /_/ /  \\ V /   / __ |     / /__  / /_/ / / /_/ /  / _/   ",
    "    /____/  \\____/ /_/ \\_\\    \\_/   /_/ |_|     \\___/  \\____/ /_/ \\_\\  /___/   ",
};

constexpr std::string_view kDescription = "   Fast IOC, YARA and Sigma Scanner";

std::string lineFeed(bool color) { return Colorize(kLineFeedColor, "\n", color); }

// One coloured line: the text (never cut) and the coloured line feed.
std::string line(const char* params, const std::string& text, bool color) {
  return Colorize(params, text, color) + lineFeed(color);
}

// Left-justifies to kBannerWidth; a longer text is kept whole, so that line is wider than the
// banner.
std::string padded(std::string_view text) { return fmt::format("{:<{}}", text, kBannerWidth); }

void writeStdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushed at once, so the text reaches the terminal even while stdout is buffered.
  std::fflush(stdout);
}

}  // namespace

const std::array<std::string_view, 4>& BannerArt() { return kArt; }

// substr from position 0 never throws, so an empty or shorter revision comes back whole.
std::string ShortRevision(const std::string& revision) { return revision.substr(0, 7); }

std::string BannerText(const std::string& version, const BuildInfo& build, bool detail, bool color) {
  std::string out = "\n";
  out += line(kBarColor, std::string(kBannerWidth, ' '), color);
  for (auto art : kArt) out += line(kBannerColor, std::string(art), color);
  out += line(kBannerColor, std::string(kBannerWidth, ' '), color);
  out += line(kBannerColor, padded(kDescription), color);
  // 18 characters of label plus 61 of padding make 79, the banner width; a longer version widens
  // the line instead of being cut.
  out += line(kBannerColor, fmt::format("   ZORVA Version: {:<61}", version), color);
  if (detail) {
    out += line(kDetailColor,
                fmt::format("   Build: {:<7} ({:<19})                                        ",
                            ShortRevision(build.gitCommit), build.buildStamp),
                color);
    out += line(kDetailColor, fmt::format("   {:<15} {:<60}", "Toolchain:", build.toolchainVersion), color);
  }
  // Same rule: 28 + 51 here and 29 + 50 on the next line each make 79.
  out += line(kBannerColor, fmt::format("   Core Signature Revision: {:<51}", ShortRevision(build.coreSignaturesCommit)),
              color);
  out += line(kBannerColor, fmt::format("   Sigma Signature Revision: {:<50}", ShortRevision(build.sigmaCommit)), color);
  return out;
}

std::string SeparatorText(const std::string& title, bool color) {
  std::string out = "\n";
  out += line(kBarColor, padded(title), color);
  return out;
}

void Logger::PrintWelcomeMessage(const std::string& /*product*/, bool detail) {
  std::lock_guard<std::mutex> lock(mu_);
  // With cmdlog set, the decoration is left out entirely.
  if (cmdlog_) return;
  writeStdout(BannerText(version_, build, detail, ColorEnabled()));
}

void Logger::PrintSeperator(const std::string& title) {
  std::lock_guard<std::mutex> lock(mu_);
  if (cmdlog_) return;
  writeStdout(SeparatorText(title, ColorEnabled()));
}

void Logger::PrintScanInfo(const std::string& hostname, const std::string& username, bool isAdmin,
                           const std::string& platform, int cpuCount, const std::string& logFile, bool noLog,
                           const std::vector<std::string>& ipAddresses, bool coreEdition, int64_t maxRuntime,
                           const std::vector<std::string>& args) {
  // PrintSeperator locks mu_ itself, so mu_ must not be held here; std::mutex is not recursive,
  // and locking it twice would deadlock.
  PrintSeperator("Scan Info");
  Info(std::string(coreEdition ? "ZORVA Core Version: " : "ZORVA Version: ") + Version());
  Info(fmt::format("Run on system: {}", hostname));
  Info(fmt::format("Running as user: {}", username));
  Info(isAdmin ? "User has admin rights: yes" : "User has admin rights: no");
  Info(fmt::format("Argument list: [{}]", fmt::join(args, " ")));
  Info(fmt::format("Platform: {}", platform));
  Info(fmt::format("CPU Count: {}", cpuCount));
  Info(fmt::format("Writing report file to: {}", noLog ? std::string("disabled") : logFile));
  std::string syslogText;
  bool alldrives = false;
  bool allhds = false;
  {
    // The settings are copied under the lock, and the lock is released before the Info calls that
    // print them.
    std::lock_guard<std::mutex> lock(mu_);
    syslogText = PoolString(syslog_);
    alldrives = alldrives_;
    allhds = allhds_;
  }
  Info(fmt::format("Syslog export: {}", syslogText));
  // alldrives wins when both flags are set.
  if (alldrives) {
    Info("Scanning all hard drives (including removable)");
  } else if (allhds) {
    Info("Scanning all local hard drives");
  } else {
    Info("Scanning system drive only");
  }
  // Addresses are numbered from 1.
  for (size_t i = 0; i < ipAddresses.size(); ++i) Info(fmt::format("IP Address {}: {}", i + 1, ipAddresses[i]));
  // Zero means no limit.
  if (maxRuntime != 0) {
    Info(fmt::format("Maximum runtime in hours: {}", maxRuntime));
  } else {
    Info("No maximum runtime set");
  }
}

}  // namespace zorva::log
