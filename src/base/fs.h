// Path text and directory creation, one behaviour each.
//
// Paths here are the operator's own (flags, the database's folder), never
// taken from log data. The text functions only look at '/' separators; they
// do not touch the file system.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrovan::fs {

// The directory part of a path: everything before the last '/', "." when
// there is none ("a.db"), "/" for a file in the root ("/a.db").
std::string DirOf(std::string_view path);

// dir and name joined by one '/': "d" + "n" = "d/n", "d/" + "n" = "d/n";
// an empty dir gives name alone.
std::string Join(std::string_view dir, std::string_view name);

// Like `mkdir -p`: creates dir and its missing parents with `mode` (before the
// umask). An existing directory (also one another process made meanwhile) is
// fine; an existing non-directory fails with "mkdir <dir>: Not a directory".
// Trailing slashes are ignored; "" does nothing.
Status MakeDirs(const std::string& dir, unsigned mode = 0755);

// The path made absolute against the current directory, without resolving
// links or "..": "a.db" in /srv gives "/srv/a.db"; an absolute path comes
// back unchanged. When the current directory cannot be read, the path as given.
std::string Absolute(std::string_view path);

}  // namespace kestrovan::fs
