#include "util/report/report.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <cctype>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "common/text.h"

namespace zorva::report {

namespace {

const char* const STYLE = R"(<style>
body { background: #222; font-family: 'Roboto Condensed', 'Arial Narrow', 'Liberation Sans Narrow', 'Nimbus Sans Narrow', Helvetica, Arial, sans-serif; }
td { min-width: 60px; padding: 3px; vertical-align: top; }
th { background: #333; font-size: 20px; font-weight: 700; color: #FFF; text-align: left; padding: 3px; }
.toptable { vertical-align: top; padding: 0; }
.toc { background: #5077C9; }
.thred { background: #B61919; font-weight: bold; color: #FFF; text-align: left; }
.thorange { background: #C99A22; font-weight: bold; color: #FFF; text-align: left; }
.thblue { background: #43A4CA; font-weight: bold; color: #FFF; text-align: left; }
.thviolet { background: #B45BC0; font-weight: bold; color: #FFF; text-align: left; }
.thgrey { background: #444; font-weight: bold; color: #FFF; text-align: left; }
a { color: #1A4F8B; text-decoration: none; }
strong { font-weight: 700; }
.anker, .aAnker { color: #FFF !important; }
.key, .subkey { background: #666666; color: #FFF; min-width: 100px; width: 100px; }
.hostkey { background: #666666; color: #FFF; width: 99%; }
.value { background: #DDD; color: #000; }
.Alert { background: #B61919; min-width: 50px; color: #FFF; }
.Warning { background: #C99A22; min-width: 50px; color: #FFF; }
.Error { background: #B45BC0; min-width: 50px; color: #FFF; }
.Notice { background: #43A4CA; min-width: 50px; color: #FFF; }
.Info { background: #43CA6E; min-width: 50px; color: #FFF; }
.Debug { background: #BBBBBB; min-width: 50px; color: #FFF; }
.logo { background: #333; color: #FFF; }
.title { background: #333; color: #FFF; font-size: 14px; }
.top { background: #333; color: #FFF; font-size: 32px; font-weight: bold; }
.section { background: #333; color: #FFF; font-size: 14px; }
h1 { background: #333; color: #FFF; }
.Warning, .Notice, .Info, .Error, .toc { color: #000; }
.toc .anker, .Warning .anker, .Warning .aAnker, .Notice .anker, .Notice .aAnker, .Info .aAnker, .Error .anker, .Error .aAnker, .value .anker { color: #000 !important; }
</style>)";

const char* const TABLE_OPEN = "<table width=\"100%\">";

std::string printKVRow(std::string_view key, std::string_view value) {
  return fmt::format("<tr><td class='key'>{}</td><td class='value'>{}</td></tr>", key, value);
}

std::string printSectionRow(std::string_view title, std::string_view cls, int span) {
  if (cls.empty()) return fmt::format("<tr><th id='{}' colspan='{}'>{}</th></tr>", title, span, title);
  return fmt::format("<tr><th id='{}' class='{}' colspan='{}'>{}</th></tr>", title, cls, span, title);
}

std::string printTocElement(std::string_view module, int64_t count) {
  return fmt::format("<tr><td class='toc'><a href='#{}' class='anker'>{}</a></td><td class='value'>{}</td></tr>",
                     module, module, count);
}

// A module with no listed line has nothing to link to.
std::string printTocText(std::string_view module, int64_t count) {
  return fmt::format("<tr><td class='toc'>{}</td><td class='value'>{}</td></tr>", module, count);
}

std::string printLogRow(std::string_view key, std::string_view host, bool several, std::string_view line) {
  std::string row = "<tr><td class='key'>";
  row.append(key);
  if (several) row.append("</td><td class='key'>").append(host);
  row.append("</td><td class='value'>").append(line).append("</td></tr>");
  return row;
}

// A build setting placed inside a link template: escaped for HTML, and
// "$" doubled so that the template does not read it as a group.
std::string templateText(std::string_view s) {
  std::string out;
  for (char c : EscapeHTML(s)) {
    out.push_back(c);
    if (c == '$') out.push_back('$');
  }
  return out;
}

// The sections listed below the top area, in order.
struct Highlight {
  const char* title;  // id and heading
  const char* cls;
  const char* rowWord;  // "Alert" in "<div id='Alert-host'>Alert 3</div>"
  LineList HostLog::*lines;
};
const Highlight HIGHLIGHTS[] = {
    {"Alerts", "thred", "Alert", &HostLog::alerts},
    {"Warnings", "thorange", "Warning", &HostLog::warnings},
    {"Notices", "thblue", "Notice", &HostLog::notices},
    {"Errors", "thviolet", "Error", &HostLog::errors},
};

// The score of a finding line ("SCORE: 85" or "SCORE='85'"); lower than any
// score for a line without one.
int64_t lineScore(std::string_view line) {
  for (std::string_view key : {std::string_view(" SCORE: "), std::string_view(" SCORE='")}) {
    const size_t at = line.find(key);
    if (at == std::string_view::npos) continue;
    size_t i = at + key.size();
    const bool negative = i < line.size() && line[i] == '-';
    if (negative) i++;
    int64_t v = 0;
    size_t digits = 0;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9' && digits < 12; i++, digits++) v = v * 10 + (line[i] - '0');
    if (digits > 0) return negative ? -v : v;
  }
  return std::numeric_limits<int64_t>::min();
}

// The module of a log line ("MODULE: Filescan" or "MODULE='Filescan'").
std::string_view lineModule(std::string_view line) {
  for (std::string_view key : {std::string_view(" MODULE: "), std::string_view(" MODULE='")}) {
    const size_t at = line.find(key);
    if (at == std::string_view::npos) continue;
    size_t end = at + key.size();
    while (end < line.size() && isalnum(static_cast<unsigned char>(line[end]))) end++;
    return line.substr(at + key.size(), end - at - key.size());
  }
  return {};
}

// A Notice of the run's own course (scan started, results, the closing
// links), not a finding.
bool isRunNote(std::string_view module) { return module == "Report" || module == "Result"; }

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Writes pieces to a file, one "\n" between pieces.
class FileSink : public PageSink {
 public:
  explicit FileSink(std::FILE* f) : f_(f) {}
  void Piece(std::string_view piece) override {
    if (!first_) std::fputc('\n', f_);
    first_ = false;
    std::fwrite(piece.data(), 1, piece.size(), f_);
  }

 private:
  std::FILE* f_;
  bool first_ = true;
};

}  // namespace

ReportSettings DefaultReportSettings() {
  return ReportSettings{ZORVA_REPORT_LINK_HOST, ZORVA_REPORT_WEBFONT_URL};
}

std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  char hex[8];
  for (;;) {
    size_t k = 0;
    while (k < s.size() && static_cast<unsigned char>(s[k]) < 0x80 && s[k] != '&' && s[k] != '<' && s[k] != '>' &&
           s[k] != '\'' && s[k] != '"') {
      k++;
    }
    out.append(s.substr(0, k));
    if (k == s.size()) return out;
    switch (s[k]) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '\'': out.append("&#39;"); break;
      case '"': out.append("&#34;"); break;
      default: {
        // Valid UTF-8 is kept; a byte that is not is shown as \xNN.
        uint32_t rune = 0;
        const size_t n = text::DecodeRune(s, k, rune);
        if (n > 0) {
          out.append(s.substr(k, n));
          s.remove_prefix(k + n);
          continue;
        }
        std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(s[k]));
        out.append(hex);
      }
    }
    s.remove_prefix(k + 1);
  }
}

namespace {

// "\b" word characters: ASCII letters, digits and '_'.
bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool isHexDigit(char c) { return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9'); }
// Characters of a field label in the bold pattern: [A-Z_[0-9].
bool isLabelChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '['; }

}  // namespace

// Written by hand for speed, with the result of replacing every match of
// enrichREhash_ (a test holds the two side by side): a match is a whole word
// (a maximal run of word characters) of 32, 40 or 64 hex digits, because a
// "\b" can only stand where a word begins or ends.
std::string HTMLReport::linkHashes(std::string_view s) const {
  std::string out;
  size_t last = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (!isWordChar(s[i])) {
      i++;
      continue;
    }
    const size_t start = i;
    bool hex = true;
    for (; i < s.size() && isWordChar(s[i]); i++) hex = hex && isHexDigit(s[i]);
    const size_t len = i - start;
    if (!hex || (len != 32 && len != 40 && len != 64)) continue;
    const std::string_view h = s.substr(start, len);
    out.append(s.substr(last, start - last)).append(hashLinkHead_).append(h).append("' target='_blank'>");
    out.append(h).append("</a>");
    last = i;
  }
  out.append(s.substr(last));
  return out;
}

// Written by hand for speed, with the result of replacing every match of
// enrichREip_ (a test holds the two side by side): "IP: ", "RIP: " or
// "LIP: " where a word begins, followed by at least one digit or dot.
std::string HTMLReport::linkAddresses(std::string_view s) const {
  std::string out;
  size_t last = 0;
  size_t k = 0;
  while ((k = s.find("IP: ", k)) != std::string_view::npos) {
    size_t start = k;
    if (k > 0 && (s[k - 1] == 'R' || s[k - 1] == 'L')) start = k - 1;
    const bool boundary = start == 0 || !isWordChar(s[start - 1]);
    size_t end = k + 4;
    while (end < s.size() && ((s[end] >= '0' && s[end] <= '9') || s[end] == '.')) end++;
    if (!boundary || end == k + 4) {
      k += 4;
      continue;
    }
    const std::string_view label = s.substr(start, k + 2 - start);
    const std::string_view addr = s.substr(k + 4, end - k - 4);
    out.append(s.substr(last, start - last)).append(" ").append(label).append(": ").append(ipLinkHead_);
    out.append(addr).append("/information/' target='_blank'>").append(addr).append("</a>");
    last = k = end;
  }
  out.append(s.substr(last));
  return out;
}

// Written by hand for speed, with the result of removing every match of
// enrichREgarbage_ (a test holds the two side by side): a scanner name where
// a word begins, ": ", and one of the three finding levels with its colon.
std::string HTMLReport::dropLevelMarkers(std::string_view s) {
  static constexpr std::string_view kScanners[] = {"ZORVA", "MAVO", "PELU"};
  static constexpr std::string_view kLevels[] = {"Alert:", "Warning:", "Notice:"};
  std::string out;
  size_t last = 0;
  size_t k = 0;
  while ((k = s.find(": ", k)) != std::string_view::npos) {
    size_t start = std::string_view::npos;
    for (std::string_view name : kScanners) {
      if (k >= name.size() && s.substr(k - name.size(), name.size()) == name) start = k - name.size();
    }
    size_t end = std::string_view::npos;
    if (start != std::string_view::npos && (start == 0 || !isWordChar(s[start - 1]))) {
      for (std::string_view level : kLevels) {
        if (s.substr(k + 2, level.size()) == level) end = k + 2 + level.size();
      }
    }
    if (end == std::string_view::npos) {
      k += 1;
      continue;
    }
    out.append(s.substr(last, start - last));
    last = k = end;
  }
  out.append(s.substr(last));
  return out;
}

// Written by hand for speed (every line has a dozen labels), with the result
// of replacing every match of enrichREbold_ (a test holds the two side by
// side): a space, a run of label characters, ": "; the label run cannot
// hold a space or a colon, so each space starts at most one candidate.
std::string HTMLReport::boldLabels(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 256);
  size_t last = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != ' ') {
      i++;
      continue;
    }
    size_t j = i + 1;
    while (j < s.size() && isLabelChar(s[j])) j++;
    if (j > i + 1 && j + 1 < s.size() && s[j] == ':' && s[j + 1] == ' ') {
      out.append(s.substr(last, i - last)).append("</br><strong>").append(s.substr(i + 1, j - i));
      out.append("</strong> ");
      i = j + 2;
      last = i;
    } else {
      i++;
    }
  }
  out.append(s.substr(last));
  return out;
}

std::map<std::string, std::string> getAnkers(const HostLog& log) {
  const std::string host = EscapeHTML(log.Env("hostname"));
  return {
      {"alert", fmt::format("Alert-{}", host)},   {"warning", fmt::format("Warning-{}", host)},
      {"notice", fmt::format("Notice-{}", host)}, {"info", fmt::format("Info-{}", host)},
      {"error", fmt::format("Error-{}", host)},
  };
}

Result<HTMLReport> HTMLReport::Initialize(const ReportSettings& settings) {
  HTMLReport r;
  struct {
    regex::Regex* re;
    const char* pattern;
  } patterns[] = {
      {&r.enrichREbold_, R"( ([A-Z_[0-9]+:) )"},
      {&r.enrichREhash_, R"(\b([A-Fa-f0-9]{32}|[A-Fa-f0-9]{40}|[A-Fa-f0-9]{64})\b)"},
      {&r.enrichREip_, R"(\b(IP|RIP|LIP): ([0-9\.]+))"},
      {&r.enrichREgarbage_, R"(\b(ZORVA|MAVO|PELU): (Alert|Warning|Notice):)"},
  };
  for (auto& p : patterns) {
    auto re = regex::Regex::Compile(p.pattern);
    if (!re.ok()) return re.status();
    *p.re = std::move(re.value());
  }
  const std::string host = templateText(settings.linkHost);
  r.hashLink_ = fmt::format("<a href='https://{}/en/search/?query=$1' target='_blank'>$1</a>", host);
  r.hashLinkHead_ = fmt::format("<a href='https://{}/en/search/?query=", EscapeHTML(settings.linkHost));
  r.ipLinkHead_ = fmt::format("<a href='https://{}/en/ip-address/", EscapeHTML(settings.linkHost));
  r.ipLink_ = fmt::format(" $1: <a href='https://{}/en/ip-address/$2/information/' target='_blank'>$2</a>", host);
  // Without a font address (a build that must not reach out to a web-font
  // service) the page falls back to the local fonts of the style sheet.
  const std::string font =
      settings.fontStyleSheet.empty()
          ? std::string()
          : fmt::format("<link href='{}' rel='stylesheet' type='text/css'>\n", EscapeHTML(settings.fontStyleSheet));
  r.htmlHeader_ = fmt::format(
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Scan Report</title>\n{}\n{}</head>\n<body>", STYLE,
      font);
  r.help_ = printKVRow("Shortcuts",
                       "Use Ctrl+&#x2b06; (Windows/Linux) or &#x2318;+&#x2b06; (macOS) to return to the top of the page") +
            "\n" +
            printKVRow("Filters",
                       "You can provide a file (--filter file) with regular expressions to suppress false positives") +
            "\n" + printKVRow("Hint 1", "Some header elements contain links to the sections below") + "\n" +
            printKVRow("Hint 2", "Values contain links to search engines");
  return r;
}

std::string HTMLReport::enrichLogline(std::string_view escaped) const {
  return boldLabels(dropLevelMarkers(linkAddresses(linkHashes(escaped))));
}

namespace {

// The scan information of a single log: one key-value row per fact.
void appendScanFacts(const HostLog& log, std::vector<std::string>& p) {
  p.push_back(printSectionRow("Scan Information", "", 2));
  const std::pair<const char*, const char*> facts[] = {
      {"Scanner", "scanner"},         {"Version", "version"},   {"Run on System", "hostname"},
      {"Argument list", "arguments"}, {"Signature Database", "sigDate"}, {"Start Time", "startTime"},
      {"End Time", "endTime"},        {"IP Addresses", "ip"},   {"Run as user", "username"},
      {"Admin rights", "admin"},      {"Platform", "platform"},
  };
  for (const auto& [title, key] : facts) p.push_back(printKVRow(title, EscapeHTML(log.Env(key))));
  p.push_back(printKVRow("Log File Name", EscapeHTML(log.fileName)));
  p.push_back(printKVRow("Log Filters Applied", std::to_string(log.filtersApplied)));
}

// The time span of each log's findings (first and last modification time of
// the reported files), as a table of its own; nothing when no log carries
// such times.
void appendFindingsSpan(const std::vector<HostLog>& logs, std::vector<std::string>& p) {
  bool any = false;
  for (const HostLog& log : logs) any = any || !log.findingsFirst.empty();
  if (!any) return;
  p.emplace_back(TABLE_OPEN);
  p.push_back(printSectionRow("Findings Time Span", "", 2));
  for (const HostLog& log : logs) {
    if (log.findingsFirst.empty()) continue;
    p.push_back(printKVRow(EscapeHTML(log.Env("hostname")),
                           EscapeHTML(log.findingsFirst + " to " + log.findingsLast)));
  }
  p.emplace_back("</table>");
}

// One host's row of a report over several logs: its name and the line count
// of each level, linked to the host's first line of that level.
// Info lines are not listed: their count links nowhere.
std::string hostRow(const HostLog& log, size_t notices) {
  const auto ankers = getAnkers(log);
  std::string row = fmt::format("<tr><td class='hostkey'>{}</td>", EscapeHTML(log.Env("hostname")));
  const std::tuple<const char*, const char*, size_t> cells[] = {
      {"Alert", "alert", log.alerts.size()}, {"Warning", "warning", log.warnings.size()},
      {"Notice", "notice", notices},         {"Info", "info", log.infos.size()},
      {"Error", "error", log.errors.size()},
  };
  for (const auto& [cls, key, count] : cells) {
    if (std::string_view(key) == "info") {
      row += fmt::format("<td class='{}'>{}</td>", count > 0 ? cls : "value", count);
      continue;
    }
    row += fmt::format("<td class='{}'><a class='anker' href='#{}'>{}</a></td>", count > 0 ? cls : "value",
                       ankers.at(key), count);
  }
  row += "</tr>";
  return row;
}

// The column heads of the per-host table.
const char* const HOST_TABLE_HEAD =
    "<tr><th>Host</th><th>Alerts</th><th>Warnings</th><th>Notices</th><th>Infos</th><th>Errors</th></tr>";

// The statistics table's rows: a level's name, its anchor and label, and
// the key of its count.
struct StatisticsRow {
  const char* cls;
  const char* anchor;
  const char* label;
  const char* key;
};
constexpr StatisticsRow kStatisticsRows[] = {
    {"Alert", "Alerts", "Alerts", "alerts"},     {"Warning", "Warnings", "Warnings", "warnings"},
    {"Notice", "Notices", "Notice", "notices"}, {"Info", "Infos", "Info", "infos"},
    {"Error", "Errors", "Errors", "errors"},
};

// The cells of the header's top table: scan facts, modules, statistics and
// help, each a table of its own.
void appendModulesTable(const std::map<std::string, int64_t>& modules,
                        const std::map<std::string, std::array<size_t, 3>>& anchors, std::vector<std::string>& p) {
  p.emplace_back(TABLE_OPEN);
  p.push_back(printSectionRow("Modules", "", 2));
  for (const auto& [name, count] : modules) {
    p.push_back(anchors.count(name) ? printTocElement(EscapeHTML(name), count) : printTocText(EscapeHTML(name), count));
  }
  p.emplace_back("</table>");
}

void appendStatisticsTable(const std::map<std::string, int64_t>& statistics, std::vector<std::string>& p) {
  p.emplace_back(TABLE_OPEN);
  p.push_back(printSectionRow("Statistics", "", 2));
  for (const StatisticsRow& r : kStatisticsRows) {
    // Info lines are not listed: no section to link to.
    if (std::string_view(r.key) == "infos") {
      p.push_back(fmt::format("<tr><td class='{}'>{}</td><td class='value'>{}</td></tr>", r.cls, r.label,
                              statistics.at(r.key)));
      continue;
    }
    p.push_back(fmt::format(
        "<tr><td class='{}'><a href='#{}' class='aAnker'>{}</a></td><td class='value'>{}</td></tr>", r.cls,
        r.anchor, r.label, statistics.at(r.key)));
  }
  p.emplace_back("</table>");
}

std::string joinLines(const std::vector<std::string>& p) {
  std::string out;
  for (size_t i = 0; i < p.size(); i++) {
    if (i > 0) out.push_back('\n');
    out += p[i];
  }
  return out;
}

}  // namespace

std::map<std::string, int64_t> HTMLReport::countEntries() {
  statistics_ = {{"alerts", 0}, {"warnings", 0}, {"notices", 0}, {"infos", 0}, {"errors", 0}};
  std::map<std::string, int64_t> modules;
  for (size_t l = 0; l < hostLogs_.size(); l++) {
    const HostLog& log = hostLogs_[l];
    statistics_["alerts"] += static_cast<int64_t>(log.alerts.size());
    statistics_["warnings"] += static_cast<int64_t>(log.warnings.size());
    statistics_["notices"] += static_cast<int64_t>(listed_[l][2].size());
    statistics_["infos"] += static_cast<int64_t>(log.infos.size());
    statistics_["errors"] += static_cast<int64_t>(log.errors.size());
    for (const auto& [name, count] : log.sections) modules[name] += count;
  }
  return modules;
}

std::string HTMLReport::generateHeader() {
  const std::map<std::string, int64_t> modules = countEntries();
  std::vector<std::string> p;
  p.emplace_back("<table width=\"100%\"><tr><td class='toptable'>");
  p.emplace_back(TABLE_OPEN);
  if (hostLogs_.size() == 1) {
    appendScanFacts(hostLogs_.front(), p);
  } else {
    p.push_back(printSectionRow("Scan Information", "", 6));
    p.emplace_back(HOST_TABLE_HEAD);
    for (size_t l = 0; l < hostLogs_.size(); l++) p.push_back(hostRow(hostLogs_[l], listed_[l][2].size()));
  }
  p.emplace_back("</table>");
  appendFindingsSpan(hostLogs_, p);
  p.emplace_back("</td><td class='toptable'>");
  appendModulesTable(modules, moduleAnchors_, p);
  p.emplace_back("</td><td class='toptable'>");
  appendStatisticsTable(statistics_, p);
  p.emplace_back(TABLE_OPEN);
  p.push_back(printSectionRow("Help", "", 2));
  p.push_back(help_);
  p.emplace_back("</table>");
  p.emplace_back("</td></tr></table>");
  return joinLines(p);
}

Status HTMLReport::prepareListings() {
  listed_.assign(hostLogs_.size(), {});
  moduleAnchors_.clear();
  std::string line;
  for (size_t l = 0; l < hostLogs_.size(); l++) {
    for (size_t h = 0; h < std::size(HIGHLIGHTS); h++) {
      const LineList& lines = hostLogs_[l].*HIGHLIGHTS[h].lines;
      const bool notices = HIGHLIGHTS[h].lines == &HostLog::notices;
      const bool errors = HIGHLIGHTS[h].lines == &HostLog::errors;
      std::vector<std::pair<int64_t, size_t>> order;
      order.reserve(lines.size());
      std::vector<std::string> modules;
      for (size_t i = 0; i < lines.size(); i++) {
        if (Status s = lines.Get(i, line); !s.ok()) return s;
        const std::string_view module = lineModule(line);
        if (notices && isRunNote(module)) continue;
        order.emplace_back(errors ? 0 : lineScore(line), i);
        modules.emplace_back(module);
      }
      std::vector<size_t> byScore(order.size());
      for (size_t k = 0; k < order.size(); k++) byScore[k] = k;
      std::stable_sort(byScore.begin(), byScore.end(),
                       [&](size_t a, size_t b) { return order[a].first > order[b].first; });
      auto& out = listed_[l][h];
      for (size_t k : byScore) {
        const size_t pos = out.size();
        out.push_back(order[k].second);
        const std::array<size_t, 3> where = {l, h, pos};
        auto it = moduleAnchors_.find(modules[k]);
        if (!modules[k].empty() && (it == moduleAnchors_.end() || where < it->second)) moduleAnchors_[modules[k]] = where;
      }
    }
  }
  return Status::Ok();
}

Status HTMLReport::generateHighlights(PageSink& sink) const {
  const bool several = hostLogs_.size() > 1;
  std::string line;
  // The module anchors by (log, level, position).
  std::map<std::array<size_t, 3>, std::string> anchorAt;
  for (const auto& [module, where] : moduleAnchors_) anchorAt[where] = module;
  for (size_t h = 0; h < std::size(HIGHLIGHTS); h++) {
    const Highlight& hl = HIGHLIGHTS[h];
    sink.Piece(TABLE_OPEN);
    sink.Piece(printSectionRow(hl.title, hl.cls, several ? 3 : 2));
    int64_t counter = 0;
    for (size_t l = 0; l < hostLogs_.size(); l++) {
      const HostLog& log = hostLogs_[l];
      const std::string host = several ? EscapeHTML(log.Env("hostname")) : std::string();
      const LineList& lines = log.*hl.lines;
      const std::vector<size_t>& listed = listed_[l][h];
      for (size_t pos = 0; pos < listed.size(); pos++) {
        if (Status s = lines.Get(listed[pos], line); !s.ok()) return s;
        counter++;
        std::string key = fmt::format("<div id='{}-{}'>{} {}</div>", hl.rowWord, host, hl.rowWord, counter);
        if (auto it = anchorAt.find({l, h, pos}); it != anchorAt.end()) {
          key = fmt::format("<a id='{}'></a>", EscapeHTML(it->second)) + key;
        }
        sink.Piece(printLogRow(key, host, several, enrichLogline(EscapeHTML(line))));
      }
    }
    sink.Piece("</table>");
  }
  return Status::Ok();
}

Status HTMLReport::Render(PageSink& sink) {
  if (Status s = prepareListings(); !s.ok()) return s;
  sink.Piece(htmlHeader_);
  sink.Piece(generateHeader());
  return generateHighlights(sink);
}

HTMLReport::WriteResult HTMLReport::GenerateReport(const std::string& outfile) {
  std::vector<char> buffer(size_t{1} << 20);  // outlives the FILE below
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(outfile.c_str(), "we"));
  if (!f) return {Status::Error(fmt::format("open {}: {}", outfile, std::strerror(errno))), false};
  std::setvbuf(f.get(), buffer.data(), _IOFBF, buffer.size());
  FileSink sink(f.get());
  if (Status s = Render(sink); !s.ok()) {
    // A page that lacks rows is no report: it does not stay.
    f.reset();
    ::unlink(outfile.c_str());
    return {s, true};
  }
  const bool failed = std::fflush(f.get()) != 0 || std::ferror(f.get()) != 0;
  const int err = errno;
  if (std::fclose(f.release()) != 0 || failed) {
    return {Status::Error(fmt::format("write {}: {}", outfile, std::strerror(failed ? err : errno))), true};
  }
  return {Status::Ok(), true};
}

}  // namespace zorva::report
