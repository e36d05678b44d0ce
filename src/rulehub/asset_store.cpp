/*
 * Supplies signature assets either from a ZIP archive appended to the program's own file or from a
 * folder on disk. ChooseAssetStore tries findZip on the program path first and falls back to an
 * FSAssetStore rooted at the working directory. Both stores list the regular files of one folder
 * and open a file as an AssetReader, and ReadAll drains any reader into one string under a size
 * cap. ZipArchive owns the libzip handle and, for archives opened from memory, the bytes the
 * handle reads.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <zip.h>

#include "common/mapped.h"
#include "common/unique_fd.h"
#include "rulehub/rulehub.h"

namespace zorva::rulehub {

// The destructor body discards the archive before the members are destroyed, so `buffer` still
// backs the source while libzip closes it.
struct ZipArchive {
  zip_t* zip = nullptr;
  std::string buffer;  // backing bytes for archives opened from memory
  ~ZipArchive() {
    // The archives are opened with ZIP_RDONLY, and zip_discard closes them without writing
    // anything.
    if (zip) zip_discard(zip);  // read-only: nothing to write back
  }
};

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileCloser>;

struct ZipSourceFree {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};
using ZipSourcePtr = std::unique_ptr<zip_source_t, ZipSourceFree>;

// Read returns 0 at end of file. A short read that got some bytes returns its count, and a stream
// error only surfaces once a call gets nothing.
class FileReader : public AssetReader {
 public:
  FileReader(FilePtr f, std::string path) : f_(std::move(f)), path_(std::move(path)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t got = std::fread(buf, 1, n, f_.get());
    if (got == 0 && std::ferror(f_.get())) return Status::Error(fmt::format("read {}: {}", path_, std::strerror(errno)));
    return got;
  }
  // Only a regular file gives a hint; for anything else ReadAll falls back to growing from its
  // first chunk.
  std::optional<uint64_t> SizeHint() const override {
    struct stat st {};
    if (fstat(fileno(f_.get()), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
  }
  // The mapping is kept in `map_` so the returned view lives as long as the reader. A file that
  // cannot be mapped or is larger than `maxSize` gives none and nothing is kept.
  std::optional<std::string_view> Map(uint64_t maxSize) override {
    auto map = std::make_unique<files::MappedFile>(fileno(f_.get()));
    if (!map->ok() || map->view().size() > maxSize) return std::nullopt;
    map_ = std::move(map);
    return map_->view();
  }

 private:
  FilePtr f_;
  std::string path_;
  std::unique_ptr<files::MappedFile> map_;
};

class ZipEntryReader : public AssetReader {
 public:
  ZipEntryReader(ZipFilePtr f, std::string path) : f_(std::move(f)), path_(std::move(path)) {}
  // zip_fread returns a negative count on failure and 0 at the end of the entry.
  Result<size_t> Read(char* buf, size_t n) override {
    zip_int64_t got = zip_fread(f_.get(), buf, n);
    if (got < 0) return Status::Error(fmt::format("read {}: {}", path_, zip_strerror_file(f_.get())));
    return static_cast<size_t>(got);
  }

 private:
  static const char* zip_strerror_file(zip_file_t* f) { return zip_error_strerror(zip_file_get_error(f)); }
  ZipFilePtr f_;
  std::string path_;
};

}  // namespace

// The text is read straight into its final buffer: with the size known one
// allocation serves (growing a large file's text by appending copies it
// several times and touches about twice its size in fresh pages).
Result<std::string> ReadAll(AssetReader& r, uint64_t maxSize) {
  constexpr size_t kFirstChunk = 65536;
  // The hint is capped at `maxSize`, so a large reported size allocates at most `maxSize + 1`
  // bytes.
  const uint64_t hint = std::min<uint64_t>(r.SizeHint().value_or(0), maxSize);
  // One byte beyond the expected size shows the end without growing.
  std::string out(hint > 0 ? static_cast<size_t>(hint) + 1 : kFirstChunk, '\0');
  size_t len = 0;
  for (;;) {
    // The buffer doubles once full: without a hint it goes 65536, 131072 and so on.
    if (len == out.size()) out.resize(out.size() * 2);
    auto n = r.Read(out.data() + len, out.size() - len);
    if (!n.ok()) return n.status();
    if (n.value() == 0) break;
    len += n.value();
    // The spare byte lets a file of exactly `maxSize` pass. With maxSize 10 and hint 10 the buffer
    // is 11 bytes, the read takes 10, and the next read returns 0. An eleventh byte makes len 11
    // and fails.
    if (len > maxSize) return Status::Error(fmt::format("file larger than {} bytes", maxSize));
  }
  out.resize(len);
  return out;
}

// --- FSAssetStore ----------------------------------------------------------

Result<std::vector<std::string>> FSAssetStore::EnumerateFiles(const std::string& dir) {
  // A missing folder is an empty list, not an error. Names come back joined with `dir` (relative
  // to the store root), in readdir order. Links are left out, since they are neither DT_REG nor
  // regular under lstat.
  std::string full = JoinPath(Path, dir);
  DirPtr d(opendir(full.c_str()));
  if (!d) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return Status::Error(fmt::format("open {}: {}", full, std::strerror(errno)));
  }
  std::vector<std::string> out;
  for (;;) {
    // readdir returns null both at the end and on failure, so errno is cleared to tell them apart.
    errno = 0;
    dirent* e = readdir(d.get());
    if (!e) {
      if (errno != 0) return Status::Error(fmt::format("readdirent {}: {}", full, std::strerror(errno)));
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool regular = e->d_type == DT_REG;
    if (e->d_type == DT_UNKNOWN) {
      // Some file systems do not fill d_type; ask without following links.
      struct stat st;
      regular = lstat(JoinPath(full, name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }
    if (regular) out.push_back(JoinPath(dir, name));
  }
  return out;
}

Result<AssetReaderPtr> FSAssetStore::Open(const std::string& path) {
  std::string full = JoinPath(Path, path);
  // Only regular files are signature files. O_NONBLOCK keeps the open of a
  // FIFO from waiting for a writer; it does not change reads of a regular file.
  UniqueFd fd(::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return Status::Error(fmt::format("open {}: {}", full, std::strerror(errno)));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Status::Error(fmt::format("open {}: not a regular file", full));
  }
  // If fdopen fails, the descriptor is still owned by `fd` and closed on return.
  FilePtr f(::fdopen(fd.get(), "rb"));
  if (!f) return Status::Error(fmt::format("open {}: {}", full, std::strerror(errno)));
  (void)fd.Release();  // now owned by the stream
  return AssetReaderPtr(std::make_unique<FileReader>(std::move(f), full));
}

// --- ZipAssetStore ---------------------------------------------------------

ZipAssetStore::ZipAssetStore(std::unique_ptr<ZipArchive> archive) : Reader(std::move(archive)) {}
ZipAssetStore::~ZipAssetStore() = default;

Result<std::vector<std::string>> ZipAssetStore::EnumerateFiles(const std::string& dir) {
  // Names are entries directly inside `dir`, as full archive paths. For dir "sigs" the prefix is
  // "sigs/": "sigs/a.yar" is kept, "sigs/sub/b.yar" is dropped as deeper, and "sigs/" itself is
  // dropped by the size check.
  std::string clean = CleanPath(dir);
  // The root holds the entries without any separator.
  std::string prefix = clean == "." ? "" : clean + "/";
  std::vector<std::string> out;
  zip_int64_t n = zip_get_num_entries(Reader->zip, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    // Raw names, with no encoding conversion, match the ZIP_FL_ENC_RAW lookup in Open.
    const char* raw = zip_get_name(Reader->zip, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!raw) continue;
    std::string_view name = raw;
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.find('/', prefix.size()) != std::string_view::npos) continue;
    out.emplace_back(name);
  }
  return out;
}

Result<AssetReaderPtr> ZipAssetStore::Open(const std::string& path) {
  std::string clean = CleanPath(path);
  // The lookup is an exact match on the cleaned path; absence is reported as file not found.
  zip_int64_t idx = zip_name_locate(Reader->zip, clean.c_str(), ZIP_FL_ENC_RAW);
  if (idx < 0) return Status::Error(fmt::format("zip.Open: {}: file not found", clean));
  zip_file_t* f = zip_fopen_index(Reader->zip, static_cast<zip_uint64_t>(idx), 0);
  if (!f) return Status::Error(fmt::format("zip.Open: {}: {}", clean, zip_strerror(Reader->zip)));
  return AssetReaderPtr(std::make_unique<ZipEntryReader>(ZipFilePtr(f), clean));
}

Result<std::unique_ptr<ZipAssetStore>> ZipAssetStore::FromBuffer(std::string bytes) {
  auto archive = std::make_unique<ZipArchive>();
  // The bytes move into the archive before the source is created, so the source points at memory
  // the archive keeps.
  archive->buffer = std::move(bytes);
  zip_error_t err;
  zip_error_init(&err);
  // With freep 0 the source never frees the buffer; ZipArchive does.
  ZipSourcePtr src(zip_source_buffer_create(archive->buffer.data(), archive->buffer.size(), 0, &err));
  if (!src) {
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return Status::Error(text);
  }
  archive->zip = zip_open_from_source(src.get(), ZIP_RDONLY, &err);
  if (!archive->zip) {
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return Status::Error(text);
  }
  // When opening fails the source is still ours, and `src` frees it on return.
  src.release();  // the archive owns the source now
  zip_error_fini(&err);
  return std::make_unique<ZipAssetStore>(std::move(archive));
}

// The archive is expected to sit at the end of the file followed by its length as 4 little-endian
// bytes. For a 10004-byte file whose last 4 bytes say 4000, `end` is 10000 and the archive
// occupies bytes 6000 to 9999.
Result<std::unique_ptr<ZipAssetStore>> findZip(const std::string& programPath) {
  FilePtr f(std::fopen(programPath.c_str(), "rb"));
  if (!f) return Status::Error(fmt::format("open {}: {}", programPath, std::strerror(errno)));
  // The seek fails on a file shorter than 4 bytes.
  if (std::fseek(f.get(), -4, SEEK_END) != 0) return Status::Error("seek: file too short");
  long end = std::ftell(f.get());
  if (end < 0) return Status::Error("tell failed");
  unsigned char le[4];
  if (std::fread(le, 1, 4, f.get()) != 4) return Status::Error("could not read archive length");
  uint64_t length = uint64_t{le[0]} | uint64_t{le[1]} << 8 | uint64_t{le[2]} << 16 | uint64_t{le[3]} << 24;
  // A zero length or one longer than what precedes the trailer means no archive.
  if (length == 0 || length > static_cast<uint64_t>(end)) return Status::Error("no archive at the end of the file");
  zip_uint64_t start = static_cast<zip_uint64_t>(end) - length;

  zip_error_t err;
  zip_error_init(&err);
  // The source takes over the FILE* only once it exists; until then we own it.
  zip_source_t* src = zip_source_filep_create(f.get(), start, static_cast<zip_int64_t>(length), &err);
  if (!src) {
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return Status::Error(text);
  }
  // From here the source closes the FILE when it is freed.
  f.release();
  ZipSourcePtr srcGuard(src);
  auto archive = std::make_unique<ZipArchive>();
  archive->zip = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!archive->zip) {
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return Status::Error(text);  // srcGuard frees the source and closes the file
  }
  // The archive now owns the source.
  srcGuard.release();
  zip_error_fini(&err);
  return std::make_unique<ZipAssetStore>(std::move(archive));
}

std::unique_ptr<AssetStore> ChooseAssetStore(const std::string& programPath, const std::string& workingDir,
                                             StoreLog& log) {
  // Any failure, whatever its cause, falls back to the folder store, and its error text is not
  // logged.
  auto zip = findZip(programPath);
  if (zip.ok()) {
    log.Info("Reading assets from embedded ZIP file");
    return std::move(zip).value();
  }
  log.Infof("Reading assets from working directory {}", workingDir);
  return std::make_unique<FSAssetStore>(workingDir);
}

}  // namespace zorva::rulehub
