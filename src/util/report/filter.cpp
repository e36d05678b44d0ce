/*
 * Turns the filter file into compiled expressions and tests log lines against them. `Initialize`
 * reads the lines with `readFilterLines`, compiles them through `InitializeFromLines`, then warns
 * about blank lines and prints the count. `CheckString` tries each expression in file order.
 */
#include "util/report/filter.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace zorva::report {

namespace {

// The limit is checked after "\n" is cut but before "\r" is, so 65535 bytes followed by "\r\n"
// leave 65536 and fail.
constexpr size_t kMaxFilterLine = 65536;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
// The buffer that getline grows.
struct LineBuffer {
  // getline allocates and grows this with malloc/realloc, hence free in the destructor.
  char* data = nullptr;
  size_t cap = 0;
  LineBuffer() = default;
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  ~LineBuffer() { std::free(data); }
};

// Reads every line of the filter file: line ends removed, blank lines kept.
Result<std::vector<std::string>> readFilterLines(const std::string& path) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "re"));
  if (!f) return Status::Error(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::vector<std::string> lines;
  LineBuffer buf;
  for (;;) {
    // Cleared so that the strerror after the loop reports this read's failure, not an older errno.
    errno = 0;
    const ssize_t n = ::getline(&buf.data, &buf.cap, f.get());
    // Negative at end of file and on a read error alike; ferror after the loop tells them apart.
    if (n < 0) break;
    std::string_view line(buf.data, static_cast<size_t>(n));
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (line.size() >= kMaxFilterLine) {
      return Status::Error(fmt::format("read {}: line {} is too long", path, lines.size() + 1));
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
  }
  if (std::ferror(f.get())) return Status::Error(fmt::format("read {}: {}", path, std::strerror(errno)));
  return lines;
}

}  // namespace

Status FilterSet::Initialize(const std::string& path, Console& console) {
  // Cleared first: a failed read or compile leaves no filters at all.
  filters_.clear();
  if (path.empty()) {
    console.StdLog("[!] filter file is empty or no filter file defined");
    return Status::Ok();
  }
  auto lines = readFilterLines(path);
  if (!lines.ok()) return lines.status();
  if (Status s = InitializeFromLines(lines.value()); !s.ok()) {
    return Status::Error(fmt::format("filter file {}: {}", path, s.message()));
  }
  // Warnings come only once every line has compiled.
  for (size_t i = 0; i < lines.value().size(); i++) {
    if (lines.value()[i].empty()) {
      console.StdLog(fmt::format("[!] filter line {} is empty and matches every log line", i + 1));
    }
  }
  console.StdLog(fmt::format("[+] {} regular expression filters initialized", filters_.size()));
  return Status::Ok();
}

Status FilterSet::InitializeFromLines(const std::vector<std::string>& lines) {
  std::vector<regex::Regex> compiled;
  compiled.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); i++) {
    auto re = regex::Regex::Compile(lines[i]);
    if (!re.ok()) return Status::Error(fmt::format("line {}: {}", i + 1, re.error()));
    compiled.push_back(std::move(re.value()));
  }
  // Replaced only when every line compiled; a failing call keeps the previous set.
  filters_ = std::move(compiled);
  return Status::Ok();
}

bool FilterSet::CheckString(std::string_view line) const {
  for (const auto& f : filters_) {
    if (f.MatchString(line)) return true;
  }
  return false;
}

}  // namespace zorva::report
