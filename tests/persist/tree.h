// A temporary folder tree for the enumeration tests: files, links and
// permissions below a fresh folder that is removed afterwards.
#pragma once

#include "support/tempdir.h"

namespace zorva::persist::testing {

// The persistence tests call their scratch folder a tree.
using Tree = zorva::testing::TempDir;

}  // namespace zorva::persist::testing
