// Scan modules and optional features: the two enumerations that name what a
// scanner run does, with their display names and the lookup of module names
// given on the command line.
//
// Ownership: plain values and free functions; nothing is allocated beyond the
// returned strings. Thread safety: every function is pure and may be called
// from any thread. Failures: `getModuleFromString` returns a failed Result
// with the text "not found" when no module matches; nothing else fails.
//
// Which modules and features are active in a run is decided elsewhere; this
// module only names them.
#pragma once

#include <array>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace zorva::scanner {

// Scan modules. Values outside 0..9 can exist (casts) and print as "Module(n)".
enum class Module : int {
  FileScan = 0,
  ProcessScan = 1,
  SHIMCacheScan = 2,
  RegistryScan = 3,
  LogScan = 4,
  Autoruns = 5,
  DeepDive = 6,
  Eventlog = 7,
  AtJobs = 8,
  Rootkit = 9,
};

// Optional capabilities. Values outside 0..5 print as "Feature(n)".
enum class Feature : int {
  DumpScan = 0,
  CEF = 1,
  Sigma = 2,
  Corvane = 3,
  RegistryWalk = 4,
  YARA = 5,
};

// Every module in value order (0 to 9).
inline constexpr std::array<Module, 10> ALL_MODULES = {
    Module::FileScan, Module::ProcessScan, Module::SHIMCacheScan, Module::RegistryScan,
    Module::LogScan,  Module::Autoruns,    Module::DeepDive,      Module::Eventlog,
    Module::AtJobs,   Module::Rootkit,
};

// Every feature in value order (0 to 5).
inline constexpr std::array<Feature, 6> ALL_FEATURES = {
    Feature::DumpScan, Feature::CEF, Feature::Sigma, Feature::Corvane, Feature::RegistryWalk, Feature::YARA,
};

// Sets of modules and features; iteration is in ascending value order.
using ModuleSet = std::set<Module>;
using FeatureSet = std::set<Feature>;

// "FileScan" ... "Rootkit"; "Module(n)" outside the enumeration.
std::string ModuleName(Module m);
// "DumpScan" ... "YARA"; "Feature(n)" outside the enumeration.
std::string FeatureName(Feature f);

// Module for a command-line name. The lower-cased input is looked up in the
// alias table first ("file_scan", "shimcache", "dump_scan", ...), then
// compared with the lower-cased module names in value order. Fails with
// "not found"; callers that need the numeric form of a failure use -1.
Result<Module> getModuleFromString(std::string_view text);

// Names of the listed modules joined with ", " in list order.
std::string getModulesString(const std::vector<Module>& modules);
std::string getModulesString(const std::array<Module, 10>& modules);

// Names of a set's members joined with ", " in the set's iteration order.
std::string getModulesStringM(const ModuleSet& modules);
std::string getFeaturesStringM(const FeatureSet& features);

}  // namespace zorva::scanner
