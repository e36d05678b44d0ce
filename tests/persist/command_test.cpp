/*
 * Checks how a launch command line is split into program, arguments and script, and checks the
 * helpers for interpreter names, search-path folders and base names.
 */
#include "persist/command.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorva::persist {
namespace {

TEST(Command, ProgramArgumentsAndScript) {
  struct Case {
    std::string cmd, program, arguments, script;
  };
  // Leading assignments and env or nohup wrappers are skipped, and quotes around the program are
  // removed but kept in the arguments. script is set only for an interpreter given a file, or
  // given -c with text that starts with a path. A line that starts with a subshell gives empty
  // fields.
  const std::vector<Case> cases = {
      {"/usr/sbin/sshd -D", "/usr/sbin/sshd", "-D", ""},
      {"  run-parts --report /etc/cron.daily  ", "run-parts", "--report /etc/cron.daily", ""},
      {"\"/opt/my tool/x\" 'a b'", "/opt/my tool/x", "'a b'", ""},
      {"LANG=C A_B=2 /bin/x y", "/bin/x", "y", ""},
      {"env -i PATH=/bin nohup /opt/d --flag", "/opt/d", "--flag", ""},
      {"/usr/bin/env python3 -u /srv/app/main.py --port 1", "python3", "-u /srv/app/main.py --port 1",
       "/srv/app/main.py"},
      {"/bin/bash /etc/.hidden/run.sh", "/bin/bash", "/etc/.hidden/run.sh", "/etc/.hidden/run.sh"},
      {"sh -c '/opt/.x/agent --quiet; echo ok'", "sh", "-c '/opt/.x/agent --quiet; echo ok'", "/opt/.x/agent"},
      {"sh -c 'echo hello'", "sh", "-c 'echo hello'", ""},
      {"python3 -m http.server", "python3", "-m http.server", ""},
      {"perl -e 'print 1'", "perl", "-e 'print 1'", ""},
      {"test -x /usr/sbin/anacron || ( cd / && run-parts /etc/cron.daily )", "test",
       "-x /usr/sbin/anacron || ( cd / && run-parts /etc/cron.daily )", ""},
      {"( cd / )", "", "", ""},
      {"", "", "", ""},
      {"/usr/bin/python3.11 /opt/a.py", "/usr/bin/python3.11", "/opt/a.py", "/opt/a.py"},
  };
  for (const Case& c : cases) {
    const SplitCommand s = Split(c.cmd);
    EXPECT_EQ(s.program, c.program) << c.cmd;
    EXPECT_EQ(s.arguments, c.arguments) << c.cmd;
    EXPECT_EQ(s.script, c.script) << c.cmd;
  }
}

TEST(Command, InterpretersAndSearchPath) {
  // A version after the name is accepted, as in python3.11, perl5.36 and php8.2, but other
  // trailing letters are not, as in pythonista or shx.
  for (const char* name : {"sh", "bash", "python", "python3", "python3.11", "perl", "perl5.36", "php8.2", "node"})
    EXPECT_TRUE(IsInterpreter(name)) << name;
  for (const char* name : {"pythonista", "shx", "sshd", "", "phpx"}) EXPECT_FALSE(IsInterpreter(name)) << name;
  // Empty entries from doubled or trailing colons are dropped.
  EXPECT_EQ(SearchFolders("/a::/b:"), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(BaseName("/usr/bin/x"), "x");
  EXPECT_EQ(BaseName("x"), "x");
}

}  // namespace
}  // namespace zorva::persist
