// Console decoration of the scanner: the start banner and the separator bars
// between the phases of a run, as plain text builders. The logger's
// PrintWelcomeMessage and PrintSeperator write these texts to standard
// output (and skip them with cmdlog); the option parser's usage listing uses
// them directly.
//
// Pure functions over their inputs; thread safe. `color` off gives the same
// layout without any escape sequence.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "log/logger.h"

namespace zorva::log {

// Width of every banner and separator line.
inline constexpr size_t kBannerWidth = 79;

// ANSI parameters of the decoration.
inline constexpr const char kBannerColor[] = "33;40;1";     // bold yellow on black
inline constexpr const char kDetailColor[] = "35;40;1";     // bold magenta on black
inline constexpr const char kBarColor[] = "90;103";         // bright black on bright yellow
inline constexpr const char kLineFeedColor[] = "0;40;37";   // reset, white on black

// The four lines of lettering, each exactly kBannerWidth characters.
const std::array<std::string_view, 4>& BannerArt();

// The whole start banner, starting with an empty line. `detail` adds the
// build and toolchain lines.
std::string BannerText(const std::string& version, const BuildInfo& build, bool detail, bool color);

// An empty line, then `title` padded to kBannerWidth in the bar colour and
// the coloured line feed.
std::string SeparatorText(const std::string& title, bool color);

// The first seven characters of a revision (all of a shorter one).
std::string ShortRevision(const std::string& revision);

}  // namespace zorva::log
