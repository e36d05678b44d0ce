#include "scanner/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <re2/re2.h>

#include "common/unique_fd.h"

namespace zorva::scanner {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

Status errnoStatus(const char* op, const std::string& path, int err) {
  return Status::Error(std::string(op) + " " + path + ": " + std::strerror(err));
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
Status readDirNames(const std::string& dir, std::vector<std::string>& names) {
  names.clear();
  UniqueFd fd(OpenPath(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return errnoStatus("open", dir, errno);
  DirPtr d(fdopendir(fd.get()));
  if (!d) return errnoStatus("open", dir, errno);
  (void)fd.Release();  // now owned by the listing
  for (;;) {
    errno = 0;
    dirent* e = readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) {
        int err = errno;
        d.reset();
        std::sort(names.begin(), names.end());
        return errnoStatus("readdirent", dir, err);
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

// Depth-first below a directory already visited. Iterative, so a very deep
// tree costs heap, not stack; each level holds its sorted names and a cursor.
void walkBelow(const std::string& root, const struct stat& rootInfo, const WalkFunc& fn) {
  struct Level {
    std::string dir;
    std::vector<std::string> names;
    size_t next = 0;
  };
  std::vector<Level> stack;
  auto enter = [&](const std::string& dir, const struct stat& info) {
    Level lv;
    lv.dir = dir;
    Status st = readDirNames(dir, lv.names);
    if (!st.ok()) {
      // Report the failed listing; the callback's answer cannot prune more.
      (void)fn(dir, info, st);
      if (lv.names.empty()) return;
    }
    stack.push_back(std::move(lv));
  };
  enter(root, rootInfo);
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
    if (LstatPath(p, info) != 0) {
      struct stat zero{};
      (void)fn(p, zero, errnoStatus("lstat", p, errno));
      continue;
    }
    WalkResult r = fn(p, info, Status::Ok());
    if (S_ISDIR(info.st_mode) && r != WalkResult::SkipDir) enter(p, info);  // `top` may dangle now
  }
}

}  // namespace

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

void Walk(const std::string& root, const WalkFunc& fn) {
  struct stat info{};
  if (LstatPath(root, info) != 0) {
    struct stat zero{};
    (void)fn(root, zero, errnoStatus("lstat", root, errno));
    return;
  }
  WalkResult r = fn(root, info, Status::Ok());
  if (!S_ISDIR(info.st_mode) || r == WalkResult::SkipDir) return;
  walkBelow(root, info, fn);
}

void WalkFlat(const std::string& dir, const WalkFunc& fn) {
  std::vector<std::string> names;
  if (!readDirNames(dir, names).ok()) return;
  for (const auto& n : names) {
    std::string p = JoinPath(dir, n);
    struct stat info{};
    if (LstatPath(p, info) != 0) {
      struct stat zero{};
      (void)fn(p, zero, errnoStatus("lstat", p, errno));
      continue;
    }
    (void)fn(p, info, Status::Ok());
  }
}

std::string BaseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t k = p.rfind('/');
  return std::string(k == std::string_view::npos ? p : p.substr(k + 1));
}

std::string DirName(std::string_view p) {
  size_t k = p.rfind('/');
  if (k == std::string_view::npos) return ".";
  return CleanPath(p.substr(0, k + 1));
}

FsClass FsClassOfType(uint32_t type) {
  switch (type) {
    case 0x0000517B: case 0x0000564C: case 0x00006969: case 0x00C36400: case 0x01021997:
    case 0x47504653: case 0x5346414F: case 0x6B414653: case 0x73757245: case 0x7461636F:
    case 0xABABABAB: case 0xABBA1974: case 0xFF534D42:
      return FsClass::Remote;
    case 0x00009FA0: case 0x0027E0EB: case 0x0BAD1DEA: case 0x42494E4D: case 0x43415D53:
    case 0x50495045: case 0x62646576: case 0x62656572: case 0x64626720: case 0x958458F6:
    case 0xDE5E81E4: case 0xF97CFF8C:
      return FsClass::Pseudo;
    default:
      return FsClass::Local;
  }
}

FsClass FsClassOf(const std::string& path) {
  struct statfs sf{};
  if (statfs(path.c_str(), &sf) != 0) return FsClass::Local;
  return FsClassOfType(static_cast<uint32_t>(sf.f_type));
}

bool skipPath(const std::string& path, bool alldrives) {
  switch (FsClassOf(path)) {
    case FsClass::Pseudo: return true;
    case FsClass::Remote: return !alldrives;
    default: return false;
  }
}

ScanPath ParseScanPath(const std::string& raw) {
  ScanPath sp;
  size_t colon = raw.rfind(':');
  std::string_view last = colon == std::string::npos ? std::string_view(raw) : std::string_view(raw).substr(colon + 1);
  sp.recursive = last != "NOWALK";
  static constexpr std::string_view kSuffix = ":NOWALK";
  std::string p;
  p.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) {
    if (raw.compare(i, kSuffix.size(), kSuffix) == 0) {
      i += kSuffix.size();
    } else {
      p.push_back(raw[i++]);
    }
  }
  sp.path = std::move(p);
  return sp;
}

namespace {

bool isNameChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string envValue(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

// $NAME and ${NAME} replaced by the environment; a "$" not followed by a name
// (or an unterminated "${") stays as written.
std::string expandDollar(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '$' || i + 1 >= s.size()) {
      out.push_back(s[i]);
      continue;
    }
    if (s[i + 1] == '{') {
      size_t close = s.find('}', i + 2);
      if (close == std::string::npos) {
        out.push_back(s[i]);
        continue;
      }
      out += envValue(s.substr(i + 2, close - i - 2));
      i = close;
      continue;
    }
    size_t j = i + 1;
    while (j < s.size() && isNameChar(s[j])) ++j;
    if (j == i + 1) {
      out.push_back(s[i]);
      continue;
    }
    out += envValue(s.substr(i + 1, j - i - 1));
    i = j - 1;
  }
  return out;
}

}  // namespace

std::string customExpandEnv(const std::string& path) {
  if (path.find("$Recycle") != std::string::npos) return path;
  static const RE2 kPercent(R"(%([A-Za-z86_\(\)]+)%)");
  std::string s = path;
  RE2::GlobalReplace(&s, kPercent, R"(${\1})");
  return expandDollar(s);
}

}  // namespace zorva::scanner
