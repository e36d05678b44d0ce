/*
 * Gives the Module and Feature enumerations their display names and turns command-line text into a
 * Module. Names come from arrays indexed by the enumeration value, and values outside those arrays
 * print as "Module(n)" or "Feature(n)". Lookup lower-cases the input and tries the alias table
 * before the module names. The list helpers join any range of values with ", ".
 */
#include "scanner/modules.h"

#include <fmt/format.h>

#include <utility>

#include "common/text.h"

namespace zorva::scanner {

namespace {

// Indexed by the Module value, so the order must follow the enumeration: index 8 is "AtJobs"
// because Module::AtJobs is 8.
constexpr std::array<std::string_view, 10> kModuleNames = {
    "FileScan", "ProcessScan", "SHIMCacheScan", "RegistryScan", "LogScan",
    "Autoruns", "DeepDive",    "Eventlog",      "AtJobs",       "Rootkit",
};

// Indexed by the Feature value, in the same order as the enumeration.
constexpr std::array<std::string_view, 6> kFeatureNames = {
    "DumpScan", "CEF", "Sigma", "Corvane", "RegistryWalk", "YARA",
};

// Aliases accepted for --module besides the module names themselves.
constexpr std::pair<std::string_view, Module> kModuleAliases[] = {
    {"file_scan", Module::FileScan},
    {"file_system", Module::FileScan},
    {"filesystem", Module::FileScan},
    {"process_scan", Module::ProcessScan},
    {"shim_cache", Module::SHIMCacheScan},
    {"shim_cache_scan", Module::SHIMCacheScan},
    {"shimcache_scan", Module::SHIMCacheScan},
    {"shimcache", Module::SHIMCacheScan},
    {"registry", Module::RegistryScan},
    {"registry_scan", Module::RegistryScan},
    {"log_scan", Module::LogScan},
    {"autorun_scan", Module::Autoruns},
    {"autoruns_scan", Module::Autoruns},
    {"autorunscan", Module::Autoruns},
    {"autorunscans", Module::Autoruns},
    {"deep_dive", Module::DeepDive},
    {"deepdivescan", Module::DeepDive},
    {"deepdive_scan", Module::DeepDive},
    {"dumpscan", Module::DeepDive},
    {"dump_scan", Module::DeepDive},
    {"event_log", Module::Eventlog},
    {"eventlog_scan", Module::Eventlog},
    {"event_log_scan", Module::Eventlog},
    {"eventlogscan", Module::Eventlog},
};

// Puts ", " only between items, so an empty range gives an empty string and a single item gives
// its bare name.
template <class Range, class NameFn>
std::string joinNames(const Range& items, NameFn name) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += name(item);
  }
  return out;
}

}  // namespace

std::string ModuleName(Module m) {
  // The range check keeps a cast such as static_cast<Module>(12) from indexing past the array; it
  // prints as "Module(12)".
  const int v = static_cast<int>(m);
  if (v >= 0 && v < static_cast<int>(kModuleNames.size())) return std::string(kModuleNames[v]);
  return fmt::format("Module({})", v);
}

std::string FeatureName(Feature f) {
  const int v = static_cast<int>(f);
  if (v >= 0 && v < static_cast<int>(kFeatureNames.size())) return std::string(kFeatureNames[v]);
  return fmt::format("Feature({})", v);
}

Result<Module> getModuleFromString(std::string_view text) {
  // Both tables are compared in lower case, so "SHIMCache" matches the alias "shimcache", while
  // "ATJOBS" reaches AtJobs only through the name loop below, because the alias table has no entry
  // for it.
  const std::string lower = text::ToLower(text);
  for (const auto& [alias, module] : kModuleAliases) {
    if (alias == lower) return module;
  }
  for (Module m : ALL_MODULES) {
    if (text::ToLower(ModuleName(m)) == lower) return m;
  }
  return Status::Error("not found");
}

// The four list helpers share joinNames and differ only in the range type they accept.
std::string getModulesString(const std::vector<Module>& modules) { return joinNames(modules, ModuleName); }

std::string getModulesString(const std::array<Module, 10>& modules) { return joinNames(modules, ModuleName); }

std::string getModulesStringM(const ModuleSet& modules) { return joinNames(modules, ModuleName); }

std::string getFeaturesStringM(const FeatureSet& features) { return joinNames(features, FeatureName); }

}  // namespace zorva::scanner
