// One run of zorva-core from process start to process end: the fixed order of
// the start-up steps, the modules, the results summary and the exit status.
#pragma once

namespace zorva::scanner {

// Runs the scanner with the program's arguments. Does not return once the
// run's logger exists (the run ends through Exit); returns 2 for a bad
// command line or --help.
int Run(int argc, char** argv);

}  // namespace zorva::scanner
