#include "scanner/line_screens.h"

#include <gtest/gtest.h>

#include <string>

namespace zorva::scanner {
namespace {

// A byte above 0x7F anywhere: in the words read eight at a time, in the
// bytes after them, at either end.
TEST(LineScreensText, HasNonASCIIFindsAHighByteAnywhere) {
  const std::string ascii = "Dec 15 07:00:00 web01 sshd[4711]: Accepted password for root";
  EXPECT_FALSE(hasNonASCII(""));
  EXPECT_FALSE(hasNonASCII(ascii));
  EXPECT_FALSE(hasNonASCII(std::string(1, '\x7f')));
  for (size_t length : {size_t(1), size_t(7), size_t(8), size_t(9), size_t(16), size_t(23), ascii.size()}) {
    for (size_t at = 0; at < length; ++at) {
      std::string s = ascii.substr(0, length);
      s[at] = '\x80';
      EXPECT_TRUE(hasNonASCII(s)) << length << " " << at;
      s[at] = '\xff';
      EXPECT_TRUE(hasNonASCII(s)) << length << " " << at;
    }
  }
}

}  // namespace
}  // namespace zorva::scanner
