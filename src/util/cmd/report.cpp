#include "util/cmd/cmd.h"
#include "util/log/logger.h"

namespace zorva::util::cmd {

// The report command is not part of this build yet: say so and fail.
int execReport(const ReportOptions&, const std::vector<std::string>&) {
  log::Error("the 'report' command is not available in this build");
  return 1;
}

}  // namespace zorva::util::cmd
