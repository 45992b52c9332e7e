// The crawler-verification flags of the ingest commands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace kestrovan::cli {
namespace {

using testing::RunKestrovan;
using testing::TempDir;

// A -dns value that is no IPv4 address with an optional port is a usage
// error, never a silent fall back to the system's resolver.
TEST(SpiderFlags, BadDNSServerIsAUsageError) {
  TempDir dir;
  const std::string db = dir.File("main.db");
  for (const char* bad : {"localhost", "127.0.0.1:0", "127.0.0.1:70000", "::1", "1.2.3.4:x"}) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"tail", "-db", db, "-dns", bad, "a.log"},
          std::vector<std::string>{"listen", "-db", db, "-dns", bad},
          std::vector<std::string>{"replay", "-db", db, "-verify-spider", "-dns", bad, "a.log"}}) {
      auto r = RunKestrovan(args);
      EXPECT_EQ(r.exit_code, 2) << args[0] << " " << bad;
      EXPECT_TRUE(r.err.starts_with("-dns: ")) << args[0] << " " << bad << ": " << r.err;
      EXPECT_NE(r.err.find(bad), std::string::npos) << r.err;
    }
  }
}

}  // namespace
}  // namespace kestrovan::cli
