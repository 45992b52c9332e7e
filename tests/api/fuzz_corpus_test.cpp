// Every saved input of the web-side fuzz targets (fuzz/corpus/api_*/: the
// seeds, and inputs that once broke something) replayed through the same
// entry points under the normal build, with the same properties checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "../../fuzz/api_entries.h"
#include "support/temp_dir.h"

namespace kestrovan::testing {
namespace {

namespace fs = std::filesystem;

void Replay(const std::string& target, void (*entry)(std::string_view, const fuzz::Fail&)) {
  const fs::path dir = fs::path(KESTROVAN_SOURCE_DIR) / "fuzz" / "corpus" / target;
  std::vector<fs::path> files;
  for (const auto& f : fs::directory_iterator(dir)) {
    if (f.is_regular_file()) files.push_back(f.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 3u) << "the corpus of " << target << " is missing";
  for (const auto& path : files) {
    SCOPED_TRACE(path.string());
    entry(ReadFile(path.string()), [](const std::string& why) { ADD_FAILURE() << why; });
  }
}

TEST(ApiFuzzCorpus, QueryParameters) { Replay("api_query", fuzz::QueryParams); }
TEST(ApiFuzzCorpus, Bodies) { Replay("api_body", fuzz::Bodies); }
TEST(ApiFuzzCorpus, Tokens) { Replay("api_token", fuzz::Tokens); }
TEST(ApiFuzzCorpus, CSV) { Replay("api_csv", fuzz::CSV); }

}  // namespace
}  // namespace kestrovan::testing
