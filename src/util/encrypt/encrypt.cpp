/*
 * Reads one input file whole, seals it with a cipher built from the built-in signature key text,
 * and writes the sealed text under a renamed, unused path. `readInput` refuses oversized files
 * twice: once from `fstat` before reading, and again through the read's own bound. `seal` logs
 * cipher details only at SuperDebug and returns generic errors. `outputDir` and `SealedName` fix
 * the folder and file name. `freeName` and a no-replace write then run in a loop, so a name taken
 * by another writer in between leads to a fresh search rather than an overwrite.
 */
#include "util/encrypt/encrypt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cipher/cipher.h"
#include "cipher/keys.h"
#include "common/readfile.h"
#include "common/safefile.h"
#include "common/unique_fd.h"
#include "common/text.h"

namespace zorva::util::encrypt {

namespace {

using safefile::ErrnoText;

// How many times a name that became taken between the search and the write
// starts the search again.
constexpr int kPublishAttempts = 100;

// `suffix` is matched against the lower-cased name, `cut` characters are removed from the
// unchanged name, `replacement` is appended, and `rule` is a format text whose single `{}`
// receives the new name.
struct Renaming {
  std::string_view suffix;
  size_t cut;
  std::string_view replacement;
  std::string_view rule;
};

// The first matching entry wins; ".yar" does not match "x.yara", so order between them does not
// matter. Example: "Rules.YARA" lowers to "rules.yara", matches ".yara", cut 5 gives "Rules" plus
// ".yas" = "Rules.yas".
constexpr Renaming kRenamings[] = {
    {".yar", 4, ".yas", "file is a .yar/.yac, rename to '{}'"},
    {".yac", 4, ".yas", "file is a .yar/.yac, rename to '{}'"},
    {".yara", 5, ".yas", "file is a .yara, rename to '{}'"},
    {".yml", 4, ".yms", "file is a .yml, rename to '{}'"},
    {".yaml", 5, ".yms", "file is a .yaml, rename to '{}'"},
    {".txt", 4, ".dat", "file is a .txt, rename to '{}'"},
};

// Opens, checks the size of and reads the input.
Result<std::string> readInput(const std::string& path, Sink& sink) {
  sink.Debugf("opening file '{}' ...", path);
  const UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Status::Error(fmt::format("open {}: {}", path, ErrnoText(errno)));
  sink.Debug("getting file stats");
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return Status::Error(fmt::format("stat {}: {}", path, ErrnoText(errno)));
  sink.Debugf("file size: {} bytes", static_cast<int64_t>(st.st_size));
  // Refuses an oversized file from its stat size before any byte is read.
  if (Status s = CheckSize(st.st_size); !s.ok()) return s;
  std::string data;
  const files::ReadAllOutcome read = files::ReadAll(in.get(), data, kMaxFileSize);
  // A file that grew past the limit after `fstat` is caught by the read's own bound and refused
  // with the same size message.
  if (read.tooLarge) return CheckSize(static_cast<int64_t>(data.size()));
  if (!read.ok()) return Status::Error(fmt::format("read {}: {}", path, ErrnoText(read.err)));
  return data;
}

Result<std::string> seal(const std::string& plain, Sink& sink) {
  sink.Debug("initializing cipher");
  Result<cipher::CipherAsym> c = cipher::NewCipherAsym(cipher::keys::SignaturePrivateKey());
  if (!c.ok()) {
    // The cause is logged only at SuperDebug; the caller sees the generic text below.
    sink.SuperDebugf("could not initialize cipher asym: {}", c.error());
    return Status::Error("could not initialize cipher suite");
  }
  Result<std::string> sealed = c.value().Encrypt(plain);
  if (!sealed.ok()) {
    sink.SuperDebugf("could not encrypt plain text: {}", sealed.error());
    return Status::Error("could not encrypt plain text");
  }
  sink.Debug("successfully encrypted");
  return sealed;
}

// mkdir -p with 0755 for every missing level.
Status makeDirs(const std::string& dir) {
  // Creates each prefix ending before a '/', then the whole path. Example: "a/b/" tries "a",
  // "a/b", then "a/b/" (EEXIST). A leading '/' gives an empty prefix, which is skipped.
  std::string path;
  size_t pos = 0;
  while (pos <= dir.size()) {
    const size_t next = dir.find('/', pos);
    path = dir.substr(0, next == std::string::npos ? dir.size() : next);
    pos = next == std::string::npos ? dir.size() + 1 : next + 1;
    if (path.empty()) continue;
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
      return Status::Error(fmt::format("mkdir {}: {}", path, ErrnoText(errno)));
    }
  }
  // EEXIST is accepted above even when the existing entry is a plain file, so this check is what
  // refuses a non-directory.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Status::Error(fmt::format("mkdir {}: not a directory", dir));
  }
  return Status::Ok();
}

Result<std::string> outputDir(const std::string& inputDir, const std::string& destdir, Sink& sink) {
  if (destdir.empty()) return inputDir;
  sink.Debugf("check if directory '{}' exists", destdir);
  struct stat st {};
  // Only a missing folder is created; any other stat failure leaves `destdir` as given, and errors
  // surface at the write.
  if (::stat(destdir.c_str(), &st) != 0 && errno == ENOENT) {
    sink.Debug("directory does not exist, creating it...");
    if (Status s = makeDirs(destdir); !s.ok()) return s;
  }
  sink.SuperDebugf("replacing dir '{}' with '{}'", inputDir, destdir);
  return destdir;
}

std::string join(const std::string& dir, const std::string& name) {
  // An empty or current-folder `dir` yields the bare name, so no "./" is added.
  if (dir.empty() || dir == "." || dir == "./") return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The first candidate "<name>", "2_<name>", ... that no entry uses yet.
std::string freeName(const std::string& dir, const std::string& name, Sink& sink) {
  // The counter prefixes the file name, not the folder. Example: with "x.yas" taken, the
  // candidates are "2_x.yas", then "3_x.yas".
  std::string candidate = join(dir, name);
  for (int counter = 2;; counter++) {
    sink.Debugf("check if file '{}' exists", candidate);
    struct stat st {};
    // `lstat` counts a dangling symbolic link as taken. Any lstat failure, not only ENOENT, ends
    // the search with that candidate.
    if (::lstat(candidate.c_str(), &st) != 0) return candidate;
    candidate = join(dir, fmt::format("{}_{}", counter, name));
  }
}

}  // namespace

std::string SealedName(const std::string& name, std::string* rule) {
  const std::string lower = text::ToLower(name);
  for (const Renaming& r : kRenamings) {
    if (!text::HasSuffix(lower, r.suffix)) continue;
    // The cut is applied to the original name, so the case of the kept part is preserved.
    std::string out = name.substr(0, name.size() - r.cut) + std::string(r.replacement);
    // The rule text is a runtime string_view, so it needs `fmt::runtime` rather than a
    // compile-time checked format.
    if (rule != nullptr) *rule = fmt::format(fmt::runtime(r.rule), out);
    return out;
  }
  std::string out = name + ".enc";
  if (rule != nullptr) *rule = fmt::format("unknown file type, rename to '{}'", out);
  return out;
}

Status CheckSize(int64_t size) {
  // A size equal to the limit is accepted; only larger sizes fail.
  if (size > kMaxFileSize) return Status::Error(fmt::format("file too big, max size is {} bytes", kMaxFileSize));
  return Status::Ok();
}

Result<std::string> EncryptFile(const std::string& path, const std::string& destdir, Sink& sink) {
  Result<std::string> plain = readInput(path, sink);
  if (!plain.ok()) return plain.status();
  Result<std::string> sealed = seal(plain.value(), sink);
  if (!sealed.ok()) return sealed.status();

  // `dir` keeps its trailing '/', and is empty for a bare name, which `join` then treats as the
  // current folder.
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  sink.SuperDebugf("dir '{}', name '{}' lower name '{}'", dir, name, text::ToLower(name));
  Result<std::string> outDir = outputDir(dir, destdir, sink);
  if (!outDir.ok()) return outDir.status();
  std::string rule;
  const std::string newName = SealedName(name, &rule);
  sink.Debug(rule);

  // A no-replace write reports `exists` when the name was taken after `freeName` checked it; only
  // that case retries. Any other failure ends the call at once.
  for (int attempt = 0; attempt < kPublishAttempts; attempt++) {
    const std::string target = freeName(outDir.value(), newName, sink);
    sink.Debugf("create file '{}'", target);
    sink.Debug("write to this file");
    const safefile::WriteOutcome w =
        safefile::WriteFile(target, sealed.value(), 0644, safefile::Publish::NoReplace);
    if (!w.status.ok()) return w.status;
    if (w.exists) continue;  // taken since the search: search again
    sink.Infof("'{}' ---> '{}'", path, target);
    return target;
  }
  return Status::Error(fmt::format("could not find a free name for '{}'", newName));
}

}  // namespace zorva::util::encrypt
