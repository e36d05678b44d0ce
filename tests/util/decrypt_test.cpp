#include <algorithm>
#include "util/decrypt/decrypt.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cipher/cipher.h"
#include "cipher/keys.h"
#include "test_util.h"

namespace zorva::util::decrypt {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

std::string sealForLogKey(const std::string& plain) {
  Result<cipher::CipherAsym> c = cipher::NewCipherAsymPub(ReadFile(testing::KeyFile("log_public.pem")));
  EXPECT_TRUE(c.ok());
  Result<std::string> sealed = c.value().Encrypt(plain);
  EXPECT_TRUE(sealed.ok());
  return sealed.value();
}

TEST(IsPrivateKeyText, OnlyThePkcs1Marker) {
  EXPECT_TRUE(IsPrivateKeyText("-----BEGIN RSA PRIVATE KEY-----\nabc"));
  EXPECT_FALSE(IsPrivateKeyText("-----BEGIN PRIVATE KEY-----\nabc"));
  EXPECT_FALSE(IsPrivateKeyText("/path/to/key.pem"));
  EXPECT_FALSE(IsPrivateKeyText(""));
}

// The decrypted file keeps the sealed file's mode (and owner, tested end
// to end as root).
TEST(DecryptFile, InPlaceKeepsTheMode) {
  TempDir t;
  for (mode_t mode : {0644, 0600, 0640}) {
    const std::string log = t / "scan.log";
    WriteFile(log, sealForLogKey("line one\nline two\n"), mode);
    ASSERT_EQ(::chmod(log.c_str(), mode), 0);
    std::string inPlace;
    const Status s = DecryptFile(cipher::keys::LogPrivateKey(), log, log, &inPlace);
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(inPlace, "");
    EXPECT_EQ(ReadFile(log), "line one\nline two\n");
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode);
    EXPECT_EQ(t.entries(), std::vector<std::string>{"scan.log"});
  }
}

TEST(DecryptFile, HardLinksAreRewrittenInPlace) {
  TempDir t;
  WriteFile(t / "scan.log", sealForLogKey("linked\n"));
  ASSERT_EQ(::link((t / "scan.log").c_str(), (t / "other.log").c_str()), 0);
  std::string inPlace;
  const Status s = DecryptFile(cipher::keys::LogPrivateKey(), t / "scan.log", t / "scan.log", &inPlace);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(inPlace, "it has 2 hard links");
  EXPECT_EQ(ReadFile(t / "other.log"), "linked\n");
  std::vector<std::string> names = t.entries();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"other.log", "scan.log"}));
}

TEST(DecryptFile, ThroughASymbolicLinkTheLinkedFileIsReplaced) {
  TempDir t;
  ASSERT_EQ(::mkdir((t / "data").c_str(), 0755), 0);
  WriteFile(t / "data/scan.log", sealForLogKey("through the link\n"));
  ASSERT_EQ(::symlink("data/scan.log", (t / "scan.log").c_str()), 0);
  const Status s = DecryptFile(cipher::keys::LogPrivateKey(), t / "scan.log", t / "scan.log");
  ASSERT_TRUE(s.ok()) << s.message();
  struct stat st {};
  ASSERT_EQ(::lstat((t / "scan.log").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(t / "data/scan.log"), "through the link\n");
  EXPECT_EQ(t.entries("data"), std::vector<std::string>{"scan.log"});
}

TEST(DecryptFile, FailuresLeaveTheFileByteForByte) {
  TempDir t;
  const std::string sealed = sealForLogKey("secret results\n");
  struct Case {
    std::string name;
    std::string content;
    std::string key;
    std::string errorStart;
  };
  const std::string otherKey = ReadFile(testing::KeyFile("signature_private.pem"));
  const Case cases[] = {
      {"plain.log", "not an envelope at all\n", std::string(cipher::keys::LogPrivateKey()),
       "could not decrypt file '" + (t / "plain.log") + "': could not base64 decode the cipher: "},
      {"other.log", sealed, otherKey, "could not decrypt file '" + (t / "other.log") + "': could not decode session key"},
      {"cut.log", sealed.substr(0, 100), std::string(cipher::keys::LogPrivateKey()),
       "could not decrypt file '" + (t / "cut.log") + "': cipher too short, got: "},
      {"badkey.log", sealed, "no key here", "could not parse private key: could not decode pem"},
  };
  for (const Case& c : cases) {
    WriteFile(t / c.name, c.content);
    const Status s = DecryptFile(c.key, t / c.name, t / c.name);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.message().substr(0, c.errorStart.size()), c.errorStart) << s.message();
    EXPECT_EQ(ReadFile(t / c.name), c.content) << c.name;
  }
  const Status missing = DecryptFile(cipher::keys::LogPrivateKey(), t / "nope", t / "nope");
  EXPECT_EQ(missing.message(),
            "could not read from file '" + (t / "nope") + "': open " + (t / "nope") + ": no such file or directory");
}

// The kernel refuses the write (file size limit, EFBIG) while the plaintext
// is written: the sealed file stays as it was and no temporary file is left.
TEST(DecryptFile, WriteFailureKeepsTheSealedFile) {
  TempDir t;
  const std::string log = t / "scan.log";
  std::string plain;
  for (int i = 0; plain.size() < (1u << 20); i++) plain += "2018-09-28T09:01:41Z host ZORVA: Info: line " + std::to_string(i) + "\n";
  const std::string sealed = sealForLogKey(plain);
  ASSERT_LT(sealed.size(), 256u * 1024);
  WriteFile(log, sealed);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit lim{256 * 1024, 256 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    const Status s = DecryptFile(cipher::keys::LogPrivateKey(), log, log);
    const bool wanted = s.message() == "could not write to file '" + log + "': file too large";
    ::_exit(wanted ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFile(log), sealed);
  EXPECT_EQ(t.entries(), std::vector<std::string>{"scan.log"});
}

}  // namespace
}  // namespace zorva::util::decrypt
