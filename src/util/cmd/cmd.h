// The command tree of zorva-core-util: the root command and its six
// subcommands (decrypt, encrypt, report, upgrade, verify, version), their
// options, and the program start (banner, parsing, the status of the run).
//
// Exit statuses: 0 success, 1 failure, 2 invalid signature (verify), 255 a
// command line the option parser refused (unknown command or option, missing
// value, invalid URL). Each run function logs through util/log and returns
// its status; nothing below `Execute` exits the process.
//
// The option values live in one `Options` object that the tree is bound to.
// The `debug` options of every command set its one debug switch, the hidden
// `superdebug` options its superdebug switch; a command's run function gets
// them with the console it speaks through.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/command.h"
#include "common/flags.h"
#include "util/log/logger.h"
#include "util/sink/sink.h"
#include "util/urls/urls.h"

namespace zorva::util::cmd {

// The version string the `version` command prints and the banner shows.
std::string_view Version();

// The value of `--product-type`: 0 (none) or one of the product types 1
// (zorva-core-win), 2 (zorva-core-linux), 3 (zorva-core-osx and its other
// spellings). Letter case matters; other names give "unknown type".
class ProductTypeOption : public flags::Value {
 public:
  Status Set(std::string_view text) override;
  // The canonical name, "" for none.
  std::string String() const override;
  std::string Type() const override { return "string"; }

  int type = 0;
};

struct DecryptOptions {
  std::string privkey;
};

struct EncryptOptions {
  std::string destdir;
};

struct ReportOptions {
  std::string logfile;
  std::string logdir;
  std::string outfile;
  std::string filter;
};

struct UpgradeOptions {
  std::string path = ".";
  std::string proxy;
  std::string proxyUser;
  std::string proxyPass;
  std::vector<std::string> rootca;
  bool dev = false;
  bool insecure = false;
  bool minimal = false;
  bool httpInsecure = false;
  bool ntlm = false;
  urls::Set url;
  ProductTypeOption productType;
};

struct VerifyOptions {
  std::string file;
  std::string dir;
};

struct Options {
  DecryptOptions decrypt;
  EncryptOptions encrypt;
  ReportOptions report;
  UpgradeOptions upgrade;
  VerifyOptions verify;
  log::Switches switches;
};

// Builds the tree with every option bound to `opts`; `defaultURLs` is the
// initial list of `--url`.
std::unique_ptr<flags::Command> NewRootCommand(Options& opts, std::vector<urls::URL> defaultURLs);

// The program: start-up (banner unless the first argument is "version"),
// then the command line `args` (without the program name). Returns the exit
// status.
int Execute(const std::vector<std::string>& args);

// Run functions of the commands; each returns the exit status. `console`
// is the console logger with the command's debug switches.
int execDecrypt(const DecryptOptions& opts, const std::vector<std::string>& files);
int execEncrypt(const EncryptOptions& opts, const std::vector<std::string>& files, Sink& console);
int execReport(const ReportOptions& opts, log::Switches switches);
int execUpgrade(UpgradeOptions& opts, Sink& console);
int execVerify(const VerifyOptions& opts, Sink& console);

}  // namespace zorva::util::cmd
