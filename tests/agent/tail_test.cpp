#include "agent/tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent/fake_sink.h"
#include "support/temp_dir.h"

namespace kestrovan::agent {
namespace {

using kestrovan::testing::ReadFile;
using kestrovan::testing::TempDir;
using kestrovan::testing::WriteFile;
using testing::FakeSink;
using Lines = std::vector<std::string>;

void Append(const std::string& path, std::string_view text) {
  std::ofstream f(path, std::ios::binary | std::ios::app);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
  ASSERT_TRUE(f.good()) << path;
}

uint64_t InodeOfPath(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return inodeOf(st);
}

// One follower running on its own thread until Stop.
class Follow {
 public:
  Follow(FakeSink& sink, const std::string& path, TailOffsets& offsets,
         TailOptions options = Fast())
      : thread_([&sink, path, &offsets, options, this] {
          result_ = Tail(sink, path, offsets, stop_, options);
        }) {}
  ~Follow() {
    if (thread_.joinable()) Stop();
  }
  Status Stop() {
    stop_.Fire();
    thread_.join();
    return result_;
  }
  static TailOptions Fast() { return {.poll_period = std::chrono::milliseconds(5)}; }

 private:
  StopSignal stop_;
  Status result_;
  std::thread thread_;
};

class TailTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string log_ = dir_.File("access.log");
  TailOffsets offsets_{dir_.File("offsets.json")};
  FakeSink sink_;
};

TEST_F(TailTest, StartPositionFromTheOffsets) {
  // "aa\nbb\ncc\n" is 9 bytes; "dd\n" is appended once the follower runs.
  WriteFile(log_, "aa\nbb\ncc\n");
  const uint64_t ino = InodeOfPath(log_);
  struct Case {
    const char* name;
    std::optional<OffsetInfo> entry;
    Lines want;
  } cases[] = {
      {"no entry", std::nullopt, {"aa", "bb", "cc", "dd"}},
      {"same inode", OffsetInfo{ino, 3}, {"bb", "cc", "dd"}},
      {"at the end", OffsetInfo{ino, 9}, {"dd"}},
      {"other inode", OffsetInfo{ino + 1, 3}, {"aa", "bb", "cc", "dd"}},
      {"file now shorter", OffsetInfo{ino, 100}, {"aa", "bb", "cc", "dd"}},
  };
  for (const auto& c : cases) {
    WriteFile(log_, "aa\nbb\ncc\n");
    ASSERT_EQ(InodeOfPath(log_), ino);
    TailOffsets offsets(dir_.File("offsets.json"));
    if (c.entry) offsets.Set(log_, *c.entry);
    FakeSink sink;
    Follow follow(sink, log_, offsets);
    Append(log_, "dd\n");
    ASSERT_TRUE(sink.WaitForLines(c.want.size())) << c.name;
    ASSERT_TRUE(follow.Stop()) << c.name;
    EXPECT_EQ(sink.Lines(), c.want) << c.name;
    EXPECT_EQ(offsets.Get(log_), (OffsetInfo{ino, 12})) << c.name;
  }
}

TEST_F(TailTest, AppendsArePickedUpAndAnUnfinishedLineWaits) {
  WriteFile(log_, "l1\nl2\n");
  {
    Follow follow(sink_, log_, offsets_);
    ASSERT_TRUE(sink_.WaitForLines(2));
    Append(log_, "l3\r\npart");
    ASSERT_TRUE(sink_.WaitForLines(3));
    ASSERT_TRUE(follow.Stop());
  }
  EXPECT_EQ(sink_.Lines(), (Lines{"l1", "l2", "l3"}));
  const OffsetInfo want{InodeOfPath(log_), 10};  // just after "l3\r\n"
  EXPECT_EQ(offsets_.Get(log_), want);
  // On stop the lines are flushed, then the offsets saved.
  EXPECT_EQ(sink_.FlushedLines(), 3u);
  auto saved = LoadOffsets(offsets_.path());
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)->Get(log_), want);

  // A restart resumes at the saved offset and reads the finished line whole.
  FakeSink sink;
  Follow follow(sink, log_, **saved);
  Append(log_, "ial\n");
  ASSERT_TRUE(sink.WaitForLines(1));
  ASSERT_TRUE(follow.Stop());
  EXPECT_EQ(sink.Lines(), Lines{"partial"});
}

TEST_F(TailTest, RotationByRename) {
  WriteFile(log_, "a1\n");
  const uint64_t old_ino = InodeOfPath(log_);
  Follow follow(sink_, log_, offsets_);
  ASSERT_TRUE(sink_.WaitForLines(1));
  // The writer keeps writing to the renamed file for a while; then a new file
  // appears at the path.
  ASSERT_EQ(std::rename(log_.c_str(), (log_ + ".1").c_str()), 0);
  Append(log_ + ".1", "a2\na3");
  WriteFile(log_, "b1\n");
  ASSERT_TRUE(sink_.WaitForLines(4));
  Append(log_, "b2\n");
  ASSERT_TRUE(sink_.WaitForLines(5));
  ASSERT_TRUE(follow.Stop());
  EXPECT_EQ(sink_.Lines(), (Lines{"a1", "a2", "a3", "b1", "b2"}));
  EXPECT_NE(InodeOfPath(log_), old_ino);
  EXPECT_EQ(offsets_.Get(log_), (OffsetInfo{InodeOfPath(log_), 6}));
}

TEST_F(TailTest, TruncationInPlaceStartsOver) {
  WriteFile(log_, "aaaa\nbbbb\n");
  const uint64_t ino = InodeOfPath(log_);
  Follow follow(sink_, log_, offsets_);
  ASSERT_TRUE(sink_.WaitForLines(2));
  WriteFile(log_, "c\n");  // truncates and writes, same inode
  ASSERT_EQ(InodeOfPath(log_), ino);
  ASSERT_TRUE(sink_.WaitForLines(3));
  Append(log_, "d\n");
  ASSERT_TRUE(sink_.WaitForLines(4));
  ASSERT_TRUE(follow.Stop());
  EXPECT_EQ(sink_.Lines(), (Lines{"aaaa", "bbbb", "c", "d"}));
  EXPECT_EQ(offsets_.Get(log_), (OffsetInfo{ino, 4}));
}

TEST_F(TailTest, DeletedFileIsKeptOpen) {
  WriteFile(log_, "a\n");
  const uint64_t ino = InodeOfPath(log_);
  Follow follow(sink_, log_, offsets_);
  ASSERT_TRUE(sink_.WaitForLines(1));
  const int writer = ::open(log_.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::unlink(log_.c_str()), 0);
  ASSERT_EQ(::write(writer, "b\n", 2), 2);
  ASSERT_TRUE(sink_.WaitForLines(2));
  ::close(writer);
  ASSERT_TRUE(follow.Stop());
  EXPECT_EQ(sink_.Lines(), (Lines{"a", "b"}));
  EXPECT_EQ(offsets_.Get(log_), (OffsetInfo{ino, 4}));
}

TEST_F(TailTest, PeriodicSaveFollowsAFlush) {
  WriteFile(log_, "x\ny\n");
  Follow follow(
      sink_, log_, offsets_,
      {.poll_period = std::chrono::milliseconds(5), .save_period = std::chrono::milliseconds(1)});
  ASSERT_TRUE(sink_.WaitForLines(2));
  // Flushes run one after another on the follower's thread, each followed by
  // a save: two more flushes mean at least one save after the lines.
  const int flushes = sink_.Flushes();
  ASSERT_TRUE(sink_.WaitForFlushes(flushes + 2));
  auto saved = LoadOffsets(offsets_.path());
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)->Get(log_), (OffsetInfo{InodeOfPath(log_), 4}));
  ASSERT_TRUE(follow.Stop());
}

TEST_F(TailTest, Failures) {
  // A file that cannot be read (a directory) ends the follower.
  StopSignal stop;
  auto unreadable = Tail(sink_, dir_.path(), offsets_, stop);
  ASSERT_FALSE(unreadable);
  EXPECT_NE(unreadable.error().message.find("Is a directory"), std::string::npos);
  // A file that does not exist yet is waited for until the stop.
  {
    FakeSink other;
    TailOffsets other_offsets(dir_.File("other.json"));
    Follow waiting(other, dir_.File("none.log"), other_offsets);
    WriteFile(dir_.File("none.log"), "x\n");
    ASSERT_TRUE(other.WaitForLines(1));
    ASSERT_TRUE(waiting.Stop());
  }

  // A failing final flush is returned, and the offsets are not saved.
  WriteFile(log_, "a\n");
  sink_.SetFlushError("disk full");
  Follow follow(sink_, log_, offsets_);
  ASSERT_TRUE(sink_.WaitForLines(1));
  auto stopped = follow.Stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "disk full");
  struct stat st {};
  EXPECT_NE(::stat(offsets_.path().c_str(), &st), 0);
}

}  // namespace
}  // namespace kestrovan::agent
