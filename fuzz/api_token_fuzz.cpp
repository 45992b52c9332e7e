// Fuzz target: see fuzz/api_entries.h (Tokens).
#include <cstdio>
#include <cstdlib>

#include "api_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input is viewed in place; Tokens splits it at its first NUL and checks each property.
  kestrovan::fuzz::Tokens(std::string_view(reinterpret_cast<const char*>(data), size),
                          [](const std::string& why) {
                            std::fprintf(stderr, "property broken: %s\n", why.c_str());
                            // Aborting makes libFuzzer count the input as a crash and save it.
                            std::abort();
                          });
  return 0;
}
