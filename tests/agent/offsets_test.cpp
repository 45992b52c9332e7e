/*
 * Exercises TailOffsets, the per-path map of inode and read offset, through its JSON text, its
 * file save and its loader. Save is checked byte for byte, and so are the file and directory modes
 * and that no ".tmp" file is left beside the result. Encode and Decode are checked on invalid
 * UTF-8. LoadOffsets is checked to read undecodable or missing files as empty or partial maps, and
 * to fail only on a path it cannot read.
 */
#include "agent/offsets.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kestrovan::agent {
namespace {

using kestrovan::testing::ReadFile;
using kestrovan::testing::TempDir;
using kestrovan::testing::WriteFile;
using Entries = std::map<std::string, OffsetInfo>;

// Returns only the permission bits, so file-type bits do not disturb the 0600 and 0755
// comparisons.
int ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return static_cast<int>(st.st_mode & 0777);
}

TEST(TailOffsets, SaveWritesTheExactTextAndReadsBack) {
  TempDir dir;
  // A fixed umask of 022 makes the directories Save creates come out as 0755; the old mask is
  // restored once Save returns.
  const mode_t old_mask = ::umask(022);
  const std::string path = dir.File("state/deeper/offsets.json");
  TailOffsets offsets(path);
  // The largest uint64 inode must survive as a full decimal number, not a rounded or signed one.
  offsets.Set("/var/log/b.log", {18446744073709551615ULL, 7});
  offsets.Set("/var/log/a<&>.log", {42, 1234});
  offsets.Set("/var/log/Z.log", {3, 0});
  ASSERT_TRUE(offsets.Save());
  ::umask(old_mask);

  EXPECT_EQ(ReadFile(path),
            "{\n"
            "  \"/var/log/Z.log\": {\n"
            "    \"inode\": 3,\n"
            "    \"offset\": 0\n"
            "  },\n"
            "  \"/var/log/a\\u003c\\u0026\\u003e.log\": {\n"
            "    \"inode\": 42,\n"
            "    \"offset\": 1234\n"
            "  },\n"
            "  \"/var/log/b.log\": {\n"
            "    \"inode\": 18446744073709551615,\n"
            "    \"offset\": 7\n"
            "  }\n"
            "}");
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_EQ(ModeOf(dir.File("state")), 0755);
  EXPECT_EQ(ModeOf(dir.File("state/deeper")), 0755);
  struct stat st {};
  EXPECT_NE(::stat((path + ".tmp").c_str(), &st), 0);  // renamed away

  auto loaded = LoadOffsets(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)->Entries(), offsets.Entries());
  EXPECT_EQ((*loaded)->path(), path);

  // Saving again replaces the file.
  offsets.Set("/var/log/b.log", {5, 99});
  ASSERT_TRUE(offsets.Save());
  auto again = LoadOffsets(path);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Get("/var/log/b.log"), (OffsetInfo{5, 99}));
}

TEST(TailOffsets, EmptyAndInvalidUtf8Paths) {
  TailOffsets offsets("unused");
  EXPECT_EQ(offsets.Encode(), "{}");
  offsets.Set("bad\xff.log", {1, 2});
  EXPECT_EQ(offsets.Encode(),
            "{\n  \"bad\\ufffd.log\": {\n    \"inode\": 1,\n    \"offset\": 2\n  }\n}");
  TailOffsets back("unused");
  back.Decode(offsets.Encode());
  EXPECT_EQ(back.Get("bad\xff.log"), std::nullopt);
  EXPECT_EQ(back.Get("bad\uFFFD.log"), (OffsetInfo{1, 2}));
}

TEST(TailOffsets, LoadIgnoresContentThatDoesNotDecode) {
  struct Case {
    const char* content;
    Entries want;
  } cases[] = {
      {"", {}},
      {"not json", {}},
      {"[1, 2]", {}},
      {"{\"a.log\": {\"inode\": 1, \"offset\": 2}", {}},  // cut short
      {"{\"a.log\": {\"inode\": 1, \"offset\": 2}, \"b.log\": 5}", {{"a.log", {1, 2}}}},
      {"{\"a.log\": {\"inode\": -1, \"offset\": 2}, \"b.log\": {\"offset\": 9}}",
       {{"b.log", {0, 9}}}},
      {"{\"a.log\": {\"inode\": 1.5, \"offset\": 2}}", {}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const std::string path = dir.File("offsets.json");
    WriteFile(path, c.content);
    auto loaded = LoadOffsets(path);
    // Undecodable content still loads. Text that is not a complete object gives an empty map,
    // while a well-formed object keeps each entry that decodes. So a non-object value, a negative
    // inode or a fractional number drops only its own entry, and a missing inode reads as 0.
    ASSERT_TRUE(loaded) << c.content;
    EXPECT_EQ((*loaded)->Entries(), c.want) << c.content;
  }
}

TEST(TailOffsets, LoadAndSaveErrors) {
  TempDir dir;
  // A missing file, even inside a missing directory, loads as an empty map rather than an error.
  auto missing = LoadOffsets(dir.File("none/offsets.json"));
  ASSERT_TRUE(missing);
  EXPECT_TRUE((*missing)->Entries().empty());

  // A directory in place of the file cannot be read.
  EXPECT_FALSE(LoadOffsets(dir.path()));

  // A file in place of the parent directory cannot be created over.
  WriteFile(dir.File("plain"), "x");
  TailOffsets offsets(dir.File("plain/offsets.json"));
  auto saved = offsets.Save();
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().message.find("Not a directory"), std::string::npos)
      << saved.error().message;
}

}  // namespace
}  // namespace kestrovan::agent
