#include "util/encrypt/encrypt.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cipher/cipher.h"
#include "cipher/keys.h"
#include "test_util.h"

namespace zorva::util::encrypt {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

TEST(SealedName, RenamingTable) {
  struct Case {
    const char* in;
    const char* out;
    const char* rule;
  };
  const Case cases[] = {
      {"Rules.YAR", "Rules.yas", "file is a .yar/.yac, rename to 'Rules.yas'"},
      {"r.yac", "r.yas", "file is a .yar/.yac, rename to 'r.yas'"},
      {"x.yara", "x.yas", "file is a .yara, rename to 'x.yas'"},
      {"s.yml", "s.yms", "file is a .yml, rename to 's.yms'"},
      {"sigma.YAML", "sigma.yms", "file is a .yaml, rename to 'sigma.yms'"},
      {"iocs.txt", "iocs.dat", "file is a .txt, rename to 'iocs.dat'"},
      {"IOCS.Txt", "IOCS.dat", "file is a .txt, rename to 'IOCS.dat'"},
      {"notes", "notes.enc", "unknown file type, rename to 'notes.enc'"},
      {"a.tar.gz", "a.tar.gz.enc", "unknown file type, rename to 'a.tar.gz.enc'"},
      {".yar", ".yas", "file is a .yar/.yac, rename to '.yas'"},
      {"yar", "yar.enc", "unknown file type, rename to 'yar.enc'"},
  };
  for (const Case& c : cases) {
    std::string rule;
    EXPECT_EQ(SealedName(c.in, &rule), c.out) << c.in;
    EXPECT_EQ(rule, c.rule);
  }
}

TEST(CheckSize, ExactlyThreeHundredMebibytesIsAccepted) {
  EXPECT_TRUE(CheckSize(0).ok());
  EXPECT_TRUE(CheckSize(314572800).ok());
  const Status s = CheckSize(314572801);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "file too big, max size is 314572800 bytes");
}

std::string open(const std::string& sealed) {
  Result<cipher::CipherAsym> c = cipher::NewCipherAsym(cipher::keys::SignaturePrivateKey());
  EXPECT_TRUE(c.ok());
  Result<std::string> plain = c.value().Decrypt(sealed);
  EXPECT_TRUE(plain.ok()) << plain.error();
  return plain.ok() ? plain.value() : "";
}

TEST(EncryptFile, FreeNamesInOneFolderAndTheInputUntouched) {
  NullSink sink;
  TempDir t;
  const std::string rules = "rule r { condition: true }\n";
  WriteFile(t / "rules.yar", rules);
  for (const char* want : {"rules.yas", "2_rules.yas", "3_rules.yas"}) {
    Result<std::string> out = EncryptFile(t / "rules.yar", "", sink);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out.value(), t / want);
    const std::string sealed = ReadFile(out.value());
    EXPECT_EQ(sealed.find('\n'), std::string::npos);
    EXPECT_EQ(open(sealed), rules);
    struct stat st {};
    ASSERT_EQ(::stat(out.value().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~static_cast<unsigned>(::umask(::umask(0))));
  }
  EXPECT_EQ(ReadFile(t / "rules.yar"), rules);
  EXPECT_EQ(t.entries(), (std::vector<std::string>{"2_rules.yas", "3_rules.yas", "rules.yar", "rules.yas"}));
}

TEST(EncryptFile, DestdirIsCreatedWithItsParents) {
  NullSink sink;
  TempDir t;
  WriteFile(t / "iocs.txt", "aaaa;x\n");
  Result<std::string> out = EncryptFile(t / "iocs.txt", t / "a/b/c", sink);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out.value(), t / "a/b/c/iocs.dat");
  EXPECT_EQ(open(ReadFile(out.value())), "aaaa;x\n");
  struct stat st {};
  ASSERT_EQ(::stat((t / "a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(EncryptFile, ErrorsLeaveNoOutput) {
  NullSink sink;
  TempDir t;
  Result<std::string> missing = EncryptFile(t / "nope.txt", "", sink);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "open " + (t / "nope.txt") + ": no such file or directory");

  // destdir below a plain file cannot be created.
  WriteFile(t / "file", "x");
  WriteFile(t / "in.txt", "y");
  Result<std::string> badDir = EncryptFile(t / "in.txt", t / "file/sub", sink);
  ASSERT_FALSE(badDir.ok());
  EXPECT_EQ(t.entries(), (std::vector<std::string>{"file", "in.txt"}));

  // A file above the limit (sparse) is refused before it is read.
  const std::string big = t / "big.txt";
  WriteFile(big, "");
  ASSERT_EQ(::truncate(big.c_str(), kMaxFileSize + 1), 0);
  Result<std::string> tooBig = EncryptFile(big, "", sink);
  ASSERT_FALSE(tooBig.ok());
  EXPECT_EQ(tooBig.error(), "file too big, max size is 314572800 bytes");
  EXPECT_EQ(t.entries(), (std::vector<std::string>{"big.txt", "file", "in.txt"}));
}

}  // namespace
}  // namespace zorva::util::encrypt
