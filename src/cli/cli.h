// The command line: picks the command from the first argument and runs it.
#pragma once

#include <string>
#include <vector>

namespace kestrovan::cli {

inline constexpr const char* kVersion = "0.1.0-m3";

// Runs the program with the arguments after the program name and returns the
// process exit status (0 success or help, 1 runtime failure, 2 usage error).
int Run(const std::vector<std::string>& args);

}  // namespace kestrovan::cli
