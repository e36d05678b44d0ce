/*
 * Resolves host paths below a root descriptor one element at a time, keeping a stack of elements
 * still to visit and a parallel stack of opened folder descriptors and names, so neither ".." nor
 * an absolute link target climbs above the root. `walk` does this for every public call: `Resolve`
 * returns its `Found`, while `Read`, `ReadLink` and `List` open or read the last element by name,
 * relative to the folder the walk kept open. `HostPath` maps a resolved in-root path back to the
 * running system's path for messages.
 */
#include "persist/rootfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "common/readfile.h"

namespace zorva::persist {

namespace {

constexpr int kMaxLinks = 40;

// The elements of a path, last first (a stack for the walk).
void pushElements(std::string_view path, std::vector<std::string>& stack) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    // `find` gives npos past the last slash; `min` turns that into the end of the path.
    const size_t j = std::min(path.find('/', i), path.size());
    if (j > i) parts.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  stack.insert(stack.end(), parts.rbegin(), parts.rend());
}

// Builds the clean in-root path from the visited folder names; no names means the root itself.
std::string joined(const std::vector<std::string>& names) {
  if (names.empty()) return "/";
  std::string out;
  for (const auto& n : names) out.append("/").append(n);
  return out;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

std::string JoinInRoot(std::string_view dir, std::string_view name) {
  // An absolute name is returned unchanged; otherwise exactly one slash separates the parts, so
  // ("/a/", "b") gives "/a/b".
  if (!name.empty() && name.front() == '/') return std::string(name);
  std::string out(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// Where a walk ended: the folder that holds the last element (`dir`, owned
// by `holder` unless it is the root's descriptor) and that element's name
// ("." when the path named a folder itself through "." or "..").
struct RootFs::Walked {
  UniqueFd holder;
  int dir = -1;
  std::string name;
  Found found;
};

Result<RootFs> RootFs::Open(const std::string& root) {
  UniqueFd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Status::Error(fmt::format("open {}: {}", root, std::strerror(errno)));
  std::string prefix = root;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  return RootFs(std::move(fd), std::move(prefix));
}

std::string RootFs::HostPath(std::string_view path) const {
  if (prefix_.empty()) return std::string(path);
  if (path == "/") return prefix_;
  return prefix_ + std::string(path);
}

Result<RootFs::Walked> RootFs::walk(std::string_view path, bool followLast) const {
  // ENOENT and ENOTDIR become NotFound, so callers can tell a missing path from other failures.
  auto failed = [&](int err) -> Status {
    std::string msg = fmt::format("{}: {}", HostPath(path), std::strerror(err));
    return err == ENOENT || err == ENOTDIR ? Status::NotFound(std::move(msg)) : Status::Error(std::move(msg));
  };
  std::vector<std::string> todo;
  pushElements(path, todo);
  // `dirs` and `names` grow and shrink together; when `dirs` is empty the walk stands at the root
  // and uses `fd_`.
  std::vector<UniqueFd> dirs;  // below the root, innermost last
  std::vector<std::string> names;
  int links = 0;
  while (!todo.empty()) {
    std::string elem = std::move(todo.back());
    todo.pop_back();
    if (elem == ".") continue;
    if (elem == "..") {
      // ".." at the root is dropped, so "/../etc" resolves to "/etc".
      if (!dirs.empty()) dirs.pop_back(), names.pop_back();
      continue;
    }
    const int cur = dirs.empty() ? fd_.get() : dirs.back().get();
    struct stat st {};
    // Not following links here lets the loop handle each link itself instead of the kernel
    // resolving it from the real root.
    if (::fstatat(cur, elem.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failed(errno);
    const bool last = todo.empty();
    // Links in the middle of a path are always followed; a last one only with `followLast`.
    if (S_ISLNK(st.st_mode) && (!last || followLast)) {
      if (++links > kMaxLinks) return failed(ELOOP);
      char buf[4096];
      const ssize_t n = ::readlinkat(cur, elem.c_str(), buf, sizeof buf);
      if (n < 0) return failed(errno);
      const std::string_view target(buf, static_cast<size_t>(n));
      // An absolute target restarts at the root by dropping every open folder. Target elements go
      // on top of the remaining ones, so "a/l/b" with l -> "x/y" continues as x, y, b.
      if (!target.empty() && target.front() == '/') dirs.clear(), names.clear();
      pushElements(target, todo);
      continue;
    }
    // The last element is not opened; its parent and name are returned so each caller opens it
    // with its own flags.
    if (last) {
      Walked w;
      w.dir = cur;
      // `w.dir` was read before this move, so it names the descriptor `holder` now owns; at the
      // root `holder` stays empty and `dir` is `fd_`.
      if (!dirs.empty()) w.holder = std::move(dirs.back());
      w.name = elem;
      names.push_back(elem);
      w.found = Found{joined(names), st};
      return w;
    }
    if (!S_ISDIR(st.st_mode)) return failed(ENOTDIR);
    // O_NOFOLLOW makes the open fail if the element became a link after `fstatat` looked at it.
    UniqueFd next(::openat(cur, elem.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return failed(errno);
    dirs.push_back(std::move(next));
    names.push_back(std::move(elem));
  }
  // The path named a folder through ".", ".." or "/" at its end.
  Walked w;
  w.dir = dirs.empty() ? fd_.get() : dirs.back().get();
  if (!dirs.empty()) w.holder = std::move(dirs.back());
  // The walk ended on a folder itself, so `dir` is that folder and "." names it relative to
  // itself.
  w.name.assign(1, '.');
  if (::fstatat(w.dir, ".", &w.found.info, 0) != 0) return failed(errno);
  w.found.path = joined(names);
  return w;
}

Result<RootFs::Found> RootFs::Resolve(std::string_view path, bool followLast) const {
  auto w = walk(path, followLast);
  if (!w.ok()) return w.status();
  return std::move(w.value().found);
}

Result<std::string> RootFs::Read(std::string_view path, uint64_t maxSize) const {
  auto w = walk(path, true);
  if (!w.ok()) return w.status();
  const std::string host = HostPath(w.value().found.path);
  if (!S_ISREG(w.value().found.info.st_mode)) return Status::Error(host + ": not a regular file");
  // O_NOFOLLOW: the element was no link when the walk looked at it.
  UniqueFd f(::openat(w.value().dir, w.value().name.c_str(),
                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!f) return Status::Error(fmt::format("open {}: {}", host, std::strerror(errno)));
  return files::ReadRegularFd(f.get(), host, files::ReadOptions{maxSize, nullptr});
}

Result<std::string> RootFs::ReadLink(std::string_view path) const {
  auto w = walk(path, false);
  if (!w.ok()) return w.status();
  char buf[4096];
  const ssize_t n = ::readlinkat(w.value().dir, w.value().name.c_str(), buf, sizeof buf);
  if (n < 0) return Status::Error(fmt::format("readlink {}: {}", HostPath(path), std::strerror(errno)));
  return std::string(buf, static_cast<size_t>(n));
}

Result<std::vector<RootFs::Name>> RootFs::List(std::string_view path) const {
  auto w = walk(path, true);
  if (!w.ok()) return w.status();
  const std::string host = HostPath(w.value().found.path);
  if (!S_ISDIR(w.value().found.info.st_mode)) return Status::NotFound(host + ": not a folder");
  // On success the DIR stream owns `fd` and `DirCloser` closes it; on failure it is closed by
  // hand.
  const int fd = ::openat(w.value().dir, w.value().name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Status::Error(fmt::format("open {}: {}", host, std::strerror(errno)));
  std::unique_ptr<DIR, DirCloser> d(::fdopendir(fd));
  if (!d) {
    ::close(fd);
    return Status::Error(fmt::format("open {}: {}", host, std::strerror(errno)));
  }
  std::vector<Name> out;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    Name item{std::string(n), e->d_type == DT_LNK, e->d_type == DT_DIR};
    // Some file systems report DT_UNKNOWN; then `fstatat` fills the flags, and if it fails both
    // stay false.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        item.link = S_ISLNK(st.st_mode);
        item.dir = S_ISDIR(st.st_mode);
      }
    }
    out.push_back(std::move(item));
  }
  // `readdir` order depends on the file system; sorting by name gives a stable listing.
  std::sort(out.begin(), out.end(), [](const Name& a, const Name& b) { return a.name < b.name; });
  return out;
}

}  // namespace zorva::persist
