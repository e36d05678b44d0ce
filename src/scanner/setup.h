// Wiring between the settled run settings and the central object.
#pragma once

#include <string>

#include "scanner/core.h"
#include "scanner/settings.h"

namespace zorva::scanner {

// Creates the sample upload client and sets `corvane` and the settings' `corvaneLevel`.
void EnableCorvane(ZorvaCore& core, const std::string& server, int port, int level);

// The built-in public key that seals log files when --encrypt has no --pubkey.
std::string DefaultLogPublicKey();

}  // namespace zorva::scanner
