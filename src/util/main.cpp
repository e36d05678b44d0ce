// zorva-core-util: the utility program. Everything lives in the utility's
// libraries (util/cmd/cmd.h).
#include <string>
#include <vector>

#include "util/cmd/cmd.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return zorva::util::cmd::Execute(args);
}
