/*
 * Tests line splitting and file replay: LineSplitter cuts fed chunks into lines for a sink, and
 * replayOne and Replay push whole plain or gzip files through it. Gzip builds gzip test data with
 * zlib, and ReplayTest writes each case as a file in a temporary directory. The checks cover chunk
 * boundaries, CRLF endings, the too-long limit, gzip errors, per-file progress, and Replay's
 * all-or-nothing start and final Close.
 */
#include "agent/replay.h"

#include <zlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/fake_sink.h"
#include "agent/line_reader.h"
#include "support/temp_dir.h"

namespace kestrovan::agent {
namespace {

using kestrovan::testing::TempDir;
using kestrovan::testing::WriteFile;
using testing::FakeSink;
using Lines = std::vector<std::string>;

// One gzip member holding `data`.
std::string Gzip(std::string_view data) {
  z_stream zs{};
  // Window bits of 15 + 16 ask zlib for a gzip header and trailer instead of a zlib wrapper.
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // Sized from deflateBound with some slack, so the single Z_FINISH call can complete the stream
  // in one pass.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(LineSplitter, ChunkBoundariesDoNotMatter) {
  const std::string data = "alpha\r\nbeta\n\ngamma line\r\n" + std::string(70000, 'x') + "\nlast";
  const Lines want = {"alpha", "beta", "", "gamma line", std::string(70000, 'x'), "last"};
  // A chunk size of 1 splits every CRLF across two feeds, and 1 MiB takes the whole input at once;
  // the lines must come out the same for each size.
  for (size_t chunk : {1, 2, 3, 7, 64, 4096, 1 << 20}) {
    FakeSink sink;
    LineSplitter lines;
    for (size_t i = 0; i < data.size(); i += chunk) {
      ASSERT_TRUE(lines.Feed(std::string_view(data).substr(i, chunk), sink, "t"));
    }
    // The trailing "last" has no newline, so its 4 bytes stay held until Finish hands them over.
    EXPECT_EQ(lines.held(), 4);
    EXPECT_TRUE(lines.Finish(sink));
    EXPECT_EQ(sink.Lines(), want) << "chunk " << chunk;
  }
}

TEST(LineSplitter, SkipPolicyDropsTooLongLinesAndGoesOn) {
  FakeSink sink;
  LineSplitter lines(LineSplitter::TooLong::kSkip);
  const std::string big(LineSplitter::kMaxLineBuffer, 'y');
  // The kMaxLineBuffer-byte line arrives in two feeds, and under kSkip it is dropped and counted.
  // "b" then passes, and "c" stays held because Finish is never called.
  ASSERT_TRUE(lines.Feed("a\n" + big.substr(0, 3000000), sink, "t"));
  ASSERT_TRUE(lines.Feed(big.substr(3000000) + "\nb\nc", sink, "t"));
  EXPECT_EQ(lines.skipped(), 1);
  EXPECT_EQ(lines.held(), 1);
  EXPECT_EQ(sink.Lines(), (Lines{"a", "b"}));
}

class ReplayTest : public ::testing::Test {
 protected:
  std::string Put(const std::string& name, std::string_view content) {
    std::string path = dir_.File(name);
    WriteFile(path, content);
    return path;
  }
  TempDir dir_;
  FakeSink sink_;
};

TEST_F(ReplayTest, PlainAndGzipFiles) {
  struct Case {
    const char* name;
    std::string content;
    Lines want;
  } cases[] = {
      {"plain.log", "a 1\nb 2\n", {"a 1", "b 2"}},
      {"crlf.log", "a\r\nb\r\n", {"a", "b"}},
      {"nonl.log", "a\nlast", {"a", "last"}},
      {"empty-lines.log", "\n\nx\n", {"", "", "x"}},
      {"empty.log", "", {}},
      {"b.log.gz", Gzip("g1\ng2\n"), {"g1", "g2"}},
      {"multi.log.gz", Gzip("m1\nm2") + Gzip("tail\nm3\n"), {"m1", "m2tail", "m3"}},
      {"c.log.GZ", "upper\n", {"upper"}},  // not ".gz": plain
      {"big.log.gz",
       Gzip(std::string(3 << 20, 'z') + "\nend\n"),
       {std::string(3 << 20, 'z'), "end"}},
  };
  for (const auto& c : cases) {
    FakeSink sink;
    // Gzip is chosen by a case-sensitive ".gz" suffix, and concatenated members read as one
    // stream, so "m2" and "tail" join into a single line.
    auto st = replayOne(sink, Put(c.name, c.content));
    ASSERT_TRUE(st) << c.name << ": " << st.error().message;
    EXPECT_EQ(sink.Lines(), c.want) << c.name;
  }
}

TEST_F(ReplayTest, Failures) {
  struct Case {
    const char* name;
    std::string content;  // the file is not created when empty
    std::string want_error;
  } cases[] = {
      {"missing.log", "", "open " + dir_.File("missing.log") + ": No such file or directory"},
      {"d.gz", "plain text, not gzip\n", "gzip " + dir_.File("d.gz") + ": incorrect header check"},
      {"cut.gz", Gzip("abcdefgh\n").substr(0, 12), "unexpected end of file"},
      {"junk.gz", Gzip("ok\n") + "junk", "incorrect header check"},
  };
  for (const auto& c : cases) {
    // Empty content means the file is left uncreated, which gives the missing-file case.
    std::string path = c.content.empty() ? dir_.File(c.name) : Put(c.name, c.content);
    FakeSink sink;
    auto st = replayOne(sink, path);
    ASSERT_FALSE(st) << c.name;
    // Only a substring is matched, since the message carries the path as well as the zlib wording.
    EXPECT_NE(st.error().message.find(c.want_error), std::string::npos) << st.error().message;
  }
}

TEST_F(ReplayTest, LongestLine) {
  const size_t max = LineSplitter::kMaxLine;  // 4194303
  const std::string longest(max, 'x');
  const std::string too_long(max + 1, 'x');
  struct Case {
    const char* name;
    std::string content;
    bool ok;
  } cases[] = {
      {"max-nl.log", "a\n" + longest + "\nb\n", true},
      {"max-last.log", "a\n" + longest, true},
      {"over-nl.log", "a\n" + too_long + "\nb\n", false},
      {"over-last.log", "a\n" + too_long, false},
  };
  // A line of exactly kMaxLine bytes passes whether or not a newline ends it. One byte more fails
  // the replay after "a" was delivered, and nothing after the long line reaches the sink.
  for (const auto& c : cases) {
    FakeSink sink;
    auto st = replayOne(sink, Put(c.name, c.content));
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    Lines got = sink.Lines();
    if (c.ok) {
      ASSERT_GE(got.size(), 2u) << c.name;
      EXPECT_EQ(got[1].size(), max) << c.name;
    } else {
      EXPECT_NE(st.error().message.find("行过长"), std::string::npos) << st.error().message;
      EXPECT_EQ(got, Lines{"a"}) << c.name;
    }
  }
}

TEST_F(ReplayTest, ProgressPerFileThenClose) {
  std::vector<std::string> files = {Put("a.log", "1\n2\n"), Put("b.log.gz", Gzip("3\n")),
                                    Put("c.log", "4\n5\n6")};
  std::vector<int64_t> progress;
  std::vector<std::pair<int64_t, int64_t>> bytes;
  auto st = Replay(
      sink_, files, [&](int64_t lines) { progress.push_back(lines); },
      [&](const std::string& path, int64_t read, int64_t size) {
        if (path == files[0]) bytes.emplace_back(read, size);
      });
  ASSERT_TRUE(st) << st.error().message;
  // Progress reports the running line total after each file (2, then 3, then 6), and the byte
  // callback for a.log ends at 4 of its 4 bytes.
  EXPECT_EQ(progress, (std::vector<int64_t>{2, 3, 6}));
  EXPECT_EQ(bytes, (std::vector<std::pair<int64_t, int64_t>>{{4, 4}}));
  EXPECT_EQ(sink_.Lines(), (Lines{"1", "2", "3", "4", "5", "6"}));
  // Close runs once, after the last file.
  EXPECT_EQ(sink_.Closes(), 1);
}

TEST_F(ReplayTest, FailingFileStopsWithoutClose) {
  std::vector<std::string> files = {Put("a.log", "1\n"), Put("d.gz", "not gzip"),
                                    Put("c.log", "never\n")};
  int calls = 0;
  // Every file is checked before the first line is handed over: a bad file
  // anywhere in the list stops the replay before anything is ingested.
  auto st = Replay(sink_, files, [&](int64_t) { ++calls; });
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("gzip " + files[1]), std::string::npos) << st.error().message;
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(sink_.Lines(), Lines{});
  EXPECT_EQ(sink_.Closes(), 0);

  // The close's error is the replay's result.
  FakeSink failing;
  failing.SetFlushError("disk full");
  // A sink whose flush fails makes Replay's final close fail, and that error becomes the replay's
  // result.
  auto closed = Replay(failing, std::vector<std::string>{files[0]});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "disk full");
}

}  // namespace
}  // namespace kestrovan::agent
