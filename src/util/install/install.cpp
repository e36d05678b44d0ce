#include "util/install/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>

#include "common/regex.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "common/walk.h"

namespace zorva::util::install {
namespace fs = std::filesystem;
namespace {

// Files a scan does not need; searched anywhere in the full target path.
const char* const MINIMAL_SKIP_PATTERNS[] = {
    "(?i)\\.template$",
    "(?i)mavo_manual\\.pdf$|zorva_manual\\.pdf$|mavo_loganalysis\\.pdf$",
    "(?i)sfx",
    "(?i)mavo-upgrade\\.exe",
};

Status errnoStatus(const std::string& what, const fs::path& p) {
  return Status::Error(fmt::format("{} {}: {}", what, p.string(), std::strerror(errno)));
}

fs::path tempName(const fs::path& target, std::string_view prefix) {
  return target.parent_path() / (std::string(prefix) + target.filename().string() + ".tmp");
}

// "new-<name>.tmp" or "orig-<name>.tmp": the name of the target, else empty.
std::string temporaryTarget(const std::string& name, bool& orig) {
  if (!text::HasSuffix(name, ".tmp")) return "";
  std::string stem = name.substr(0, name.size() - 4);
  orig = text::HasPrefix(stem, "orig-");
  if (orig) return stem.substr(5);
  if (text::HasPrefix(stem, "new-")) return stem.substr(4);
  return "";
}

// The regular files below the folder `root` (a link to one counts) whose
// names `want` accepts, depth first in lexical order, into `found`. `root`
// itself may be a link to the folder; links below it are not followed. The
// first entry that cannot be examined or listed ends the search with its
// error (`found` keeps what came before).
Status regularFilesBelow(const fs::path& root, const std::function<bool(const std::string& name)>& want,
                         std::vector<fs::path>& found) {
  std::string start = root.string();
  if (start.empty() || start.back() != '/') start += '/';
  Status error;
  files::WalkListed(start, [&](const std::string& path, const struct stat& info, const Status& err) {
    if (!err.ok()) {
      error = err;
      return files::WalkResult::Stop;
    }
    struct stat target {};
    const bool regular = S_ISREG(info.st_mode) ||
                         (S_ISLNK(info.st_mode) && files::StatPath(path, target) == 0 && S_ISREG(target.st_mode));
    if (regular && want(path.substr(path.rfind('/') + 1))) found.emplace_back(path);
    return files::WalkResult::Continue;
  });
  return error;
}

// One regular file of the archive on its way into the installation.
struct Planned {
  fs::path target;
  fs::path fresh;   // "new-" temporary file
  fs::path saved;   // "orig-" temporary file
  bool replace = false;     // the target existed
  bool created = false;     // the "new-" file exists
  bool savedOld = false;    // target renamed to "orig-"
  bool committed = false;   // "new-" renamed to target
};

struct EntryInfo {
  std::string name;
  mode_t perm = 0644;
  bool regular = false;
};

EntryInfo entryInfo(zip_t* z, zip_uint64_t i) {
  EntryInfo e;
  const char* name = zip_get_name(z, i, ZIP_FL_ENC_GUESS);
  e.name = name ? name : "";
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  zip_file_get_external_attributes(z, i, 0, &opsys, &attr);
  bool dir = text::HasSuffix(e.name, "/");
  if (opsys == ZIP_OPSYS_UNIX) {
    mode_t mode = attr >> 16;
    mode_t type = mode & S_IFMT;
    dir = dir || type == S_IFDIR;
    e.regular = !dir && (type == 0 || type == S_IFREG);
    e.perm = mode & 0777;
    if (e.perm == 0) e.perm = 0644;
  } else {
    e.regular = !dir;
    e.perm = 0666;
  }
  return e;
}

class Installer {
 public:
  Installer(fs::path root, zip_t* zip, const Options& options, Verifier& verifier, Sink& sink, FileOps& ops)
      : root_(std::move(root)), zip_(zip), options_(options), verifier_(verifier), sink_(sink), ops_(ops) {}

  Status Run() {
    Status s = checkSizes();
    if (!s.ok()) return s;
    s = removeTemporaries();
    if (!s.ok()) return s;
    s = extractAll();
    if (s.ok()) s = checkSignatures();
    if (s.ok()) s = commit();
    if (!s.ok()) {
      rollback();
      return s;
    }
    for (const Planned& p : files_) {
      if (p.savedOld) (void)ops_.Remove(p.saved);
    }
    return Status::Ok();
  }

 private:
  Status checkSizes() const;
  Status removeTemporaries();
  Status makeDirs(const fs::path& dir);
  Status extractAll();
  Status extractEntry(zip_uint64_t index, const EntryInfo& info);
  Status checkDirectories(const fs::path& rel);
  Status writeEntry(zip_uint64_t index, int fd, const std::string& name);
  bool isExecutable(const fs::path& file);
  Status checkSignatures();
  Status commit();
  void rollback();

  fs::path root_;
  zip_t* zip_;
  Options options_;
  Verifier& verifier_;
  Sink& sink_;
  FileOps& ops_;
  std::vector<Planned> files_;
  std::set<std::string> signatures_;
  std::vector<std::size_t> executables_;  // indexes into files_
  std::vector<fs::path> createdDirs_;     // outermost first
  std::uint64_t written_ = 0;             // bytes extracted so far
};

// What the central directory promises, checked before anything is written.
Status Installer::checkSizes() const {
  zip_int64_t n = zip_get_num_entries(zip_, 0);
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip_, static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
    if (!(st.valid & ZIP_STAT_SIZE)) continue;
    const std::string name = st.name ? st.name : "";
    total += st.size;
    if (total > options_.maxUnpacked) {
      return Status::Error(fmt::format("the archive unpacks to more than {} bytes", options_.maxUnpacked));
    }
    const std::uint64_t packed = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
    if (st.size > kRatioFloor && st.size / std::max<std::uint64_t>(packed, 1) > options_.maxRatio) {
      return Status::Error(fmt::format("archive entry '{}' expands {} bytes to {} bytes (more than {} times)", name,
                                       packed, st.size, options_.maxRatio));
    }
  }
  return Status::Ok();
}

// Creates the folders missing on the way to `dir`, remembering each so that
// a rollback can take them away again.
Status Installer::makeDirs(const fs::path& dir) {
  std::vector<fs::path> missing;
  struct stat st;
  for (fs::path d = dir; d != root_.parent_path() && ::lstat(d.c_str(), &st) != 0; d = d.parent_path()) {
    if (errno != ENOENT || d == d.parent_path()) break;
    missing.push_back(d);
  }
  Status s = ops_.MakeDirs(dir);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::lstat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) createdDirs_.push_back(*it);
  }
  return s;
}

// Leftovers of an interrupted run. An "orig-" file whose target is gone was
// caught inside a swap: it is the installed file and goes back.
Status Installer::removeTemporaries() {
  std::vector<fs::path> found;
  const Status walked = regularFilesBelow(root_, [](const std::string&) { return true; }, found);
  if (!walked.ok()) return Status::Error(fmt::format("could not walk {}: {}", root_.string(), walked.message()));
  for (const fs::path& p : found) {
    bool orig = false;
    std::string target = temporaryTarget(p.filename().string(), orig);
    if (target.empty()) continue;
    fs::path t = p.parent_path() / target;
    struct stat st;
    Status s = orig && ::lstat(t.c_str(), &st) != 0 ? ops_.Rename(p, t) : ops_.Remove(p);
    if (!s.ok()) return s;
  }
  return Status::Ok();
}

Status Installer::extractAll() {
  zip_int64_t n = zip_get_num_entries(zip_, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    EntryInfo info = entryInfo(zip_, static_cast<zip_uint64_t>(i));
    if (!info.regular) continue;
    Status s = extractEntry(static_cast<zip_uint64_t>(i), info);
    if (!s.ok()) return s;
  }
  return Status::Ok();
}

// Every directory between the installation and the entry's folder that
// exists must be a real directory, never a link that leads elsewhere.
Status Installer::checkDirectories(const fs::path& rel) {
  fs::path dir = root_;
  for (const fs::path& part : rel.parent_path()) {
    dir /= part;
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) return Status::Ok();
    if (S_ISLNK(st.st_mode)) {
      return Status::Error(fmt::format("refusing archive entry '{}': it leads through the symbolic link {}",
                                       rel.string(), dir.string()));
    }
  }
  return Status::Ok();
}

Status Installer::extractEntry(zip_uint64_t index, const EntryInfo& info) {
  Result<fs::path> rel = EntryPath(info.name);
  if (!rel.ok()) return rel.status();
  Planned p;
  p.target = root_ / rel.value();
  if (options_.minimal && minimalSkipFile(p.target.string())) {
    sink_.Printf("skipping file '{}' due to '--minimal' flag", info.name);
    return Status::Ok();
  }
  Status s = checkDirectories(rel.value());
  if (!s.ok()) return s;
  s = makeDirs(p.target.parent_path());
  if (!s.ok()) return s;
  struct stat st;
  p.replace = ::lstat(p.target.c_str(), &st) == 0;
  if (p.replace && S_ISDIR(st.st_mode)) {
    return Status::Error(fmt::format("archive entry '{}' would replace the folder {}", info.name, p.target.string()));
  }
  if (p.replace && text::HasSuffix(text::ToLower(p.target.filename().string()), ".cfg")) return Status::Ok();
  p.fresh = tempName(p.target, "new-");
  p.saved = tempName(p.target, "orig-");
  Result<int> fd = ops_.CreateExclusive(p.fresh, info.perm);
  if (!fd.ok()) return fd.status();
  p.created = true;
  files_.push_back(p);
  s = writeEntry(index, fd.value(), info.name);
  Status closed = ops_.Close(fd.value());
  if (!s.ok()) return s;
  if (!closed.ok()) return closed;
  if (text::HasSuffix(text::ToLower(p.target.string()), ".sig")) signatures_.insert(p.target.string());
  if (isExecutable(p.fresh)) executables_.push_back(files_.size() - 1);
  return Status::Ok();
}

// Extracts one entry; it may not yield more than the central directory
// promised, nor take the package over its total bound.
Status Installer::writeEntry(zip_uint64_t index, int fd, const std::string& name) {
  zip_stat_t st;
  zip_stat_init(&st);
  const bool sized = zip_stat_index(zip_, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE);
  zip_file_t* f = zip_fopen_index(zip_, index, 0);
  if (!f) return Status::Error(fmt::format("could not open archive entry: {}", zip_strerror(zip_)));
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(f, &zip_fclose);
  std::array<char, 64 * 1024> buf{};
  std::uint64_t entryBytes = 0;
  for (;;) {
    zip_int64_t got = zip_fread(file.get(), buf.data(), buf.size());
    if (got < 0) {
      return Status::Error(fmt::format("could not extract archive entry: {}", zip_file_strerror(file.get())));
    }
    if (got == 0) return Status::Ok();
    entryBytes += static_cast<std::uint64_t>(got);
    written_ += static_cast<std::uint64_t>(got);
    if ((sized && entryBytes > st.size) || written_ > options_.maxUnpacked) {
      return Status::Error(fmt::format("archive entry '{}' unpacks to more bytes than the archive states", name));
    }
    Status s = ops_.Write(fd, buf.data(), static_cast<std::size_t>(got));
    if (!s.ok()) return s;
  }
}

bool Installer::isExecutable(const fs::path& file) {
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  return fd && verifier_.IsExecutable(fd.get(), file.string());
}

Status Installer::checkSignatures() {
  if (options_.insecure) {
    sink_.Printf("skipping signature verification");
    return Status::Ok();
  }
  for (std::size_t i : executables_) {
    const Planned& exe = files_[i];
    sink_.Printf("checking signature for {}", exe.target.string());
    std::string sig = exe.target.string() + ".sig";
    if (!signatures_.count(sig)) return Status::Error(fmt::format("no signature found for {}", exe.target.string()));
    if (!verifier_.ValidSignature(exe.fresh.string(), tempName(sig, "new-").string())) {
      return Status::Error(fmt::format("invalid signature for {}", exe.target.string()));
    }
  }
  return Status::Ok();
}

// Replaced files first (old one aside, new one in), then the new files.
Status Installer::commit() {
  for (Planned& p : files_) {
    if (!p.replace) continue;
    Status s = ops_.Rename(p.target, p.saved);
    if (!s.ok()) return s;
    p.savedOld = true;
    s = ops_.Rename(p.fresh, p.target);
    if (!s.ok()) return s;
    p.committed = true;
  }
  for (Planned& p : files_) {
    if (p.replace) continue;
    Status s = ops_.Rename(p.fresh, p.target);
    if (!s.ok()) return s;
    p.committed = true;
  }
  return Status::Ok();
}

// Puts every old file back and removes every new one; errors are ignored
// (what cannot be undone now is undone by the next run's clean-up).
void Installer::rollback() {
  for (const Planned& p : files_) {
    if (p.replace && p.savedOld) {
      (void)ops_.Rename(p.saved, p.target);
    } else if (!p.replace && p.committed) {
      // A new file already moved in: the installation had no such file.
      (void)ops_.Remove(p.target);
    }
    if (p.created && !(p.committed && !p.replace)) (void)ops_.Remove(p.fresh);
  }
  // Deepest first; a folder that is not empty (something else was put
  // there meanwhile) stays.
  for (auto it = createdDirs_.rbegin(); it != createdDirs_.rend(); ++it) (void)::rmdir(it->c_str());
}

}  // namespace

Result<int> RestoreInterrupted(const std::string& path, Sink& sink, FileOps& ops) {
  std::vector<fs::path> found;
  // A folder that cannot be read hides no more leftovers than it shows: the
  // files found before it are restored.
  (void)regularFilesBelow(
      path,
      [](const std::string& name) {
        bool orig = false;
        return !temporaryTarget(name, orig).empty() && orig;
      },
      found);
  int restored = 0;
  for (const fs::path& p : found) {
    bool orig = false;
    fs::path target = p.parent_path() / temporaryTarget(p.filename().string(), orig);
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0) continue;
    Status s = ops.Rename(p, target);
    if (!s.ok()) return s;
    sink.Infof("Restored {} from an interrupted upgrade", target.string());
    ++restored;
  }
  return restored;
}

Status FileOps::Rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Status::Error(fmt::format("could not rename {} to {}: {}", from.string(), to.string(), std::strerror(errno)));
  }
  return Status::Ok();
}

Status FileOps::Remove(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errnoStatus("could not remove", path);
  return Status::Ok();
}

Status FileOps::MakeDirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Status::Error(fmt::format("could not create {}: {}", dir.string(), ec.message()));
  return Status::Ok();
}

Result<int> FileOps::CreateExclusive(const fs::path& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return errnoStatus("could not create", path);
  return fd;
}

Status FileOps::Write(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Status::Error(fmt::format("could not write: {}", std::strerror(errno)));
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return Status::Ok();
}

Status FileOps::Close(int fd) {
  if (::close(fd) != 0) return Status::Error(fmt::format("could not close: {}", std::strerror(errno)));
  return Status::Ok();
}

Result<std::unique_ptr<Archive>> Archive::Open(std::string bytes) {
  std::vector<std::string> pieces;
  pieces.push_back(std::move(bytes));
  return Open(std::move(pieces));
}

Result<std::unique_ptr<Archive>> Archive::Open(std::vector<std::string> pieces) {
  // The archive reads the pieces in place: they live on the heap, never moved.
  auto held = std::make_unique<std::vector<std::string>>(std::move(pieces));
  std::vector<zip_buffer_fragment_t> fragments;
  for (std::string& p : *held) {
    if (!p.empty()) fragments.push_back({reinterpret_cast<zip_uint8_t*>(p.data()), p.size()});
  }
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_fragment_create(fragments.data(), fragments.size(), 0, &err);
  zip_t* z = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
  if (!z) {
    std::string msg = zip_error_strerror(&err);
    if (src) zip_source_free(src);
    zip_error_fini(&err);
    return Status::Error(msg);
  }
  zip_error_fini(&err);
  return std::unique_ptr<Archive>(new Archive(std::move(held), z));
}

Result<std::unique_ptr<Archive>> Archive::OpenFd(int fd) {
  int err = 0;
  zip_t* z = zip_fdopen(fd, ZIP_RDONLY, &err);
  if (!z) {
    ::close(fd);
    zip_error_t e;
    zip_error_init_with_code(&e, err);
    std::string msg = zip_error_strerror(&e);
    zip_error_fini(&e);
    return Status::Error(msg);
  }
  return std::unique_ptr<Archive>(new Archive(nullptr, z));
}

std::size_t Archive::FileCount() const {
  zip_int64_t n = zip_get_num_entries(zip_, 0);
  std::size_t files = 0;
  for (zip_int64_t i = 0; i < n; ++i) {
    if (entryInfo(zip_, static_cast<zip_uint64_t>(i)).regular) ++files;
  }
  return files;
}

Archive::~Archive() {
  if (zip_) zip_discard(zip_);
}

bool minimalSkipFile(const std::string& target) {
  static const std::vector<regex::Regex> patterns = [] {
    std::vector<regex::Regex> out;
    for (const char* p : MINIMAL_SKIP_PATTERNS) {
      Result<regex::Regex> r = regex::Regex::Compile(p);
      if (r.ok()) out.push_back(r.value());
    }
    return out;
  }();
  for (const regex::Regex& r : patterns) {
    if (r.MatchString(target)) return true;
  }
  return false;
}

Result<fs::path> EntryPath(const std::string& name) {
  auto refuse = [&] {
    return Status::Error(fmt::format("refusing archive entry '{}': outside the installation directory", name));
  };
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) return refuse();
  fs::path rel;
  std::size_t pos = 0;
  while (pos <= name.size()) {
    std::size_t end = name.find('/', pos);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(pos, end - pos);
    if (part == "..") return refuse();
    if (!part.empty() && part != ".") rel /= part;
    pos = end + 1;
  }
  if (rel.empty()) return refuse();
  return rel;
}

Status Install(const std::string& path, const Archive& archive, const Options& options, Verifier& verifier,
               Sink& sink, FileOps& ops) {
  std::error_code ec;
  fs::path root = fs::absolute(path, ec);
  if (ec) return Status::Error(fmt::format("could not resolve {}: {}", path, ec.message()));
  Installer installer(root.lexically_normal(), archive.handle(), options, verifier, sink, ops);
  return installer.Run();
}

Status Install(const std::string& path, const Archive& archive, const Options& options, Verifier& verifier,
               Sink& sink) {
  FileOps ops;
  return Install(path, archive, options, verifier, sink, ops);
}

}  // namespace zorva::util::install
