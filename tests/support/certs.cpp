/*
 * Builds a throwaway certificate set for TLS tests by running the openssl command once per step
 * and turning any non-zero exit into a gtest failure. Five key-and-request commands run first, two
 * of them self-signed roots. The three requests are then signed: the server and client ones by the
 * test CA, the rogue one by the second CA. The sequence stops at the first failing step, and all
 * named outputs land under dir/certs.
 */
#include "support/certs.h"

#include <filesystem>
#include <vector>

#include "support/process.h"

namespace kestrovan::testing {
namespace {

constexpr const char* kOpenSSL = "/usr/bin/openssl";

::testing::AssertionResult run(const std::vector<std::string>& argv) {
  const ProcessResult r = RunProcess(argv);
  // Success only on exit code zero; otherwise the failure message carries the whole command line,
  // the exit code and openssl's standard error.
  if (r.exit_code == 0) return ::testing::AssertionSuccess();
  std::string cmd;
  for (const std::string& a : argv) cmd += a + " ";
  return ::testing::AssertionFailure() << cmd << "failed (" << r.exit_code << "): " << r.err;
}

// A key and a certificate request for `subject`, in one step.
std::vector<std::string> newKey(const std::string& key, const std::string& out,
                                const std::string& subject, bool self_signed) {
  // -nodes leaves the private key unencrypted, so later steps need no passphrase; the curve option
  // makes it a P-256 EC key.
  std::vector<std::string> argv = {kOpenSSL,  "req",  "-new",     "-nodes",
                                   "-newkey", "ec",   "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                   "-keyout", key,    "-out",     out,
                                   "-subj",   subject};
  if (self_signed) {
    // -x509 goes at index 2, right after the binary and "req"; with it the output is a self-signed
    // certificate valid for two days instead of a request.
    argv.insert(argv.begin() + 2, "-x509");
    argv.insert(argv.end(), {"-days", "2"});
  }
  return argv;
}

// Signs the request `csr` with the CA into `cert`, with `ext` (an extension
// line, or "") added.
::testing::AssertionResult sign(const std::string& csr, const std::string& ca,
                                const std::string& ca_key, const std::string& cert,
                                const std::string& ext) {
  std::vector<std::string> argv = {kOpenSSL, "x509", "-req",   "-in",  csr,
                                   "-CA",    ca,     "-CAkey", ca_key, "-CAcreateserial",
                                   "-out",   cert,   "-days",  "2"};
  if (!ext.empty()) {
    // The extension line is written beside the certificate, e.g. certs/server.pem.ext, and passed
    // through -extfile.
    const std::string file = cert + ".ext";
    WriteFile(file, ext + "\n");
    argv.insert(argv.end(), {"-extfile", file});
  }
  return run(argv);
}

}  // namespace

::testing::AssertionResult MakeTestCerts(const TempDir& dir, TestCerts& out) {
  const std::string d = dir.File("certs");
  std::filesystem::create_directories(d);
  const std::string ca_key = d + "/ca.key", rogue_ca = d + "/rogue-ca.pem",
                    rogue_ca_key = d + "/rogue-ca.key";
  out.ca = d + "/ca.pem";
  out.server_cert = d + "/server.pem";
  out.server_key = d + "/server.key";
  out.client_cert = d + "/client.pem";
  out.client_key = d + "/client.key";
  out.rogue_cert = d + "/rogue.pem";
  out.rogue_key = d + "/rogue.key";
  // Both CA keys and certificates must exist before the signing steps below; the first failing
  // command's result is returned at once.
  for (const auto& argv : {newKey(ca_key, out.ca, "/CN=kestrovan test CA", true),
                           newKey(rogue_ca_key, rogue_ca, "/CN=another CA", true),
                           newKey(out.server_key, d + "/server.csr", "/CN=127.0.0.1", false),
                           newKey(out.client_key, d + "/client.csr", "/CN=web1", false),
                           newKey(out.rogue_key, d + "/rogue.csr", "/CN=intruder", false)}) {
    if (auto r = run(argv); !r) return r;
  }
  if (auto r = sign(d + "/server.csr", out.ca, ca_key, out.server_cert,
                    "subjectAltName=IP:127.0.0.1,DNS:localhost");
      !r)
    return r;
  if (auto r =
          sign(d + "/client.csr", out.ca, ca_key, out.client_cert, "extendedKeyUsage=clientAuth");
      !r)
    return r;
  // The rogue certificate has the same clientAuth usage as the client one, so only its issuer
  // differs; this last step's result is the function's.
  return sign(d + "/rogue.csr", rogue_ca, rogue_ca_key, out.rogue_cert,
              "extendedKeyUsage=clientAuth");
}

}  // namespace kestrovan::testing
