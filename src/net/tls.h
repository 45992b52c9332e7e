// TLS for the TCP syslog input, with OpenSSL: the server's certificate and
// key, and optionally a CA whose certificates every client must present
// (rsyslog's StreamDriverAuthMode="x509/certvalid" on the other side).
// TLS 1.2 is the oldest version spoken.
//
// A session runs on a non-blocking socket: the handshake and the reads are
// driven by the receiving thread as the socket becomes readable (or
// writable, when OpenSSL asks for it).
//
// Threads: a TLSContext is built once and then only used to make sessions,
// from the receiving thread; a TLSSession belongs to one connection.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"

// OpenSSL's own types, declared as its headers do.
struct ssl_st;
struct ssl_ctx_st;

namespace kestrovan::net {

struct TLSFiles {
  std::string cert;  // PEM certificate chain of the server
  std::string key;   // PEM private key of the certificate
  std::string ca;    // PEM CA certificates; set: clients must present a certificate it signed
};

class TLSSession;

class TLSContext {
 public:
  // Loads the files; errors say which file and why ("读取 TLS 证书 x 失败: ...").
  static Result<std::unique_ptr<TLSContext>> Load(const TLSFiles& files);
  ~TLSContext();
  TLSContext(const TLSContext&) = delete;
  TLSContext& operator=(const TLSContext&) = delete;

  // Whether clients must present a certificate.
  bool VerifiesClients() const { return verify_clients_; }
  // A server session on the connected, non-blocking socket `fd` (which the
  // caller keeps owning); null when OpenSSL cannot make one.
  std::unique_ptr<TLSSession> Accept(int fd);

 private:
  TLSContext(ssl_ctx_st* ctx, bool verify) : ctx_(ctx), verify_clients_(verify) {}
  ssl_ctx_st* ctx_;
  bool verify_clients_;
};

class TLSSession {
 public:
  enum class Read {
    kData,       // `got` bytes were read
    kWantRead,   // nothing until the socket is readable again
    kWantWrite,  // nothing until the socket is writable (a handshake or key update)
    kClosed,     // the peer closed the session
    kFailed,     // the handshake or the session failed; Failure() says why
  };

  explicit TLSSession(ssl_st* ssl) : ssl_(ssl) {}
  ~TLSSession();
  TLSSession(const TLSSession&) = delete;
  TLSSession& operator=(const TLSSession&) = delete;

  // Reads up to `n` bytes into `buf`, going through the handshake first.
  Read ReadSome(char* buf, size_t n, size_t& got);
  // Whether the handshake has completed.
  bool Established() const;
  // What made the last read fail (OpenSSL's reason, or the certificate check's).
  const std::string& Failure() const { return failure_; }

 private:
  ssl_st* ssl_;
  std::string failure_;
};

}  // namespace kestrovan::net
