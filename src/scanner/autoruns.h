// The Autoruns and AtJobs modules: the host's autostart entries (persist/,
// the enumeration below a root folder) checked one by one. `scanAutoruns`,
// `scanAtJobs` and `scanAutorun` are methods of `ZorvaCore` (core.h).
//
// Roots: the run's `root` ("/", or `--root DIR`) and every scan path other
// than "/" that looks like a mounted system root (it holds etc/ and usr/ or
// var/), each once. Per entry, in this order:
//   1. Info "Autostart entry" with the entry's members as fields;
//   2. its launch string through the string check (file-name IOCs, keyword
//      IOCs, the YARA keyword rules), a match reported as the process scan
//      reports one, with the entry's members as extra fields;
//   3. an entry whose program does not exist gives Notice "Autostart entry
//      points at a missing file";
//   4. a script entry (cron script, start-up file, an interpreter's script,
//      or any image that starts with "#!") has each of its command lines
//      checked as in step 2 (the line number and text as extra fields);
//   5. its image goes through `scanFile`.
// An image is read, checked and scanned once per run (`AutorunMemo`); the
// matches of its lines are reported for each entry that starts it.
// The image digests (MD5, SHA1, SHA256) are those of the file read below the
// root, up to `maxSize` bytes; larger images have none.
//
// Failures: a root that cannot be opened is an Error for `--root`, a Debug
// line for a scan path; an unreadable location one Debug line; an image that
// cannot be opened a Debug line. None ends the module.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "log/event.h"
#include "persist/rootfs.h"
#include "scanner/evidence.h"

namespace zorva::scanner {

// What the enumeration learnt about an entry beyond its fields; an entry
// made by hand has none of it.
struct AutorunFacts {
  // The module of the entry's events (Autoruns or AtJobs).
  log::Module module = log::Module::Autoruns;
  // The program does not exist (step 3).
  bool missing = false;
  // The image is a script whose lines are commands (step 4).
  bool script = false;
  // The root the entry was found below; digests and script lines are read
  // through it. None: neither is read.
  const persist::RootFs* root = nullptr;
};

// One command line of a script that the string check matched.
struct ScriptHit {
  int line = 0;
  std::string text;
  int32_t score = 0;
  std::string matchedStrings, kind, description, ruleName;
};

// What a run learnt about the images of autostart entries: an image (or
// script) referenced by several entries is read, checked and scanned once,
// and its findings are reported for every entry that starts it.
struct AutorunMemo {
  // Images handed to the file scan.
  std::set<std::string> scanned;
  // The digests of each image read (empty ones when it could not be read).
  std::map<std::string, Digests> digests;
  // The matched command lines of each script, by image path.
  std::map<std::string, std::vector<ScriptHit>> scriptHits;
};

// The roots the autostart modules read: `root` first, then each of `paths`
// (":NOWALK" suffixes ignored) that looks like a system root and is not the
// host's "/"; a folder reached twice (by another name or link) is read once.
std::vector<std::string> AutostartRoots(const std::string& root, const std::vector<std::string>& paths);

}  // namespace zorva::scanner
