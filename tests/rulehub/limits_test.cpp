// Ceilings on what hostile signature and configuration files may cost:
// decompression bombs in encrypted signature files (both schemes, every
// extension) end with the reader's error while the peak memory of the
// process stays bounded; FIFOs and devices are refused at once; the
// directory excludes bound their line length and compiled size.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "../cipher/test_util.h"
#include "cipher/cipher.h"
#include "cipher/keys.h"
#include "common/limits.h"
#include "rulehub/decrypt.h"
#include "test_store.h"

// In a sanitizer build, freed blocks wait in a quarantine (256 MB by
// default) before their memory is reused, which would count against the
// peak memory measured here.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

// ThreadSanitizer's shadow memory multiplies every process's resident size;
// the memory budgets below cannot be checked in that build.
#ifdef __SANITIZE_THREAD__
#define SKIP_MEMORY_BUDGET_UNDER_TSAN() GTEST_SKIP() << "peak memory is not measurable under ThreadSanitizer"
#else
#define SKIP_MEMORY_BUDGET_UNDER_TSAN() (void)0
#endif

namespace zorva::rulehub {
namespace {

namespace fs = std::filesystem;
using testing::FreshDir;
using testing::RecordingLog;

void WriteFile(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A zlib stream of `mib` MiB of zero bytes, about 1 KB per MiB: one
// compressed MiB after a full flush does not refer back, so it can be
// repeated. The stream has no end; a reader that respects its ceiling never
// gets there.
std::string ZeroBomb(uint64_t mib) {
  z_stream zs{};
  deflateInit(&zs, Z_BEST_COMPRESSION);
  std::string zeros(1 << 20, '\0');
  auto segment = [&] {
    std::string out(1 << 16, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(zeros.data());
    zs.avail_in = static_cast<uInt>(zeros.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FULL_FLUSH);
    out.resize(out.size() - zs.avail_out);
    return out;
  };
  std::string out = segment();
  const std::string repeat = segment();
  deflateEnd(&zs);
  for (uint64_t i = 1; i < mib; ++i) out += repeat;
  return out;
}

std::string SignaturePublicPem() {
  auto priv = cipher::keys::SignaturePrivateKey();
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(priv.data(), static_cast<int>(priv.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PUBKEY(out.get(), key.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// A hybrid envelope (as the utility seals signature files) around `stream`.
std::string HybridAround(std::string stream) {
  stream.resize((stream.size() + 15) / 16 * 16, '\0');
  return cipher::Base64Encode(
      cipher::testing::SealRaw(SignaturePublicPem(), "0123456789abcdef", "fedcba9876543210", stream));
}

// A legacy ".yas" file whose zlib stream has two arbitrary header bytes.
std::string LegacyYasAround(std::string stream, const std::string& name) {
  stream[0] = '\x01';
  stream[1] = '\x02';
  return cipher::testing::WriteLegacy(stream, cipher::keys::LegacyPassPhrase(), cipher::keys::LegacySalt(), name);
}

struct ChildRun {
  bool exited = false;
  std::string text;    // what the child reported
  long peakRssMiB = 0;  // the child's peak resident memory
};

// Runs `fn` in a child process and measures its peak memory.
ChildRun InChild(const std::function<std::string()>& fn) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    std::string text = fn();
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = write(pipefd[1], text.data() + off, text.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(pipefd[1]);
  ChildRun run;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) run.text.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  run.exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.peakRssMiB = ru.ru_maxrss / 1024;
  return run;
}

// A bomb four times the ceiling; the reader may hold about the ceiling
// (plus a copy while its buffer grows, and a sanitizer's quarantine).
const uint64_t kCeilingMiB = limits::kMaxInflatedSize >> 20;
const uint64_t kBombMiB = 4 * kCeilingMiB;
const long kPeakBudgetMiB = static_cast<long>(3 * kCeilingMiB);

TEST(DecompressionBombs, EncryptedSignatureFilesEndWithAnErrorInBoundedMemory) {
  SKIP_MEMORY_BUDGET_UNDER_TSAN();
  const std::string tooLarge = fmt::format("zlib: inflated data larger than {} bytes", limits::kMaxInflatedSize);
  struct Case {
    const char* name;
    std::function<std::string()> file;
  } cases[] = {
      {"signature-base/yara/rules.yas", [] { return HybridAround(ZeroBomb(kBombMiB)); }},
      {"signatures/sigma/rules.yms", [] { return HybridAround(ZeroBomb(kBombMiB)); }},
      {"signature-base/yara/legacy.yas",
       [] { return LegacyYasAround(ZeroBomb(kBombMiB), "signature-base/yara/legacy.yas"); }},
  };
  for (const auto& c : cases) {
    ChildRun run = InChild([&] {
      auto r = getDecryptedReader(c.file(), c.name);
      return r.ok() ? std::string("decrypted") : r.error();
    });
    ASSERT_TRUE(run.exited) << c.name;
    EXPECT_TRUE(run.text.starts_with("could not decrypt reader: ")) << c.name << ": " << run.text;
    EXPECT_NE(run.text.find(tooLarge), std::string::npos) << c.name << ": " << run.text;
    EXPECT_LT(run.peakRssMiB, kPeakBudgetMiB) << c.name;
    RecordProperty(std::string("peak_rss_mib:") + c.name, static_cast<int>(run.peakRssMiB));
  }
}

TEST(DecompressionBombs, EncryptedIocFileIsSkippedWithItsError) {
  SKIP_MEMORY_BUDGET_UNDER_TSAN();
  fs::path wd = FreshDir("bomb-dat");
  ChildRun run = InChild([&] {
    WriteFile(wd / "signature-base/iocs/filename-iocs.dat", HybridAround(ZeroBomb(kBombMiB)));
    RecordingLog log;
    RuleHub hub(std::make_unique<FSAssetStore>(wd.string()), log);
    hub.SIG_DIRS = kSigDirs;
    hub.readIOCs(false);
    std::string errors;
    for (const auto& e : log.Of('E')) errors += e + "\n";
    return errors;
  });
  ASSERT_TRUE(run.exited);
  EXPECT_TRUE(run.text.starts_with(
      "could not encrypt file name IOCs 'signature-base/iocs/filename-iocs.dat': could not decrypt reader: zlib: "
      "inflated data larger than"))
      << run.text;
  EXPECT_LT(run.peakRssMiB, kPeakBudgetMiB);
  RecordProperty("peak_rss_mib", static_cast<int>(run.peakRssMiB));
}

TEST(StoreFiles, FifosAndDevicesAreRefusedAtOnce) {
  fs::path wd = FreshDir("store-fifo");
  fs::create_directories(wd / "config");
  ASSERT_EQ(mkfifo((wd / "config/sigma.yml").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", wd / "config/zero.yml");
  FSAssetStore store(wd.string());
  for (const char* name : {"./config/sigma.yml", "./config/zero.yml"}) {
    const auto start = std::chrono::steady_clock::now();
    auto r = store.Open(name);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << name;
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), fmt::format("open {}: not a regular file", JoinPath(wd.string(), name)));
  }
}

TEST(StoreFiles, ReadAllStopsAtItsCeiling) {
  testing::StringReader exact(std::string(1000, 'x'));
  EXPECT_EQ(ReadAll(exact, 1000).value().size(), 1000u);
  testing::StringReader longer(std::string(200000, 'x'));
  EXPECT_EQ(ReadAll(longer, 100000).error(), "file larger than 100000 bytes");
}

// The size a reader announces is a hint: a file that grew or shrank since
// (or a wrong hint) is still read whole, and the ceiling still holds.
TEST(StoreFiles, ReadAllTakesTheStreamWhateverSizeWasAnnounced) {
  class HintedReader : public testing::StringReader {
   public:
    HintedReader(std::string data, uint64_t hint) : StringReader(std::move(data)), hint_(hint) {}
    std::optional<uint64_t> SizeHint() const override { return hint_; }

   private:
    uint64_t hint_;
  };
  struct Case {
    size_t size;
    uint64_t hint;
  } cases[] = {{0, 0}, {0, 10}, {1000, 1000}, {1000, 10}, {10, 1000}, {300000, 70000}, {70000, 300000}};
  for (const Case& c : cases) {
    std::string data(c.size, 'x');
    for (size_t i = 0; i < data.size(); i += 7) data[i] = static_cast<char>('a' + i % 26);
    HintedReader r(data, c.hint);
    auto text = ReadAll(r, 1000000);
    ASSERT_TRUE(text.ok()) << c.size << " " << c.hint;
    EXPECT_EQ(text.value(), data) << c.size << " " << c.hint;
  }
  HintedReader exact(std::string(1000, 'x'), 1000);
  EXPECT_EQ(ReadAll(exact, 1000).value().size(), 1000u);
  HintedReader longer(std::string(200000, 'x'), 200000);
  EXPECT_EQ(ReadAll(longer, 100000).error(), "file larger than 100000 bytes");
  HintedReader understated(std::string(200000, 'x'), 10);
  EXPECT_EQ(ReadAll(understated, 100000).error(), "file larger than 100000 bytes");
}

TEST(DirectoryExcludes, FifoDeviceAndOversizeFilesAreRefused) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string error;  // beginning of the one Error event
  } cases[] = {
      {"fifo", [](const fs::path& p) { mkfifo(p.c_str(), 0600); }, "could not open directory excludes config: "},
      {"device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "could not open directory excludes config: "},
      {"oversize", [](const fs::path& p) { WriteFile(p, std::string(limits::kMaxConfigFileSize + 1, '\n')); },
       "could not read directory excludes config: "},
  };
  for (const auto& c : cases) {
    fs::path wd = FreshDir(std::string("excludes-") + c.what);
    fs::create_directories(wd / "config");
    c.make(wd / "config/directory-excludes.cfg");
    RecordingLog log;
    RuleHub hub(std::make_unique<FSAssetStore>(wd.string()), log);
    const auto start = std::chrono::steady_clock::now();
    hub.initCustomExclusions(wd.string());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.what;
    ASSERT_EQ(log.Of('E').size(), 1u) << c.what << "\n" << log.Dump();
    EXPECT_TRUE(log.Of('E')[0].starts_with(c.error)) << log.Dump();
    EXPECT_FALSE(hub.CustomExclusionRegex) << c.what;
  }
}

TEST(DirectoryExcludes, LongLinesAndHugePatternsAreReportedInBoundedMemory) {
  SKIP_MEMORY_BUDGET_UNDER_TSAN();
  const std::string path = "config/directory-excludes.cfg";
  struct Case {
    const char* what;
    std::function<std::string()> text;
    std::string error;
  } cases[] = {
      // One line of 8 MB (as a pasted binary would give).
      {"long line", [] { return "/proc/\n" + std::string(8 << 20, 'a') + "\n"; },
       fmt::format("could not compile directory excludes config '{}', no custom exclusions apply: line 2 is longer "
                   "than {} bytes",
                   path, limits::kMaxExcludeLine)},
      // Short lines whose counted repetitions compile to a program over the
      // budget.
      {"huge pattern",
       [] {
         std::string line;
         while (line.size() + 16 <= limits::kMaxExcludeLine) line += "[a-z]{1000}";
         std::string text;
         for (int i = 0; i < 10; ++i) text += fmt::format("/{}/{}\n", i, line);
         return text;
       },
       fmt::format("could not compile directory excludes config '{}', no custom exclusions apply: ", path)},
  };
  for (const auto& c : cases) {
    ChildRun run = InChild([&] {
      RecordingLog log;
      RuleHub hub(std::make_unique<FSAssetStore>("/nonexistent"), log);
      hub.compileCustomExclusions(c.text(), path);
      std::string out = hub.CustomExclusionRegex ? "compiled\n" : "";
      for (const auto& e : log.Of('E')) out += e + "\n";
      return out;
    });
    ASSERT_TRUE(run.exited) << c.what;
    EXPECT_TRUE(run.text.starts_with(c.error)) << c.what << ": " << run.text;
    EXPECT_LT(run.peakRssMiB, 256) << c.what;
    RecordProperty(std::string("peak_rss_mib:") + c.what, static_cast<int>(run.peakRssMiB));
  }
}

}  // namespace
}  // namespace zorva::rulehub
