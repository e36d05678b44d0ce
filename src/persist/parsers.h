// Parsers for the configuration files through which a Linux host starts
// programs by itself. Each is a pure function over the file's text that
// returns the commands (or program paths) the file makes the host run,
// with the line where each appears; nothing here touches the file system.
// Malformed lines are skipped; a parser never fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zorva::persist {

// One command a configuration text makes the host run.
struct Command {
  std::string entry;    // what names it in its file: "ExecStart", "@reboot root"
  std::string command;  // the command text as the host runs it
  int line = 0;         // 1-based line of its file
  // Command search path in effect for it ("" for the host's usual one).
  std::string searchPath;
  // A failing command is ignored by design (systemd's "-" prefix).
  bool failureIgnored = false;
};

// ---- systemd units -----------------------------------------------------------

struct UnitFile {
  // Exec* settings (ExecStart, ExecStartPre/Post, ExecStop, ExecStopPost,
  // ExecReload, ExecCondition) with their value, prefixes ("-", "@", "+",
  // "!", "!!", ":") removed; an empty value (a reset) is not listed.
  std::vector<Command> execs;
  // "Unit=" of a timer or path unit ("" when not given).
  std::string activates;
  // The paths of the unit's file conditions and assertions
  // (ConditionPathExists=, ConditionFileIsExecutable=, AssertPathExists=,
  // ...) that must exist for it to run; negated ones ("!") are left out.
  std::vector<std::string> requiredPaths;
};
// Unit file or drop-in text: sections, comments ("#", ";"), lines continued
// with a trailing backslash.
UnitFile ParseUnit(std::string_view text);

// ---- cron, anacron and at ----------------------------------------------------

// A crontab: environment lines ("PATH=...") set the search path of the
// jobs below them; a job is five time fields or an "@" nickname, then the
// user for the system table (`withUser`), then the command. In the command
// an unescaped "%" ends it (the rest is its input) and "\%" is a "%".
// `entry` is the schedule (and user).
std::vector<Command> ParseCrontab(std::string_view text, bool withUser);
// /etc/anacrontab: "period delay job-id command" and environment lines;
// `entry` is the job id.
std::vector<Command> ParseAnacrontab(std::string_view text);
// An at job file of either family (Debian's atjobs, RHEL's at spool): the
// commands of the job after its environment preamble; `entry` is "job".
std::vector<Command> ParseAtJob(std::string_view text);

// ---- SSH ---------------------------------------------------------------------

struct AuthorizedKey {
  int line = 0;
  std::string options;  // as written, "" when none
  std::string keyType;  // "ssh-ed25519"
  std::string comment;  // "" when none
  std::string command;  // the command="..." option, unquoted; "" when none
};
// authorized_keys lines: "[options] keytype base64 [comment]"; option
// values may be quoted with "\"" escapes inside.
std::vector<AuthorizedKey> ParseAuthorizedKeys(std::string_view text);
// ForceCommand and AuthorizedKeysCommand of sshd_config text (keywords in
// any case, "=" or blanks before the value); `entry` is the keyword.
std::vector<Command> ParseSshdConfig(std::string_view text);

// ---- udev and kernel modules -------------------------------------------------

// RUN, RUN{program} and PROGRAM assignments and IMPORT{program} of udev
// rules (RUN{builtin} runs no program); lines continued with a backslash.
// `entry` is the key as written ("RUN+=").
std::vector<Command> ParseUdevRules(std::string_view text);
// "install <module> <command>" and "remove <module> <command>" of modprobe
// configuration; `entry` is "install <module>".
std::vector<Command> ParseModprobe(std::string_view text);
// Module names of /etc/modules and modules-load.d files ("#" and ";"
// comments); `entry` is the module name, `command` empty.
std::vector<Command> ParseModuleList(std::string_view text);

// ---- desktop autostart, PAM, dynamic linker -------------------------------------

struct DesktopEntry {
  std::string exec;  // "Exec=" of [Desktop Entry], field codes (%f, %U...) removed
  int line = 0;
  bool hidden = false;  // Hidden=true: the entry is switched off
};
DesktopEntry ParseDesktopEntry(std::string_view text);

struct PamLine {
  int line = 0;
  std::string type;    // "auth", "-session", ...
  std::string module;  // "pam_unix.so" or a path
  std::string args;    // the rest, as written
};
// PAM configuration lines ("@include" lines and comments skipped; a
// bracketed control "[success=1 default=ignore]" kept whole).
std::vector<PamLine> ParsePam(std::string_view text);
// The command of a pam_exec line's arguments: the words after its options.
std::string PamExecCommand(std::string_view args);

// Library paths of /etc/ld.so.preload (blanks, ":" or new lines between).
std::vector<std::string> ParseLdPreload(std::string_view text);
// Folders of ld.so.conf text ("include" lines and comments skipped).
std::vector<std::string> ParseLdSoConf(std::string_view text);

// ---- package-manager hooks ---------------------------------------------------------

// APT configuration: the strings of every hook setting (Pre-Invoke,
// Post-Invoke, Post-Invoke-Success, Pre-Install-Pkgs in any scope, written
// "A::B::C" or nested in braces); `entry` is the full setting name as
// written ("DPkg::Post-Invoke").
std::vector<Command> ParseAptConf(std::string_view text);
// Whether a yum/dnf plugin configuration enables its plugin ("enabled" of
// [main] is 1, true or yes).
bool ParsePluginEnabled(std::string_view text);

// ---- scripts -------------------------------------------------------------------------

struct ScriptLine {
  int line = 0;
  std::string text;
};
// The lines of a script that run something: neither empty nor comments.
std::vector<ScriptLine> ScriptLines(std::string_view text);

}  // namespace zorva::persist
