#include "common/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "common/paths.h"
#include "common/unique_fd.h"

namespace zorva::files {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

Status errnoStatus(const char* op, const std::string& path, int err, ReasonText reason = nullptr) {
  return Status::Error(std::string(op) + " " + path + ": " + (reason ? reason(err) : std::string(std::strerror(err))));
}

// Paths up to this length are handed to the kernel in one call; longer ones
// are resolved in steps below it (the kernel refuses PATH_MAX and more).
constexpr size_t kOneCall = PATH_MAX - 1;

// The directory holding the last element of a long path, opened one chunk
// of the path at a time (each chunk shorter than the kernel's limit), and
// that last element. A short path gives AT_FDCWD and the whole path.
// Hand-written: libc has no path call for names longer than PATH_MAX.
struct Parent {
  UniqueFd fd;
  std::string last;
  int dirfd() const { return fd ? fd.get() : AT_FDCWD; }
};

bool resolveParent(const std::string& path, Parent& out) {
  if (path.size() <= kOneCall) {
    out.fd.Reset();
    out.last = path;
    return true;
  }
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    errno = ENAMETOOLONG;
    return false;
  }
  out.last = path.substr(slash + 1);
  const std::string_view dir(path.data(), slash == 0 ? 1 : slash);
  UniqueFd fd;
  size_t pos = 0;
  while (pos < dir.size()) {
    size_t take = dir.size() - pos;
    if (take > kOneCall) {
      const size_t cut = dir.rfind('/', pos + kOneCall - 1);
      if (cut == std::string_view::npos || cut <= pos) {
        errno = ENAMETOOLONG;
        return false;
      }
      take = cut - pos;
    }
    const std::string chunk(dir.substr(pos, take));
    UniqueFd next(openat(fd ? fd.get() : AT_FDCWD, chunk.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!next) return false;
    fd = std::move(next);
    pos += take;
    while (pos < dir.size() && dir[pos] == '/') ++pos;
  }
  out.fd = std::move(fd);
  return true;
}

// Reads the names of a directory (without "." and ".."), sorted bytewise.
// The directory is closed before returning, whatever happens.
Status readDirNames(const std::string& dir, std::vector<std::string>& names, ReasonText reason = nullptr) {
  names.clear();
  UniqueFd fd(OpenPath(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return errnoStatus("open", dir, errno, reason);
  DirPtr d(fdopendir(fd.get()));
  if (!d) return errnoStatus("open", dir, errno, reason);
  (void)fd.Release();  // now owned by the listing
  for (;;) {
    errno = 0;
    dirent* e = readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) {
        int err = errno;
        d.reset();
        std::sort(names.begin(), names.end());
        return errnoStatus("readdirent", dir, err, reason);
      }
      break;
    }
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    names.emplace_back(n);
  }
  d.reset();
  std::sort(names.begin(), names.end());
  names.shrink_to_fit();
  return Status::Ok();
}

// Plain join without cleaning: the walk builds paths from a root and names
// that never contain "/" (cheaper than cleaning every entry).
std::string joinRaw(const std::string& dir, const std::string& name) {
  std::string p;
  p.reserve(dir.size() + 1 + name.size());
  p = dir;
  if (p.empty() || p.back() != '/') p.push_back('/');
  p += name;
  return p;
}

// The entry at `p` visited with its lstat information, or with the error
// when it cannot be examined (then `info` is zeroed).
WalkResult visit(const std::string& p, struct stat& info, const WalkFunc& fn) {
  if (LstatPath(p, info) != 0) {
    const int err = errno;
    info = {};
    return fn(p, info, errnoStatus("lstat", p, err));
  }
  return fn(p, info, Status::Ok());
}

// Depth-first below a directory already visited. Iterative, so a very deep
// tree costs heap, not stack; each level holds its sorted names and a cursor.
// False when the callback answered `Stop`.
bool walkBelow(const std::string& root, const struct stat& rootInfo, const WalkFunc& fn) {
  struct Level {
    std::string dir;
    std::vector<std::string> names;
    size_t next = 0;
  };
  std::vector<Level> stack;
  // False when the callback ends the walk at the directory's failed listing.
  auto enter = [&](const std::string& dir, const struct stat& info) {
    Level lv;
    lv.dir = dir;
    Status st = readDirNames(dir, lv.names);
    if (!st.ok()) {
      // Report the failed listing; the callback's answer cannot prune more.
      if (fn(dir, info, st) == WalkResult::Stop) return false;
      if (lv.names.empty()) return true;
    }
    stack.push_back(std::move(lv));
    return true;
  };
  if (!enter(root, rootInfo)) return false;
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.next >= top.names.size()) {
      stack.pop_back();
      continue;
    }
    std::string p = joinRaw(top.dir, top.names[top.next]);
    // Release the name early: the current listing shrinks as it is walked.
    std::string().swap(top.names[top.next]);
    ++top.next;
    struct stat info{};
    const WalkResult r = visit(p, info, fn);
    if (r == WalkResult::Stop) return false;
    if (S_ISDIR(info.st_mode) && r != WalkResult::SkipDir && !enter(p, info)) return false;  // `top` may dangle now
  }
  return true;
}

// One directory level of `WalkListed`: the directory's path, its sorted
// names and the next name to visit.
struct ListedLevel {
  std::string dir;
  std::vector<std::string> names;
  size_t next = 0;
};

// Visits the entry at `p` for `WalkListed`, a directory after reading its
// listing; a directory to enter is pushed on `stack`. False when the
// callback answered `Stop`.
bool visitListed(const std::string& p, ReasonText reason, const WalkFunc& fn, std::vector<ListedLevel>& stack) {
  struct stat info{};
  if (LstatPath(p, info) != 0) {
    const int err = errno;
    info = {};
    return fn(p, info, errnoStatus("lstat", p, err, reason)) != WalkResult::Stop;
  }
  if (!S_ISDIR(info.st_mode)) return fn(p, info, Status::Ok()) != WalkResult::Stop;
  ListedLevel lv;
  lv.dir = p;
  const Status listed = readDirNames(p, lv.names, reason);
  const WalkResult r = fn(p, info, listed);
  if (r == WalkResult::Stop) return false;
  if (listed.ok() && r != WalkResult::SkipDir && !lv.names.empty()) stack.push_back(std::move(lv));
  return true;
}

}  // namespace

bool WalkListed(const std::string& root, const WalkFunc& fn, ReasonText reason) {
  std::vector<ListedLevel> stack;
  if (!visitListed(root, reason, fn, stack)) return false;
  while (!stack.empty()) {
    ListedLevel& top = stack.back();
    if (top.next >= top.names.size()) {
      stack.pop_back();
      continue;
    }
    const std::string p = joinRaw(top.dir, top.names[top.next]);
    std::string().swap(top.names[top.next]);
    ++top.next;
    if (!visitListed(p, reason, fn, stack)) return false;  // `top` may dangle now
  }
  return true;
}

int OpenPath(const std::string& path, int flags) {
  if (path.size() <= kOneCall) return open(path.c_str(), flags);
  Parent parent;
  if (!resolveParent(path, parent)) return -1;
  return openat(parent.dirfd(), parent.last.c_str(), flags);
}

int LstatPath(const std::string& path, struct stat& info) {
  if (path.size() <= kOneCall) return lstat(path.c_str(), &info);
  Parent parent;
  if (!resolveParent(path, parent)) return -1;
  return fstatat(parent.dirfd(), parent.last.c_str(), &info, AT_SYMLINK_NOFOLLOW);
}

int StatPath(const std::string& path, struct stat& info) {
  if (path.size() <= kOneCall) return stat(path.c_str(), &info);
  Parent parent;
  if (!resolveParent(path, parent)) return -1;
  return fstatat(parent.dirfd(), parent.last.c_str(), &info, 0);
}

bool Walk(const std::string& root, const WalkFunc& fn) {
  struct stat info{};
  const WalkResult r = visit(root, info, fn);
  if (r == WalkResult::Stop) return false;
  if (!S_ISDIR(info.st_mode) || r == WalkResult::SkipDir) return true;
  return walkBelow(root, info, fn);
}

bool WalkFlat(const std::string& dir, const WalkFunc& fn) {
  std::vector<std::string> names;
  if (!readDirNames(dir, names).ok()) return true;
  for (const auto& n : names) {
    struct stat info{};
    if (visit(JoinPath(dir, n), info, fn) == WalkResult::Stop) return false;
  }
  return true;
}

}  // namespace zorva::files
