// A temporary directory removed with everything in it when the object dies.
#pragma once

#include <string>
#include <string_view>

namespace kestrovan::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with `name`.
  std::string File(std::string_view name) const;

 private:
  std::string path_;
};

// Writes `content` to `path`, replacing it. Fails the current test on error.
void WriteFile(const std::string& path, std::string_view content);
std::string ReadFile(const std::string& path);

}  // namespace kestrovan::testing
