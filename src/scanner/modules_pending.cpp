// Scan modules that have no implementation in this build yet do nothing, as
// the modules without an implementation on this platform do.
#include "scanner/core.h"

namespace zorva::scanner {

void ZorvaCore::scanAutoruns() {}
void ZorvaCore::scanProcesses(bool) {}

}  // namespace zorva::scanner
