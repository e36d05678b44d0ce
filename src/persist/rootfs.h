// Reads a host's files below a root folder ("/" for the running host, or the
// mount point of an image) as the host itself would see them, without ever
// leaving the root.
//
// Paths given to `RootFs` are the host's own paths ("/etc/crontab"). They
// are resolved one element at a time from a descriptor of the root: ".."
// stops at the root and a symbolic link is followed as the host would follow
// it, an absolute target starting again at the root. So a link in an image
// that points at "/usr/bin/x" names "<root>/usr/bin/x", and no link can lead
// outside the root. At most 40 links are followed per path.
//
// Only regular files are read, up to a size given by the caller; FIFOs and
// devices are refused without blocking.
//
// Ownership: a `RootFs` owns a descriptor of the root folder and closes it
// when it goes away (move-only). Every descriptor opened by a call is closed
// before the call returns. Thread safety: the methods are const and keep no
// state besides the root descriptor; they may be called from any thread.
// Failures: a missing path gives a status of kind NotFound; anything else
// (no permission, a file too large or not regular, a loop of links) an
// error whose text names the path with the root prefix.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "common/unique_fd.h"

namespace zorva::persist {

class RootFs {
 public:
  // A path found below the root: its clean form inside the root with every
  // link resolved, and its file information (not followed when the last
  // element was asked for as a link).
  struct Found {
    std::string path;
    struct stat info {};
  };
  // One name of a folder listing; `link` when it is a symbolic link.
  struct Name {
    std::string name;
    bool link = false;
    bool dir = false;  // a folder (links not followed)
  };

  // Opens the root folder. Fails when it is not a folder that can be opened.
  static Result<RootFs> Open(const std::string& root);

  RootFs(RootFs&&) noexcept = default;
  RootFs& operator=(RootFs&&) noexcept = default;

  // The root as given, without a trailing slash ("" for "/").
  const std::string& Prefix() const { return prefix_; }
  // The path where the running system finds `path` of the root
  // ("/mnt/image" + "/etc/crontab"); `path` itself for the root "/".
  std::string HostPath(std::string_view path) const;

  // Resolves `path`; with `followLast` off a link in the last place is
  // reported as the link itself.
  Result<Found> Resolve(std::string_view path, bool followLast = true) const;
  // The content of the regular file at `path`, at most `maxSize` bytes.
  Result<std::string> Read(std::string_view path, uint64_t maxSize) const;
  // The target text of the link at `path` (not resolved).
  Result<std::string> ReadLink(std::string_view path) const;
  // The names in the folder at `path`, sorted, without "." and "..".
  Result<std::vector<Name>> List(std::string_view path) const;

 private:
  RootFs(UniqueFd fd, std::string prefix) : fd_(std::move(fd)), prefix_(std::move(prefix)) {}
  struct Walked;
  Result<Walked> walk(std::string_view path, bool followLast) const;

  UniqueFd fd_;
  std::string prefix_;
};

// "/a/b" of ("/a", "b"); `name` alone when absolute.
std::string JoinInRoot(std::string_view dir, std::string_view name);

}  // namespace zorva::persist
