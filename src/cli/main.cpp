/*
 * Passes the arguments after the program name to cli::Run and returns its status.
 */
#include "cli/cli.h"

int main(int argc, char** argv) {
  return kestrovan::cli::Run(std::vector<std::string>(argv + 1, argv + argc));
}
