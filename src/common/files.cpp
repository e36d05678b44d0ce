/*
 * Thin wrappers over POSIX file calls: a stat mode rendered as type letters plus rwx bits, a
 * directory's entry names returned in a Result, and a symbolic link's target read into a growing
 * buffer. None of them keeps state.
 */
#include "common/files.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace zorva {

std::string PermissionText(mode_t mode) {
  std::string s;
  if (S_ISDIR(mode)) s.push_back('d');
  if (S_ISLNK(mode)) s.push_back('L');
  if (S_ISBLK(mode) || S_ISCHR(mode)) s.push_back('D');
  if (S_ISFIFO(mode)) s.push_back('p');
  if (S_ISSOCK(mode)) s.push_back('S');
  if (mode & S_ISUID) s.push_back('u');
  if (mode & S_ISGID) s.push_back('g');
  if (S_ISCHR(mode)) s.push_back('c');
  if (mode & S_ISVTX) s.push_back('t');
  if (s.empty()) s.push_back('-');
  static constexpr char kRwx[] = "rwxrwxrwx";
  // 0400 >> i walks from owner read (i=0) down to others execute (0001 at i=8), so mode 0754 gives
  // rwxr-xr--.
  for (int i = 0; i < 9; ++i) s.push_back((mode & (0400 >> i)) ? kRwx[i] : '-');
  return s;
}

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

Result<std::vector<std::string>> ListDirectory(const std::string& dir) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) {
    // errno is copied at once because strerror and the formatting could overwrite it.
    const int err = errno;
    std::string message = fmt::format("open {}: {}", dir, std::strerror(err));
    return err == ENOENT ? Status::NotFound(std::move(message)) : Status::Error(std::move(message));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only a nonzero errno, reset before every
  // call, tells them apart.
  errno = 0;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  if (errno != 0) return Status::Error(fmt::format("readdir {}: {}", dir, std::strerror(errno)));
  return names;
}

std::optional<std::string> ReadLink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // readlink adds no terminator, so a count equal to the buffer size may mean the target was
    // truncated.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    // Possibly cut: try again with room to spare (a link is at most PATH_MAX).
    if (buf.size() >= (1u << 16)) return std::nullopt;
    buf.resize(buf.size() * 4);
  }
}

}  // namespace zorva
