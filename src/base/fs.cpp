/*
 * Path helpers over POSIX calls: the directory part of a path, joining, recursive directory
 * creation and resolving against the working directory.
 */
#include "base/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kestrovan::fs {

std::string DirOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  // "a" gives ".", "/a" gives "/", "a/b/c" gives "a/b".
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

Status MakeDirs(const std::string& dir, unsigned mode) {
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  if (d.empty()) return {};
  struct stat st {};
  // An existing directory is success; an existing non-directory fails with ENOTDIR.
  if (::stat(d.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(ErrnoError("mkdir " + d, ENOTDIR));
  }
  // Parents are made first; recursion stops at a leading slash or a name without one.
  if (const auto slash = d.rfind('/'); slash != std::string::npos && slash > 0) {
    KV_TRY(MakeDirs(d.substr(0, slash), mode));
  }
  if (::mkdir(d.c_str(), static_cast<mode_t>(mode)) != 0) {
    const int err = errno;
    // Another process may have created it meanwhile.
    if (::stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(ErrnoError("mkdir " + d, err));
  }
  return {};
}

std::string Absolute(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  std::string cwd(256, '\0');
  // The buffer doubles while getcwd reports ERANGE; any other failure returns the path unchanged.
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return std::string(path);
    cwd.resize(cwd.size() * 2);
  }
  // Cuts the buffer at the terminating NUL before joining.
  cwd.resize(cwd.find('\0'));
  return path.empty() ? cwd : Join(cwd, path);
}

}  // namespace kestrovan::fs
