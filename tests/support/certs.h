// Certificates for the TLS tests, made in the test's temporary directory
// with the openssl command (Debian's): a CA, a server certificate for
// 127.0.0.1 and a client certificate signed by it, and a client
// certificate of another CA that the server must refuse. EC keys (P-256),
// valid for two days.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace kestrovan::testing {

struct TestCerts {
  std::string ca;                       // the CA's certificate (PEM)
  std::string server_cert, server_key;  // for 127.0.0.1, signed by the CA
  std::string client_cert, client_key;  // signed by the CA
  std::string rogue_cert, rogue_key;    // signed by another CA
};

// Makes them under dir/certs; a test failure (and false) when openssl fails.
::testing::AssertionResult MakeTestCerts(const TempDir& dir, TestCerts& out);

}  // namespace kestrovan::testing
