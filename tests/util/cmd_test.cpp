#include "util/cmd/cmd.h"

#include <gtest/gtest.h>

#include <sstream>

#include "util/log/logger.h"

namespace zorva::util::cmd {
namespace {

std::vector<urls::URL> defaults() {
  Result<std::vector<urls::URL>> d = urls::DefaultUpdateURLs();
  return d.ok() ? d.value() : std::vector<urls::URL>{};
}

// Parses a command line with --help at its end: the options are stored and
// the help is shown, so no command runs.
struct Parsed {
  Options opts;
  std::ostringstream out;
  std::ostringstream err;
  flags::ExecuteOutcome outcome;

  explicit Parsed(std::vector<std::string> args) {
    auto root = NewRootCommand(opts, defaults());
    outcome = root->Execute(args, out, err);
  }
};

TEST(Root, SixCommandsAndTheHelpCommand) {
  Parsed p({});
  const std::string help = p.out.str();
  EXPECT_EQ(help.substr(0, help.find("\n\n")), "ZORVA Core Update Utility");
  for (const char* line : {"  decrypt     Decrypt log- and csv-files from MAVO/ZORVA\n",
                           "  encrypt     Encrypt signature files\n", "  help        Help about any command\n",
                           "  report      Generate an HTML report from a log file\n",
                           "  upgrade     Upgrade program files and signature data (no config files)\n",
                           "  verify      Verify the signature of an executable file\n",
                           "  version     Print the version number of ZORVA Core Util\n"}) {
    EXPECT_NE(help.find(line), std::string::npos) << line;
  }
}

TEST(Upgrade, UrlTwiceReplacesTheDefaultsInOrder) {
  Parsed p({"upgrade", "--url", "https://one.example.org/a.php", "-u", "https://two.example.org/b.php", "--help"});
  ASSERT_TRUE(p.outcome.error.ok());
  EXPECT_TRUE(p.opts.upgrade.url.Changed);
  EXPECT_EQ(p.opts.upgrade.url.String(), "[https://one.example.org/a.php, https://two.example.org/b.php]");

  Parsed none({"upgrade", "--help"});
  EXPECT_FALSE(none.opts.upgrade.url.Changed);
  EXPECT_EQ(none.opts.upgrade.url.Items.size(), 4u);
}

TEST(Upgrade, OptionsAndTheirDefaults) {
  Parsed p({"upgrade", "-a", "http://proxy:8080", "-n", "user", "-p", "pw", "--rootca", "a.pem,b.pem", "--rootca",
            "c.pem", "--dev", "--minimal", "--ntlm", "-t", "zorva-core-macos", "--path", "/opt/zorva", "--help"});
  ASSERT_TRUE(p.outcome.error.ok()) << p.outcome.error.message();
  const UpgradeOptions& o = p.opts.upgrade;
  EXPECT_EQ(o.proxy, "http://proxy:8080");
  EXPECT_EQ(o.proxyUser, "user");
  EXPECT_EQ(o.proxyPass, "pw");
  EXPECT_EQ(o.rootca, (std::vector<std::string>{"a.pem", "b.pem", "c.pem"}));
  EXPECT_TRUE(o.dev);
  EXPECT_TRUE(o.minimal);
  EXPECT_TRUE(o.ntlm);
  EXPECT_FALSE(o.insecure);
  EXPECT_FALSE(o.httpInsecure);
  EXPECT_EQ(o.productType.type, 3);
  EXPECT_EQ(o.productType.String(), "zorva-core-osx");
  EXPECT_EQ(o.path, "/opt/zorva");

  Parsed d({"upgrade", "--help"});
  EXPECT_EQ(d.opts.upgrade.path, ".");
  EXPECT_EQ(d.opts.upgrade.productType.type, 0);
  // Hidden options are accepted but not listed.
  EXPECT_EQ(d.out.str().find("--dev"), std::string::npos);
  EXPECT_EQ(d.out.str().find("--superdebug"), std::string::npos);
  EXPECT_NE(d.out.str().find("  -t, --product-type string   product type (zorva-core-win, zorva-core-linux, "
                             "zorva-core-osx)\n"),
            std::string::npos);
}

TEST(Upgrade, BadValuesAreCommandLineErrors) {
  Parsed url({"upgrade", "--url", "nonsense"});
  EXPECT_EQ(url.outcome.error.message(), "invalid argument \"nonsense\" for \"-u, --url\" flag: invalid URL");
  Parsed type({"upgrade", "-t", "Zorva-Core-Win"});
  EXPECT_EQ(type.outcome.error.message(),
            "invalid argument \"Zorva-Core-Win\" for \"-t, --product-type\" flag: unknown type");
}

TEST(ProductTypeOption, NamesTable) {
  struct Case {
    const char* name;
    int type;
  };
  const Case cases[] = {{"zorva-core-win", 1},    {"zorva-core-linux", 2},  {"zorva-core-osx", 3},
                        {"zorva-core-mac", 3},    {"zorva-core-macos", 3},  {"zorva-core-macosx", 3},
                        {"zorva-core-darwin", 3}};
  for (const Case& c : cases) {
    ProductTypeOption p;
    ASSERT_TRUE(p.Set(c.name).ok()) << c.name;
    EXPECT_EQ(p.type, c.type);
  }
  ProductTypeOption p;
  EXPECT_EQ(p.String(), "");
  EXPECT_EQ(p.Type(), "string");
  EXPECT_EQ(p.Set("zorva-core-WIN").message(), "unknown type");
}

TEST(DebugSwitches, SharedByEveryCommand) {
  for (const char* command : {"decrypt", "encrypt", "report", "upgrade", "verify"}) {
    Parsed p({command, "--debug", "--help"});
    ASSERT_TRUE(p.outcome.error.ok()) << command;
    EXPECT_TRUE(p.opts.switches.debug) << command;
    EXPECT_FALSE(p.opts.switches.superDebug);
  }
  for (const char* command : {"decrypt", "encrypt", "upgrade", "verify"}) {
    Parsed p({command, "--superdebug", "--help"});
    ASSERT_TRUE(p.outcome.error.ok()) << command;
    EXPECT_TRUE(p.opts.switches.superDebug) << command;
    EXPECT_FALSE(p.opts.switches.debug);
  }
  Parsed r({"report", "--superdebug"});
  EXPECT_EQ(r.outcome.error.message(), "unknown flag: --superdebug");
}

}  // namespace
}  // namespace zorva::util::cmd
