// Runs a program to completion and captures its output, for tests of the
// command line. Standard input is /dev/null.
#pragma once

#include <string>
#include <vector>

namespace kestrovan::testing {

struct ProcessResult {
  int exit_code = -1;  // exit status, or 128 + signal number
  std::string out;     // standard output
  std::string err;     // standard error
};

// argv[0] is the program path. `env` entries ("NAME=value") are added to the
// inherited environment.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env = {});

// Runs the kestrovan executable under test with the given arguments.
ProcessResult RunKestrovan(const std::vector<std::string>& args,
                           const std::vector<std::string>& env = {});

}  // namespace kestrovan::testing
