// The installer's entry checks: an archive entry name must lead below the
// installation directory. The first byte picks what the rest is: one entry
// name, or a ZIP archive whose every entry name is checked as the installer
// does. A name that is accepted but whose path leaves the directory, or is
// absolute or empty, is a finding.
#include <zip.h>

#include <algorithm>
#include <filesystem>

#include "fuzz/fuzz_util.h"
#include "util/install/install.h"

using namespace zorva;
namespace fs = std::filesystem;

namespace {

void check(const std::string& name) {
  auto rel = util::install::EntryPath(name);
  if (!rel.ok()) return;
  const fs::path& p = rel.value();
  if (p.empty() || p.is_absolute()) __builtin_trap();
  for (const auto& part : p) {
    if (part == ".." || part == "." || part.empty()) __builtin_trap();
  }
  const fs::path root = "/opt/zorva";
  const fs::path target = (root / p).lexically_normal();
  auto [end, unused] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
  if (end != root.end() || target == root) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::AsText(data, size);
  if (fuzz::Select(input, 2) == 0) {
    check(std::string(input));
    return 0;
  }
  auto archive = util::install::Archive::Open(std::string(input));
  if (!archive.ok()) return 0;
  zip_t* z = archive.value()->handle();
  const zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n && i < 10000; ++i) {
    const char* name = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
    if (name) check(name);
  }
  return 0;
}
