// The HTML report: one self-contained page over one or more parsed logs.
//
// The page is the fixed head (doctype, UTF-8 charset, style sheet with a
// stack of local fonts; a web-font link only when the build names one, so a
// report opened on an isolated network makes no request), the top area
// (the scan information of a single log or one row per host, the module
// counts, the line totals and a short help), then the Alert, Warning, Notice
// and Error lines of all logs, each under its own anchor. Within a level the
// findings of each log are listed by score, highest first (equal scores and
// Error lines keep the log's order); the Notices are findings only, without
// the run's own notes (module Report or Result: its start, results and
// closing links), and so are the Notice counts. Every text that
// comes from a log is escaped for HTML before it reaches the page; log lines
// are then enriched: hashes and IP addresses become links to the VirusTotal
// web site, the "<SCANNER>: <Level>:" marker is dropped, and every field
// label (FILE:, SCORE:) starts a new line in bold.
//
// The page is written while it is built, piece by piece, so that memory
// stays with the parsed logs and not with the page.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/regex.h"
#include "common/status.h"
#include "util/report/logparser.h"

namespace zorva::report {

// Build settings that end up in the page.
struct ReportSettings {
  // Host of the hash and address links (https).
  std::string linkHost;
  // Address of the style sheet of the Roboto Condensed web font; empty: no
  // link (the page uses local fonts).
  std::string fontStyleSheet;
};

// The settings this build was configured with.
ReportSettings DefaultReportSettings();

// Escapes &, <, >, ' and " for HTML text and attribute values; a byte that
// is not part of valid UTF-8 becomes the text \xNN.
std::string EscapeHTML(std::string_view s);

// Receives the page: pieces in order, to be joined with "\n".
class PageSink {
 public:
  virtual ~PageSink() = default;
  virtual void Piece(std::string_view piece) = 0;
};

class HTMLReport {
 public:
  static Result<HTMLReport> Initialize(const ReportSettings& settings = DefaultReportSettings());

  // Appends a parsed log; the page lists logs in the order they were added.
  void Add(HostLog log) { hostLogs_.push_back(std::move(log)); }
  const std::vector<HostLog>& HostLogs() const { return hostLogs_; }

  // Writes the page to `outfile` (created or truncated; pieces joined with
  // "\n", no final line end). Fails when the file cannot be created
  // (`created` false) or written, or when a log cannot be read again.
  struct WriteResult {
    Status status;
    bool created = false;
  };
  WriteResult GenerateReport(const std::string& outfile);

  // Builds the page into `sink`.
  Status Render(PageSink& sink);

  // Line totals over all logs ("alerts", "warnings", "notices", "infos",
  // "errors"); filled by Render.
  const std::map<std::string, int64_t>& Statistics() const { return statistics_; }

  // Links, marker removal and bold labels for one escaped log line.
  std::string enrichLogline(std::string_view escaped) const;

  const std::string& HTMLHeader() const { return htmlHeader_; }

  // The enrichment patterns and their replacement templates, as a regular
  // expression replace-all would apply them; enrichLogline gives the same
  // result.
  struct Enrichment {
    const regex::Regex* re;
    std::string replacement;
  };
  std::vector<Enrichment> Enrichments() const {
    return {{&enrichREhash_, hashLink_},
            {&enrichREip_, ipLink_},
            {&enrichREgarbage_, ""},
            {&enrichREbold_, "</br><strong>$1</strong> "}};
  }

 private:
  std::string linkHashes(std::string_view s) const;
  std::string linkAddresses(std::string_view s) const;
  static std::string dropLevelMarkers(std::string_view s);
  static std::string boldLabels(std::string_view s);
  std::string generateHeader();
  // Fills `statistics_` from the logs and returns the entry count per module.
  std::map<std::string, int64_t> countEntries();
  Status generateHighlights(PageSink& sink) const;
  // Reads the listed levels of every log once: which lines are listed, in
  // which order, and the first listed line of each module (its anchor).
  Status prepareListings();

  // Per log, per listed level (Alerts, Warnings, Notices, Errors): the
  // indexes of the lines listed, in listing order.
  std::vector<std::array<std::vector<size_t>, 4>> listed_;
  // Module name -> (log, level, position in the listing) of its first
  // listed line, which carries the module's anchor.
  std::map<std::string, std::array<size_t, 3>> moduleAnchors_;

  std::vector<HostLog> hostLogs_;
  std::string htmlHeader_;
  std::string help_;
  std::map<std::string, int64_t> statistics_;
  regex::Regex enrichREbold_;
  regex::Regex enrichREhash_;
  regex::Regex enrichREip_;
  regex::Regex enrichREgarbage_;
  std::string hashLink_;
  std::string hashLinkHead_;
  std::string ipLinkHead_;
  std::string ipLink_;
};

// Anchors of one log's sections: "alert" -> "Alert-<host>" and so on for
// warning, notice, info and error, with the log's escaped host name.
std::map<std::string, std::string> getAnkers(const HostLog& log);

}  // namespace zorva::report
