// Writing a file so that readers only ever see the old content or the whole
// new content: the data goes to a temporary file in the target's own
// directory (exclusive create), is flushed to disk, and is then moved to the
// final name. On every failure the temporary file is removed and the target
// is left as it was.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/status.h"

namespace zorva::safefile {

// How the temporary file is moved to its final name.
enum class Publish {
  Replace,    // rename over an existing target
  NoReplace,  // fail with `exists` set when the target exists
};

// The step that failed.
enum class Step { None, Create, Write, Flush, Rename };

struct WriteOutcome {
  Status status;
  // NoReplace only: the target existed, nothing was written under its name.
  bool exists = false;
  Step failed = Step::None;
  int err = 0;  // errno of the failed step
};

// Creates "<dir of target>/.<name of target>.<random>.tmp" with `mode` (the
// umask applies), writes `data`, flushes it and moves it to `target`.
// Errors name the step: "could not create temporary file for '<target>':
// <reason>", "could not write to file '<target>': <reason>", "could not
// flush file '<target>': <reason>", "could not rename to '<target>':
// <reason>".
WriteOutcome WriteFile(const std::string& target, std::string_view data, mode_t mode, Publish publish);

// The error text of errno `err` in the lower-case form used in messages
// ("no such file or directory").
std::string ErrnoText(int err);

}  // namespace zorva::safefile
