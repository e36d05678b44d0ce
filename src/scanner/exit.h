// The one way an orderly run ends once the run's logger exists.
//
// `Exit` reports a non-zero status as a Warning, closes the logger (flushing
// and, with a key, sealing the log and CSV files) and ends the process with
// `code`. It is implemented by the lifecycle code; the scan modules only call
// it (for example the memory watch with status 6). Callable from any task.
#pragma once

namespace zorva::scanner {

[[noreturn]] void Exit(int code);

}  // namespace zorva::scanner
