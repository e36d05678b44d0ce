/*
 * Builds the utility's command tree and runs it. NewRootCommand binds every subcommand's options
 * to fields of one Options object and to one shared set of debug switches. Each run closure
 * captures those fields by reference, so Options must outlive the tree; Execute keeps both on its
 * stack. Execute fetches the default update URLs, prints the banner, lets the parser dispatch to a
 * run closure, and maps a parse failure to 255.
 */
#include <fmt/format.h>

#include <iostream>

#include "util/cmd/cmd.h"
#include "util/log/logger.h"

namespace zorva::util::cmd {

namespace {

using flags::Command;

// Only the three canonical names appear in the help text; the other spellings in kProductNames are
// accepted but not shown.
constexpr const char* kProductTypes = "zorva-core-win, zorva-core-linux, zorva-core-osx";

// Product type names accepted by --product-type, with their type numbers.
struct ProductName {
  std::string_view name;
  int type;
};
// String returns the first name listed for a type, so each canonical name must stay ahead of its
// aliases: type 3 prints as zorva-core-osx whichever spelling was given.
constexpr ProductName kProductNames[] = {
    {"zorva-core-win", 1},    {"zorva-core-linux", 2},  {"zorva-core-osx", 3},    {"zorva-core-mac", 3},
    {"zorva-core-macos", 3},  {"zorva-core-macosx", 3}, {"zorva-core-darwin", 3},
};

// The switches every command's debug options share.
void addDebugFlags(flags::FlagSet& f, log::Switches& switches) {
  // Every command binds the same two fields, so --debug after any subcommand sets the one switch
  // the console sinks read.
  f.BoolVarP(&switches.debug, "debug", "", false, "debug mode");
  f.BoolVarP(&switches.superDebug, "superdebug", "", false, "super debug mode");
  (void)f.MarkHidden("superdebug");
}

std::unique_ptr<Command> newDecrypt(DecryptOptions& o, log::Switches& switches) {
  auto c = std::make_unique<Command>("decrypt <file|files>", "Decrypt log- and csv-files from MAVO/ZORVA");
  c->SetExample("  mavo-util decrypt --privkey /path/to/privatekey.pem scan-results.log");
  c->Flags().StringVarP(&o.privkey, "privkey", "", "",
                        "RSA Private Key in PEM Format (privkey=\"<key>\" or privkey=\"<file>\")");
  addDebugFlags(c->Flags(), switches);
  // The closure keeps a reference to o, so the run sees the values the parser stored.
  c->SetRun([&o](Command&, const std::vector<std::string>& args) { return execDecrypt(o, args); });
  return c;
}

std::unique_ptr<Command> newEncrypt(EncryptOptions& o, log::Switches& switches) {
  auto c = std::make_unique<Command>("encrypt <file|files>", "Encrypt signature files");
  c->SetExample("  mavo-util encrypt foo.txt\n  mavo-util encrypt foo.txt bar.txt baz.txt\n  mavo-util encrypt *.txt");
  c->Flags().StringVarP(&o.destdir, "destdir", "", "",
                        "output directory (otherwise encrypted file will be written to source directory)");
  addDebugFlags(c->Flags(), switches);
  c->SetRun([&o, &switches](Command&, const std::vector<std::string>& args) {
    // The sink is built inside the run, after parsing, so it sees the parsed debug switches.
    log::ConsoleSink console(switches);
    return execEncrypt(o, args, console);
  });
  return c;
}

std::unique_ptr<Command> newReport(ReportOptions& o, log::Switches& switches) {
  auto c = std::make_unique<Command>("report", "Generate an HTML report from a log file");
  flags::FlagSet& f = c->Flags();
  f.StringVarP(&o.logfile, "logfile", "", "", "Log file to process");
  f.StringVarP(&o.logdir, "logdir", "", "", "Log directory to process (max. 50 log files)");
  f.StringVarP(&o.outfile, "outfile", "", "", "HTML report output file");
  f.StringVarP(&o.filter, "filter", "", "", "Filter file with regular expressions (separated by newline)");
  // Report binds only --debug, not --superdebug; execReport receives the switches by value when it
  // runs.
  f.BoolVarP(&switches.debug, "debug", "", false, "Debug mode");
  c->SetRun([&o, &switches](Command&, const std::vector<std::string>&) { return execReport(o, switches); });
  return c;
}

std::unique_ptr<Command> newUpgrade(UpgradeOptions& o, log::Switches& switches) {
  auto c = std::make_unique<Command>("upgrade", "Upgrade program files and signature data (no config files)");
  flags::FlagSet& f = c->Flags();
  f.StringVarP(&o.path, "path", "", ".", "Application path");
  f.StringVarP(&o.proxy, "proxy", "a", "", "proxy address (http://proxy.example.org:8080)");
  f.StringVarP(&o.proxyUser, "proxy-user", "n", "", "proxy user");
  f.StringVarP(&o.proxyPass, "proxy-pass", "p", "", "proxy password");
  f.StringsVarP(&o.rootca, "rootca", "", {}, "list of files with trusted root CAs");
  f.BoolVarP(&o.dev, "dev", "", false, "download current development package");
  (void)f.MarkHidden("dev");
  f.BoolVarP(&o.insecure, "insecure", "", false, "do not check signatures");
  f.BoolVarP(&o.minimal, "minimal", "", false, "only extract required files for scanning");
  f.BoolVarP(&o.httpInsecure, "http-insecure", "", false, "do not verify certificate chain");
  f.BoolVarP(&o.ntlm, "ntlm", "", false, "use ntlm proxy authentication");
  f.VarP(&o.url, "url", "u", "Download URL");
  f.VarP(&o.productType, "product-type", "t", fmt::format("product type ({})", kProductTypes));
  addDebugFlags(f, switches);
  c->SetRun([&o, &switches](Command&, const std::vector<std::string>&) {
    log::ConsoleSink console(switches);
    return execUpgrade(o, console);
  });
  return c;
}

std::unique_ptr<Command> newVerify(VerifyOptions& o, log::Switches& switches) {
  auto c = std::make_unique<Command>("verify", "Verify the signature of an executable file");
  c->Flags().StringVarP(&o.file, "file", "", "", "File to be verified");
  c->Flags().StringVarP(&o.dir, "dir", "", "", "Directory to be verified (sub directories are included)");
  addDebugFlags(c->Flags(), switches);
  c->SetRun([&o, &switches](Command&, const std::vector<std::string>&) {
    log::ConsoleSink console(switches);
    return execVerify(o, console);
  });
  return c;
}

std::unique_ptr<Command> newVersion() {
  auto c = std::make_unique<Command>("version", "Print the version number of ZORVA Core Util");
  // Prints only the version; Execute skips the banner for this command, so the output is the bare
  // string.
  c->SetRun([](Command&, const std::vector<std::string>&) {
    std::cout << Version() << "\n";
    std::cout.flush();
    return 0;
  });
  return c;
}

}  // namespace

std::string_view Version() { return "1.4.6"; }

Status ProductTypeOption::Set(std::string_view text) {
  for (const ProductName& p : kProductNames) {
    // The match is exact and case-sensitive: zorva-core-OSX is refused, and a refused name leaves
    // type as it was.
    if (p.name == text) {
      type = p.type;
      return Status::Ok();
    }
  }
  return Status::Error("unknown type");
}

std::string ProductTypeOption::String() const {
  for (const ProductName& p : kProductNames) {
    // Type 0 matches no entry and gives the empty string.
    if (p.type == type) return std::string(p.name);
  }
  return "";
}

std::unique_ptr<Command> NewRootCommand(Options& opts, std::vector<urls::URL> defaultURLs) {
  // The defaults are stored before the subcommands are built, so --url starts from them.
  opts.upgrade.url = urls::Set(std::move(defaultURLs));
  auto root = std::make_unique<Command>("zorva-core-util", "ZORVA Core Update Utility");
  root->AddCommand(newDecrypt(opts.decrypt, opts.switches));
  root->AddCommand(newEncrypt(opts.encrypt, opts.switches));
  root->AddCommand(newReport(opts.report, opts.switches));
  root->AddCommand(newUpgrade(opts.upgrade, opts.switches));
  root->AddCommand(newVerify(opts.verify, opts.switches));
  root->AddCommand(newVersion());
  return root;
}

int Execute(const std::vector<std::string>& args) {
  Result<std::vector<urls::URL>> defaults = urls::DefaultUpdateURLs();
  if (!defaults.ok()) log::StdFatal(defaults.error());
  Options opts;
  std::unique_ptr<Command> root = NewRootCommand(opts, std::move(defaults).value());

  // With no arguments the banner is still printed; for "version" it is skipped so the output holds
  // only the number.
  if (args.empty() || args[0] != "version") {
    log::SetColorMode(true);
    log::PrintUtilTitle(Version());
  }
  const flags::ExecuteOutcome outcome = root->Execute(args, std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  // A parse error is printed on standard output and gives 255, apart from the run functions'
  // statuses 0, 1 and 2.
  if (!outcome.error.ok()) {
    std::cout << outcome.error.message() << "\n";
    return 255;
  }
  return outcome.status;
}

}  // namespace zorva::util::cmd
