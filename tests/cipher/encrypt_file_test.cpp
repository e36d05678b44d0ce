/*
 * Checks EncryptFile, which seals a source file to a public key and writes the result to a target
 * path. Each test works in a per-process temporary directory made in SetUp and removed in
 * TearDown. Open decrypts a result with the matching log private key so it can be compared with
 * the source. The cases cover the round trip, the 0600 file mode, output without line breaks,
 * overwriting a larger existing target, and errors that name the offending path.
 */
#include "cipher/encrypt_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "cipher/cipher.h"
#include "cipher/keys.h"
#include "test_util.h"

namespace zorva::cipher {
namespace {

namespace fs = std::filesystem;
using testing::ReadPath;
using testing::WritePath;

class EncryptFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the directory name keeps test processes that run at the same time from
    // sharing files.
    dir_ = fs::temp_directory_path() / ("zorva_encrypt_file_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const char* name) const { return (dir_ / name).string(); }

  static std::string Open(const std::string& path) {
    Result<CipherAsym> c = NewCipherAsym(keys::LogPrivateKey());
    EXPECT_TRUE(c.ok());
    Result<std::string> r = c.value().Decrypt(ReadPath(path));
    EXPECT_TRUE(r.ok()) << r.error();
    // Returning a marker string lets the caller's EXPECT_EQ fail with a readable value instead of
    // reading value() from an error.
    return r.ok() ? r.value() : "<failed>";
  }

  fs::path dir_;
};

TEST_F(EncryptFileTest, RoundTripWithOwnerOnlyPermissions) {
  std::string log;
  for (int i = 0; i < 500; ++i) log += "2026-12-15T02:00:00Z host/10.0.0.1 ZORVA: Info: MODULE: Init MESSAGE: line\n";
  WritePath(Path("scan.log.raw"), log);
  ASSERT_TRUE(EncryptFile(std::string(keys::LogPublicKey()), Path("scan.log.raw"), Path("scan.log")).ok());
  const std::string sealed = ReadPath(Path("scan.log"));
  // The sealed output contains no CR or LF bytes, so it is a single line of text.
  EXPECT_EQ(sealed.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(Open(Path("scan.log")), log);
  struct stat st {};
  ASSERT_EQ(::stat(Path("scan.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::exists(Path("scan.log.raw")));  // the caller removes the source
}

TEST_F(EncryptFileTest, EmptyFileAndExistingTarget) {
  WritePath(Path("empty.raw"), "");
  // The target starts with 5000 bytes, more than the sealed output. A final size of 384 shows that
  // the old content is replaced, not partly overwritten.
  WritePath(Path("empty"), std::string(5000, 'o'));
  ASSERT_TRUE(EncryptFile(std::string(keys::LogPublicKey()), Path("empty.raw"), Path("empty")).ok());
  EXPECT_EQ(ReadPath(Path("empty")).size(), 384u);
  EXPECT_EQ(Open(Path("empty")), "");
}

TEST_F(EncryptFileTest, Errors) {
  WritePath(Path("in.raw"), "data");
  const std::string pub(keys::LogPublicKey());
  Status missing = EncryptFile(pub, Path("nope.raw"), Path("out"));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.message().find("nope.raw"), std::string::npos);

  Status badKey = EncryptFile("not a key", Path("in.raw"), Path("out"));
  ASSERT_FALSE(badKey.ok());
  EXPECT_EQ(badKey.message(), "could not decode pem");
  // A key that fails to decode stops the call before any target file is created.
  EXPECT_FALSE(fs::exists(Path("out")));

  Status badTarget = EncryptFile(pub, Path("in.raw"), Path("no/such/dir/out"));
  ASSERT_FALSE(badTarget.ok());
  // A missing target directory is reported with the target path in the message.
  EXPECT_NE(badTarget.message().find("no/such/dir/out"), std::string::npos);
}

}  // namespace
}  // namespace zorva::cipher
