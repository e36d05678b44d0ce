// Checks the envelope format against the openssl command line (interop.sh):
// files sealed here open there, and files sealed there open here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "cipher/cipher.h"
#include "cipher/encrypt_file.h"
#include "cipher/keys.h"
#include "test_util.h"

namespace zorva::cipher {
namespace {

namespace fs = std::filesystem;
using testing::ReadPath;
using testing::WritePath;

// Writes the log key pair as PEM files in a per-process directory so that interop.sh can read them
// by path.
class InteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zorva_interop_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    WritePath(Path("log_private.pem"), keys::LogPrivateKey());
    WritePath(Path("log_public.pem"), keys::LogPublicKey());
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // Runs interop.sh through the shell with each path wrapped in single quotes, and returns
  // std::system's raw status. The tests require 0.
  static int Script(const std::string& mode, const std::string& in, const std::string& key, const std::string& out) {
    const std::string cmd = "bash '" + std::string(ZORVA_TEST_DATA_DIR) + "/interop.sh' " + mode + " '" + in +
                            "' '" + key + "' '" + out + "'";
    return std::system(cmd.c_str());
  }

  fs::path dir_;
};

// Three plaintexts are returned: empty, one short line, and 300000 bytes. The large one is 200000
// varying bytes (the top 8 bits of the index times a constant, wrapped to 32 bits) followed by
// 100000 'z' bytes.
std::string Plaintexts(int which) {
  switch (which) {
    case 0: return "";
    case 1: return "one short line\n";
    default: {
      std::string s;
      for (int i = 0; i < 200000; ++i) s += static_cast<char>((i * 2654435761u) >> 24);
      return s + std::string(100000, 'z');
    }
  }
}

// Seals each plaintext with EncryptFile, then has the script open it with the private PEM and
// compares the bytes it wrote.
TEST_F(InteropTest, OpenSslOpensSealedFiles) {
  for (int which = 0; which < 3; ++which) {
    const std::string plain = Plaintexts(which);
    WritePath(Path("plain.raw"), plain);
    ASSERT_TRUE(EncryptFile(std::string(keys::LogPublicKey()), Path("plain.raw"), Path("sealed")).ok());
    ASSERT_EQ(Script("open", Path("sealed"), Path("log_private.pem"), Path("opened")), 0) << which;
    EXPECT_EQ(ReadPath(Path("opened")), plain) << which;
  }
}

// The reverse direction: the script seals with the public PEM, and CipherAsym built from the
// private key must decrypt the result back to the plaintext.
TEST_F(InteropTest, OpenSslSealedFilesOpenHere) {
  Result<CipherAsym> c = NewCipherAsym(keys::LogPrivateKey());
  ASSERT_TRUE(c.ok());
  for (int which = 0; which < 3; ++which) {
    const std::string plain = Plaintexts(which);
    WritePath(Path("plain"), plain);
    ASSERT_EQ(Script("seal", Path("plain"), Path("log_public.pem"), Path("sealed")), 0) << which;
    Result<std::string> r = c.value().Decrypt(ReadPath(Path("sealed")));
    ASSERT_TRUE(r.ok()) << which << ": " << r.error();
    EXPECT_EQ(r.value(), plain) << which;
  }
}

}  // namespace
}  // namespace zorva::cipher
