/*
 * Checks that RootFs treats a host folder as a sealed root. Links resolve inside it: absolute
 * targets start again at the root, ".." stops there, and a target that exists only outside is not
 * found. Reads are refused for files that are not regular and for files larger than the byte
 * bound. Each Resolve, Read or List result holds either a value or a status, and IsNotFound tells
 * a missing path apart from other failures such as a link loop or denied permission.
 */
#include "persist/rootfs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tree.h"

namespace zorva::persist {
namespace {

using testing::Tree;

TEST(RootFs, LinksResolveInsideTheRoot) {
  Tree outside;
  outside.write("secret", "outside\n");
  Tree t;
  t.write("usr/bin/tool", "inside\n");
  t.link("bin", "usr/bin");                    // relative folder link
  t.link("etc/abs", "/usr/bin/tool");          // absolute: starts again at the root
  t.link("etc/up", "../../../../../usr/bin/tool");  // ".." stops at the root
  t.link("etc/escape", outside / "secret");    // names a path that only exists outside
  t.link("etc/loop", "loop");
  t.link("etc/dangling", "/nowhere");

  // Open takes the host folder, and every path given to fs later is looked up below it.
  auto root = RootFs::Open(t.path());
  ASSERT_TRUE(root.ok()) << root.error();
  const RootFs& fs = root.value();
  struct Case {
    std::string path, resolved;
  };
  for (const Case& c : std::vector<Case>{{"/bin/tool", "/usr/bin/tool"},
                                         {"/etc/abs", "/usr/bin/tool"},
                                         {"/etc/up", "/usr/bin/tool"},
                                         {"/usr/./bin/../bin/tool", "/usr/bin/tool"},
                                         {"/bin/", "/usr/bin"},
                                         {"/", "/"}}) {
    auto r = fs.Resolve(c.path);
    ASSERT_TRUE(r.ok()) << c.path << ": " << r.error();
    EXPECT_EQ(r.value().path, c.resolved) << c.path;
  }
  EXPECT_EQ(fs.Read("/etc/abs", 100).value(), "inside\n");

  // Outside the root nothing is found: the link's target is looked up below it.
  auto escaped = fs.Read("/etc/escape", 100);
  EXPECT_FALSE(escaped.ok());
  EXPECT_TRUE(escaped.status().IsNotFound());
  EXPECT_TRUE(fs.Resolve("/etc/dangling").status().IsNotFound());
  // A link to itself fails with a status other than not found, so a loop can be told apart from a
  // missing file.
  EXPECT_FALSE(fs.Resolve("/etc/loop").status().IsNotFound());
  EXPECT_FALSE(fs.Resolve("/etc/loop").ok());

  // Asked for as a link, the last element is not followed.
  auto link = fs.Resolve("/etc/abs", false);
  ASSERT_TRUE(link.ok());
  EXPECT_TRUE(S_ISLNK(link.value().info.st_mode));
  EXPECT_EQ(fs.ReadLink("/etc/abs").value(), "/usr/bin/tool");
  // HostPath joins the in-root path onto the host folder without following the link, so the result
  // names the link and not its target.
  EXPECT_EQ(fs.HostPath("/etc/abs"), t.path() + "/etc/abs");
}

TEST(RootFs, ReadsAreBoundedToRegularFiles) {
  Tree t;
  t.write("big", std::string(2000, 'x'));
  t.write("small", "abc");
  t.write("d/b", "");
  t.write("d/a", "");
  t.link("d/l", "/small");
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  auto root = RootFs::Open(t.path());
  ASSERT_TRUE(root.ok());
  const RootFs& fs = root.value();

  EXPECT_EQ(fs.Read("/small", 3).value(), "abc");
  // The bound is exact: "abc" reads with a bound of 3, while the 2000-byte file fails with 1999.
  EXPECT_FALSE(fs.Read("/big", 1999).ok());
  EXPECT_FALSE(fs.Read("/fifo", 100).ok());  // refused at once, no wait for a writer
  EXPECT_FALSE(fs.Read("/d", 100).ok());
  EXPECT_TRUE(fs.Read("/missing", 100).status().IsNotFound());

  auto names = fs.List("/d");
  ASSERT_TRUE(names.ok());
  // List returns all three entries sorted by name, "a" first and the link "l" last, with the link
  // flagged.
  ASSERT_EQ(names.value().size(), 3u);
  EXPECT_EQ(names.value()[0].name, "a");
  EXPECT_EQ(names.value()[2].name, "l");
  EXPECT_TRUE(names.value()[2].link);
  EXPECT_TRUE(fs.List("/small").status().IsNotFound());

  // Root ignores a zero mode, so the denial is checked only for other users; it must fail without
  // being reported as not found.
  if (::geteuid() != 0) {
    ::chmod((t / "d").c_str(), 0);
    auto denied = fs.List("/d");
    EXPECT_FALSE(denied.ok());
    EXPECT_FALSE(denied.status().IsNotFound());
  }
  // A regular file cannot serve as the root.
  EXPECT_FALSE(RootFs::Open(t / "small").ok());
}

}  // namespace
}  // namespace zorva::persist
