/*
 * Tests the install signature helpers: IsExecutable on an open descriptor, Verify on an in-memory
 * key, data and signature, and ValidSignature on file paths. Signatures come from the shared Sign
 * helper with the test private key, whose public half is read from keys/. Each test that needs
 * files writes them into its own TempDir.
 */
#include "util/install/signature.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_util.h"

namespace zorva::util::install {
namespace {

using testing::ReadFile;
using testing::Sign;
using testing::TempDir;
using testing::TestData;
using testing::WriteFile;

const std::string kSigningKey = TestData("signing_private.pem");

TEST(IsExecutable, ExecuteBitsOrMZ) {
  TempDir t;
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    bool want;
  };
  // Any one execute bit among owner, group or other is enough. Without one, only content beginning
  // with "MZ" counts, so a lone "M", an empty file or "MZ" at offset 1 is not executable.
  const Case cases[] = {
      {"script755", "#!/bin/sh\necho hi\n", 0755, true}, {"script644", "#!/bin/sh\necho hi\n", 0644, false},
      {"owner", "x", 0744, true},                       {"group", "x", 0654, true},
      {"other", "x", 0645, true},                        {"mz", "MZ\x90\x00", 0644, true},
      {"m", "M", 0644, false},                           {"empty", "", 0644, false},
      {"mzlate", " MZ", 0600, false},
  };
  for (const Case& c : cases) {
    WriteFile(t / c.name, c.content, c.mode);
    const int fd = ::open((t / c.name).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char skip = 0;
    (void)!::read(fd, &skip, 1);  // the position is reset either way
    EXPECT_EQ(IsExecutable(fd), c.want) << c.name;
    // An offset of 0 after the call shows that IsExecutable rewinds the descriptor, even though
    // one byte was read before it.
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0) << c.name;
    ::close(fd);
  }
}

TEST(Verify, GoodBadAndForeignSignatures) {
  const std::string pub = ReadFile(testing::KeyFile("signing_public.pem"));
  const std::string data = "#!/bin/sh\necho signed\n";
  const std::string sig = Sign(kSigningKey, data);
  // A PKCS#1 v1.5 signature is as long as the RSA modulus, so 256 bytes means a 2048-bit key.
  ASSERT_EQ(sig.size(), 256u);
  EXPECT_TRUE(Verify(pub, data, sig).ok());
  EXPECT_FALSE(Verify(pub, data + " ", sig).ok());                  // tampered data
  EXPECT_FALSE(Verify(pub, data, sig.substr(0, 255)).ok());         // 255 bytes
  EXPECT_FALSE(Verify(pub, data, Sign(kSigningKey, "other")).ok());  // made for other data
  // Signed by another key.
  EXPECT_FALSE(Verify(pub, data, Sign(testing::KeyFile("log_private.pem"), data)).ok());

  // Malformed PEM and a PEM holding a non-RSA key fail with different messages.
  const Status noPem = Verify("no pem", data, sig);
  EXPECT_EQ(noPem.message(), "could not decode pem");
  const Status ec = Verify(ReadFile(TestData("ec_public.pem")), data, sig);
  EXPECT_EQ(ec.message(), "not rsa public key");
}

TEST(ValidSignature, ReadsBothFilesWithTheBuiltInKey) {
  TempDir t;
  const std::string data = "MZ pretend executable";
  WriteFile(t / "a.exe", data);
  WriteFile(t / "a.exe.sig", Sign(kSigningKey, data));
  EXPECT_TRUE(ValidSignature(t / "a.exe", t / "a.exe.sig"));
  EXPECT_FALSE(ValidSignature(t / "a.exe", t / "missing.sig"));
  EXPECT_FALSE(ValidSignature(t / "missing", t / "a.exe.sig"));
  // Changing the file after it was signed makes the stored signature no longer match.
  WriteFile(t / "a.exe", data + "!");
  EXPECT_FALSE(ValidSignature(t / "a.exe", t / "a.exe.sig"));
}

}  // namespace
}  // namespace zorva::util::install
