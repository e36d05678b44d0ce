// zorva-core: the scanner program. Everything but process set-up lives in
// the scanner library (scanner/run.h).
#include "rulehub/yara.h"
#include "scanner/run.h"

int main(int argc, char** argv) {
  zorva::yara::Library yaraLibrary;
  return zorva::scanner::Run(argc, argv);
}
