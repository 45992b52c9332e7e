// The embedded web files: every one served with its content type, the large
// ones gzip-compressed to clients that accept it, ETag and 304.
#include "api/web_files.h"
#include "api_fixture.h"

namespace kestrovan::testing {
namespace {

class StaticTest : public ApiTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartServer()); }
};

TEST_F(StaticTest, EveryEmbeddedFile) {
  bool has_vendor = false;
  ASSERT_FALSE(api::EmbeddedWebFiles().empty());
  for (const api::WebFile& f : api::EmbeddedWebFiles()) {
    const std::string path(f.path);
    const std::string plain =
        f.gzipped ? api::Gunzip(f.data).value_or("<not gzip>") : std::string(f.data);
    has_vendor = has_vendor || path.starts_with("/vendor/");
    Reply r = GetAnon(path);  // no Accept-Encoding: the plain bytes
    ASSERT_EQ(r.status, 200) << path;
    EXPECT_TRUE(r.body == plain) << path;
    EXPECT_EQ(r.Header("Content-Encoding"), "") << path;
    const std::string type = r.Header("Content-Type");
    if (path.ends_with(".html")) EXPECT_EQ(type, "text/html; charset=utf-8");
    if (path.ends_with(".js")) EXPECT_EQ(type, "text/javascript; charset=utf-8");
    if (path.ends_with(".css")) EXPECT_EQ(type, "text/css; charset=utf-8");
    const std::string etag = r.Header("ETag");
    ASSERT_FALSE(etag.empty()) << path;

    Reply again = GetAnon(path, {{"If-None-Match", etag}});
    EXPECT_EQ(again.status, 304) << path;
    EXPECT_TRUE(again.body.empty());

    Reply gz = GetAnon(path, {{"Accept-Encoding", "gzip, deflate, br"}});
    ASSERT_EQ(gz.status, 200) << path;
    if (f.gzipped) {
      EXPECT_EQ(gz.Header("Content-Encoding"), "gzip") << path;
      EXPECT_EQ(gz.headers.count("Content-Encoding"), 1u) << path;
      // The client undoes the one declared encoding; a second one would show.
      EXPECT_TRUE(gz.body == plain) << path;
      EXPECT_NE(gz.Header("ETag"), etag) << path;  // another representation
      EXPECT_EQ(
          GetAnon(path, {{"Accept-Encoding", "gzip"}, {"If-None-Match", gz.Header("ETag")}}).status,
          304);
      EXPECT_EQ(GetAnon(path, {{"Accept-Encoding", "gzip;q=0"}}).Header("Content-Encoding"), "");
    }
  }
  EXPECT_TRUE(GetAnon("/").body == GetAnon("/index.html").body);
  if (!has_vendor) {
    // Built without the npm step: the libraries are missing, the page says so.
    EXPECT_EQ(GetAnon("/vendor/vue.runtime.esm-browser.prod.js").status, 404);
    EXPECT_EQ(GetAnon("/vendor/echarts.min.js").status, 404);
  } else {
    EXPECT_EQ(GetAnon("/vendor/vue.runtime.esm-browser.prod.js").status, 200);
    EXPECT_EQ(GetAnon("/vendor/echarts.min.js").status, 200);
  }
  EXPECT_EQ(GetAnon("/../CMakeLists.txt").status, 404);
  EXPECT_EQ(GetAnon("/vendor/").status, 404);
}

}  // namespace
}  // namespace kestrovan::testing
