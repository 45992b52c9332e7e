/*
 * Tests the path helpers DirOf, Join, MakeDirs and Absolute. DirOf and Join are checked purely on
 * text against table cases. MakeDirs is checked against the real file system under a temporary
 * directory each test makes for itself, using stat to confirm the permission argument and the
 * exact error returned when a plain file blocks the path.
 */
#include "base/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/temp_dir.h"

namespace kestrovan::fs {
namespace {

// Gives true only when stat succeeds and the entry is a directory, so a missing path and a plain
// file both give false.
bool IsDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(Fs, DirOf) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"kestrovan.db", "."},
      {"/kestrovan.db", "/"},
      {"data/k.db", "data"},
      {"/var/lib/k.db", "/var/lib"},
      {"./k.db", "."},
      {"a/b/", "a/b"},
      {"", "."},
  };
  // A bare file name and the empty string both give ".", a file at the root gives "/", and a
  // trailing slash is dropped, so "a/b/" gives "a/b".
  for (const auto& c : cases) EXPECT_EQ(DirOf(c.in), c.want) << c.in;
}

TEST(Fs, Join) {
  struct Case {
    const char* dir;
    const char* name;
    const char* want;
  } cases[] = {
      {"data", "offsets.json", "data/offsets.json"},
      {"data/", "offsets.json", "data/offsets.json"},
      {"/", "k.db", "/k.db"},
      {".", "k.db", "./k.db"},
      {"", "k.db", "k.db"},
  };
  // A separator is added only when dir does not already end in one, and an empty dir leaves the
  // name unchanged.
  for (const auto& c : cases) EXPECT_EQ(Join(c.dir, c.name), c.want) << c.dir << " + " << c.name;
}

TEST(Fs, MakeDirs) {
  testing::TempDir tmp;
  const std::string deep = tmp.File("a/b/c");
  ASSERT_TRUE(MakeDirs(deep));
  EXPECT_TRUE(IsDir(tmp.File("a")));
  EXPECT_TRUE(IsDir(deep));
  EXPECT_TRUE(MakeDirs(deep));                  // already there
  EXPECT_TRUE(MakeDirs(tmp.File("a/b/d///")));  // trailing slashes
  EXPECT_TRUE(IsDir(tmp.File("a/b/d")));
  // The empty path, "." and "/" must all succeed without creating anything.
  EXPECT_TRUE(MakeDirs(""));
  EXPECT_TRUE(MakeDirs("."));
  EXPECT_TRUE(MakeDirs("/"));

  ASSERT_TRUE(MakeDirs(tmp.File("m"), 0700));
  struct stat st {};
  ASSERT_EQ(::stat(tmp.File("m").c_str(), &st), 0);
  // With mode 0700 the group and other bits must be clear; the umask can only remove bits, so this
  // holds under any umask.
  EXPECT_EQ(st.st_mode & 0077, 0u);

  // A file in the way, as the directory itself or as a parent.
  testing::WriteFile(tmp.File("f"), "x");
  auto s = MakeDirs(tmp.File("f"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "mkdir " + tmp.File("f") + ": Not a directory");
  // When the blocking file is a parent of the requested path, the error names that file, not the
  // full requested path.
  auto p = MakeDirs(tmp.File("f/sub"));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, "mkdir " + tmp.File("f") + ": Not a directory");
}

TEST(Fs, Absolute) {
  EXPECT_EQ(Absolute("/var/lib/k.db"), "/var/lib/k.db");
  char buf[4096];
  ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
  const std::string cwd = buf;
  EXPECT_EQ(Absolute("k.db"), Join(cwd, "k.db"));
  EXPECT_EQ(Absolute("data/k.db"), Join(cwd, "data/k.db"));
  // An empty path gives the working directory itself, with no trailing separator.
  EXPECT_EQ(Absolute(""), cwd);
}

}  // namespace
}  // namespace kestrovan::fs
