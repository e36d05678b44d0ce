// Installation of an update package into a scanner installation directory,
// all or nothing.
//
// `Install` extracts every regular file of the archive beside its target
// under "new-<name>.tmp", checks the detached signature of every new
// executable (unless insecure), and only then swaps the files in, keeping
// each replaced file as "orig-<name>.tmp" until the whole commit succeeded.
// Any failure rolls back: the installation is left byte for byte as it was.
// Existing configuration files (".cfg") are never replaced; `minimal` skips
// the files a scan does not need.
//
// Unsafe archives are refused, never followed: an entry whose name is
// absolute, has a ".." component, or leads through a symbolic link inside
// the installation aborts the installation (and rolls it back).
//
// Bounds: before anything is written the archive's central directory must
// promise at most `maxUnpacked` bytes in all and, for every entry over
// 1 MiB, at most `maxRatio` times its compressed size; while extracting, an
// entry that yields more than it promised ends the installation.
// Folders: an entry whose target is a folder is an error; folders created
// for new files are removed again by the rollback.
//
// Interrupted runs: a run that dies between steps leaves only "new-"/"orig-"
// temporary files. `RestoreInterrupted` (run by the upgrade before anything
// else) renames every "orig-" file whose target is missing (the run died
// inside a swap) back; the next `Install` does the same and removes the
// rest first, so no installed file is ever lost.
//
// Collaborators are passed in: the signature checks (`Verifier`), the file
// operations (`FileOps`, the seam where tests inject failures) and the sink
// for the standard-logger lines.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/status.h"
#include "util/sink/sink.h"

typedef struct zip zip_t;

namespace zorva::util::install {

// The signature checks of executables.
class Verifier {
 public:
  virtual ~Verifier() = default;
  // True when the open file `fd` (at `path`) is an executable that needs a
  // signature. May move the read position.
  virtual bool IsExecutable(int fd, const std::string& path) = 0;
  // True when `signature` is a valid detached signature of `file`.
  virtual bool ValidSignature(const std::string& file, const std::string& signature) = 0;
};

// The file-system changes `Install` makes, one call each.
class FileOps {
 public:
  virtual ~FileOps() = default;
  virtual Status Rename(const std::filesystem::path& from, const std::filesystem::path& to);
  virtual Status Remove(const std::filesystem::path& path);
  virtual Status MakeDirs(const std::filesystem::path& dir);
  // Creates `path` exclusively with permission bits `mode` (before umask).
  virtual Result<int> CreateExclusive(const std::filesystem::path& path, mode_t mode);
  virtual Status Write(int fd, const char* data, std::size_t n);
  virtual Status Close(int fd);
};

// A ZIP archive over bytes held in memory (the downloaded package, held
// once: the archive reads the same buffer).
class Archive {
 public:
  // Opens `bytes`; a failure carries libzip's description.
  static Result<std::unique_ptr<Archive>> Open(std::string bytes);
  // Opens the archive made of `pieces` one after the other, read in place
  // (a download is collected in pieces so that no piece is ever copied).
  static Result<std::unique_ptr<Archive>> Open(std::vector<std::string> pieces);
  // Opens the archive in the file `fd` (a spooled download); the archive
  // owns the descriptor from then on, also when opening fails.
  static Result<std::unique_ptr<Archive>> OpenFd(int fd);
  // Number of regular-file entries.
  std::size_t FileCount() const;
  ~Archive();
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
  zip_t* handle() const { return zip_; }

 private:
  Archive(std::unique_ptr<std::vector<std::string>> pieces, zip_t* z) : pieces_(std::move(pieces)), zip_(z) {}
  std::unique_ptr<std::vector<std::string>> pieces_;
  zip_t* zip_;
};

#ifndef ZORVA_UPGRADE_MAX_UNPACKED
#define ZORVA_UPGRADE_MAX_UNPACKED (4ull << 30)
#endif
#ifndef ZORVA_UPGRADE_MAX_RATIO
#define ZORVA_UPGRADE_MAX_RATIO 200
#endif

// Entries smaller than this are not held to the ratio bound (small text
// files compress very well).
inline constexpr std::uint64_t kRatioFloor = 1 << 20;

struct Options {
  bool minimal = false;   // skip files a scan does not need
  bool insecure = false;  // do not check signatures
  // Default: the build setting ZORVA_UPGRADE_MAX_UNPACKED (4 GiB).
  std::uint64_t maxUnpacked = ZORVA_UPGRADE_MAX_UNPACKED;
  // Default: the build setting ZORVA_UPGRADE_MAX_RATIO (200).
  std::uint64_t maxRatio = ZORVA_UPGRADE_MAX_RATIO;
};

// Renames every "orig-<name>.tmp" below `path` whose target is missing back
// to its target and reports each ("Restored %s from an interrupted
// upgrade"). Returns the number restored, or the first rename error.
Result<int> RestoreInterrupted(const std::string& path, Sink& sink, FileOps& ops);

// Installs `archive` into the installation at `path`. Messages of the
// standard logger go to `sink` ("skipping file ...", "checking signature
// for ...", "skipping signature verification").
Status Install(const std::string& path, const Archive& archive, const Options& options, Verifier& verifier,
               Sink& sink, FileOps& ops);
Status Install(const std::string& path, const Archive& archive, const Options& options, Verifier& verifier,
               Sink& sink);

// True when `target` matches an expression of the --minimal skip list.
bool minimalSkipFile(const std::string& target);

// The relative path of an archive entry name below the installation, or an
// error when it would land outside it (absolute, "..", empty).
Result<std::filesystem::path> EntryPath(const std::string& name);

}  // namespace zorva::util::install
