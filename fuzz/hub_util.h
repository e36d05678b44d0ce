// A quiet signature base for the fuzz targets of the store's parsers.
#pragma once

#include <memory>
#include <string>

#include "fuzz/fuzz_util.h"
#include "rulehub/rulehub.h"

namespace zorva::fuzz {

// A store log that drops every message (the parsers report per line).
using QuietLog = NullReporter;

// A signature base over a folder that does not exist: the parsers of one
// stream's text need the hub, not its store.
inline std::unique_ptr<rulehub::RuleHub> EmptyHub(rulehub::StoreLog& log) {
  return std::make_unique<rulehub::RuleHub>(std::make_unique<rulehub::FSAssetStore>("/nonexistent-zorva-fuzz"), log);
}

}  // namespace zorva::fuzz
