#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "common/safefile.h"
#include "common/unique_fd.h"
#include "common/walk.h"
#include "util/cmd/cmd.h"
#include "util/install/signature.h"

namespace zorva::util::cmd {

namespace {

using safefile::ErrnoText;

constexpr int kOk = 0;
constexpr int kFailure = 1;
constexpr int kInvalidSignature = 2;

// What the walk step decided: go on, end the command with a status, or end
// the walk with an error.
struct Step {
  std::optional<int> exitStatus;
  std::string walkError;
  bool stop() const { return exitStatus.has_value() || !walkError.empty(); }
};

// Walks the tree below `root` (included) in lexical order without following
// links; a directory is handed to `fn` after its listing was read, with the
// error when it cannot be read. `fn` gets each entry's status (zeroed with
// an error) and the error met at it ("" for none).
template <class Fn>
Step walkRoot(const std::string& root, Fn fn) {
  Step end;
  files::WalkListed(
      root,
      [&](const std::string& path, const struct stat& st, const Status& err) {
        end = fn(path, st, err.message());
        return end.stop() ? files::WalkResult::Stop : files::WalkResult::Continue;
      },
      ErrnoText);
  return end;
}

// Opens `path` for reading without blocking (a FIFO without a writer
// would wait for ever); only a regular file counts as opened, anything
// else gives -1 with the reason in `error`.
int openRegular(const std::string& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = fmt::format("open {}: {}", path, ErrnoText(errno));
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    error = fmt::format("{}: not a regular file", path);
    return -1;
  }
  return fd;
}

int verifyFile(const std::string& file, Sink& console) {
  console.Debugf("trying to open file '{}'", file);
  std::string error;
  const UniqueFd f(openRegular(file, error));
  if (!f) {
    console.Debugf("error: {}", error);
    console.Error("[!] file does not exist or can not be opened");
    return kFailure;
  }
  if (!install::IsExecutable(f.get())) {
    console.Warning("> file is not an executable, skip verification");
    return kOk;
  }
  const std::string sig = file + ".sig";
  console.Debugf("trying to open signature file '{}'", sig);
  const UniqueFd s(openRegular(sig, error));
  if (!s) {
    console.Debugf("error: {}", error);
    console.Warning("[!] no *.sig file found");
    return kInvalidSignature;
  }
  if (!install::ValidSignature(file, sig)) {
    console.Warning("[!] signature invalid, possibly modified executable");
    return kInvalidSignature;
  }
  console.Infof("> signature verified");
  return kOk;
}

// One entry of the directory walk; counts the verified executables.
Step verifyEntry(const std::string& path, const struct stat& st, const std::string& error, int& counter,
                Sink& console) {
  if (!error.empty()) {
    console.Debugf("error: {}", error);
    return {std::nullopt, error};
  }
  console.Debugf("checking: {}", path);
  if (S_ISDIR(st.st_mode)) {
    console.Debug("skip because it's a directory");
    return {};
  }
  // FIFOs, sockets and devices are no executables; opening or reading one
  // could block the walk.
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    console.Debug("skip because it's not a regular file");
    return {};
  }
  const UniqueFd f(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!f) {
    console.Debugf("error: open {}: {}", path, ErrnoText(errno));
    console.Errorf("[!] file '{}' could not be opened", path);
    return {kFailure, ""};
  }
  struct stat target {};
  if (::fstat(f.get(), &target) != 0 || !S_ISREG(target.st_mode)) {
    console.Debug("skip because it's not a regular file");
    return {};
  }
  if (!install::IsExecutable(f.get())) {
    console.Debug("skip because it's not an executable");
    return {};
  }
  const std::string sig = path + ".sig";
  std::string sigError;
  const UniqueFd s(openRegular(sig, sigError));
  if (!s) {
    console.Debugf("error: {}", sigError);
    console.Errorf("[!] no *.sig file found for '{}'", path);
    return {kInvalidSignature, ""};
  }
  if (!install::ValidSignature(path, sig)) {
    console.Warningf("[!] signature invalid for '{}', possibly modified executable", path);
    return {kInvalidSignature, ""};
  }
  counter++;
  return {};
}

int verifyDir(const std::string& dir, Sink& console) {
  int counter = 0;
  const Step end = walkRoot(dir, [&](const std::string& path, const struct stat& st, const std::string& e) {
    return verifyEntry(path, st, e, counter, console);
  });
  if (end.exitStatus) return *end.exitStatus;
  if (!end.walkError.empty()) {
    console.Debugf("error: {}", end.walkError);
    console.Error("[!] directory does not exist or could not be walked");
    return kFailure;
  }
  if (counter == 0) {
    console.Infof("> no files found that are executable and need a signature");
    return kOk;
  }
  console.Infof("> {} signature(s) verified", counter);
  return kOk;
}

}  // namespace

int execVerify(const VerifyOptions& opts, Sink& console) {
  if (opts.file.empty() && opts.dir.empty()) {
    console.Warning("[!] '--file <file>' or '--dir <directory>' is required");
    return kFailure;
  }
  if (!opts.file.empty() && !opts.dir.empty()) {
    console.Warning("[!] you are not allowed to use '--file <file>' and '--dir <directory>' at the same time");
    return kFailure;
  }
  if (!opts.file.empty()) return verifyFile(opts.file, console);
  return verifyDir(opts.dir, console);
}

}  // namespace zorva::util::cmd
