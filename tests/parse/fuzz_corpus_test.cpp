// Every saved fuzz input (fuzz/corpus/<target>/*: the seeds, and inputs that
// once broke something) replayed through all three line entry points under
// the normal build: each returns a record or an error, and the properties the
// fuzz targets enforce hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "parse/combined.h"
#include "parse/detect.h"
#include "parse/jsonlog.h"
#include "support/record_checks.h"
#include "support/temp_dir.h"

namespace kestrovan::parse {
namespace {

namespace fs = std::filesystem;
using testing::ParsedBy;
using testing::RecordProblem;

std::vector<fs::path> CorpusFiles() {
  std::vector<fs::path> files;
  for (const auto& dir :
       fs::directory_iterator(fs::path(KESTROVAN_SOURCE_DIR) / "fuzz" / "corpus")) {
    // api_* hold the web side's inputs (tests/api replays them).
    if (dir.path().filename().string().starts_with("api_")) continue;
    for (const auto& f : fs::directory_iterator(dir.path()))
      if (f.is_regular_file()) files.push_back(f.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

const char kPrevious[] =
    R"(9.9.9.9 - - [10/Oct/2023:13:55:36 +0800] "GET /prev?q HTTP/1.1" 200 1 "r" "ua" 8.8.8.8 1 2 x gzip)";

TEST(FuzzCorpus, EveryInputThroughEveryEntryPoint) {
  const auto files = CorpusFiles();
  ASSERT_GE(files.size(), 60u) << "the corpus is missing";
  model::AccessRecord reused;  // one record for every line, as the agent keeps it
  int parsed = 0;
  for (const auto& path : files) {
    const std::string line = testing::ReadFile(path.string());
    SCOPED_TRACE(path.string());
    struct Entry {
      ParsedBy by;
      Status (*parse)(std::string_view, model::AccessRecord&);
    } entries[] = {
        {ParsedBy::kText,
         [](std::string_view l, model::AccessRecord& r) { return Combined(l, r); }},
        {ParsedBy::kJSON, [](std::string_view l, model::AccessRecord& r) { return JSONLog(l, r); }},
        {ParsedBy::kEither,
         [](std::string_view l, model::AccessRecord& r) {
           return ParseLine(l, LineFormat::kAuto, r);
         }},
    };
    for (const auto& e : entries) {
      // The reused record holds a request, so anything a parse leaves
      // behind from the previous line shows.
      ASSERT_TRUE(Combined(kPrevious, reused));
      const Status st = e.parse(line, reused);
      EXPECT_EQ(RecordProblem(st, reused, e.by), "");
      model::AccessRecord fresh;
      const Status freshSt = e.parse(line, fresh);
      ASSERT_EQ(st.has_value(), freshSt.has_value());
      if (st) {
        ++parsed;
        EXPECT_TRUE(testing::SameRecord(reused, fresh));
      } else {
        EXPECT_EQ(st.error().message, freshSt.error().message);
      }
    }
  }
  EXPECT_GT(parsed, 40) << "the corpus should hold many lines that parse";
}

}  // namespace
}  // namespace kestrovan::parse
