// The web side's files as a graph: a module is a header and its .cpp, an
// edge is an #include "api/x.h" from one module to another. No module may
// reach itself again (no include cycle through two or more modules), and the
// library's internals are reached from the transport alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kestrovan::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kApiDir = fs::path(KESTROVAN_SOURCE_DIR) / "src" / "api";

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Module name -> the modules its files include.
std::map<std::string, std::set<std::string>> includeGraph() {
  std::map<std::string, std::set<std::string>> g;
  const std::regex inc(R"re(#include\s+"api/([A-Za-z0-9_]+)\.h")re");
  for (const auto& e : fs::directory_iterator(kApiDir)) {
    const std::string ext = e.path().extension().string();
    if (ext != ".h" && ext != ".cpp") continue;
    const std::string module = e.path().stem().string();
    g[module];
    const std::string text = readFile(e.path());
    for (auto it = std::sregex_iterator(text.begin(), text.end(), inc);
         it != std::sregex_iterator(); ++it) {
      const std::string to = (*it)[1].str();
      if (to != module) g[module].insert(to);
    }
  }
  return g;
}

TEST(ApiLayering, NoModuleIncludesOneThatIncludesItBack) {
  const auto g = includeGraph();
  ASSERT_GT(g.size(), 10u);
  // Depth-first search with the path on the stack: an edge to a module on
  // the path closes a cycle.
  std::map<std::string, int> state;  // 0 new, 1 on the path, 2 done
  std::vector<std::string> path;
  std::vector<std::string> cycles;
  std::function<void(const std::string&)> visit = [&](const std::string& m) {
    state[m] = 1;
    path.push_back(m);
    auto it = g.find(m);
    if (it != g.end()) {
      for (const std::string& to : it->second) {
        if (state[to] == 1) {
          std::string c;
          for (auto p = std::find(path.begin(), path.end(), to); p != path.end(); ++p)
            c += *p + " -> ";
          cycles.push_back(c + to);
        } else if (state[to] == 0) {
          visit(to);
        }
      }
    }
    path.pop_back();
    state[m] = 2;
  };
  for (const auto& [m, _] : g) {
    if (state[m] == 0) visit(m);
  }
  EXPECT_TRUE(cycles.empty()) << ::testing::PrintToString(cycles);
}

TEST(ApiLayering, LibraryInternalsOnlyInTheTransport) {
  const std::regex internals(
      R"(httplib::detail|process_request|process_and_close_socket|svr_sock_)");
  for (const auto& e : fs::directory_iterator(kApiDir)) {
    if (e.path().filename() == "http.cpp") continue;
    const std::string text = readFile(e.path());
    EXPECT_FALSE(std::regex_search(text, internals)) << e.path().filename();
  }
}

// Handlers see a Context, never the Server.
TEST(ApiLayering, HandlersDoNotSeeTheServer) {
  const auto g = includeGraph();
  for (const auto& [m, to] : g) {
    if (m == "server") continue;
    EXPECT_FALSE(to.contains("server")) << m << " includes api/server.h";
  }
}

}  // namespace
}  // namespace kestrovan::testing
