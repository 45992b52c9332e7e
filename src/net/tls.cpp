#include "net/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <fmt/format.h>

namespace kestrovan::net {
namespace {

// OpenSSL's queued errors as one text (the queue is emptied).
std::string sslErrors() {
  std::string out;
  while (const unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "未知错误" : out;
}

}  // namespace

Result<std::unique_ptr<TLSContext>> TLSContext::Load(const TLSFiles& files) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return Fail(fmt::format("TLS 初始化失败: {}", sslErrors()));
  std::unique_ptr<TLSContext> c(new TLSContext(ctx, !files.ca.empty()));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Syslog senders resume rarely and keep one connection: no session cache,
  // and no TLS 1.3 session tickets. A ticket is sent after the handshake; a
  // sender that closes without reading it makes its kernel answer with a
  // reset, which throws away the lines it sent last before they are read.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_use_certificate_chain_file(ctx, files.cert.c_str()) != 1)
    return Fail(fmt::format("读取 TLS 证书 {} 失败: {}", files.cert, sslErrors()));
  if (SSL_CTX_use_PrivateKey_file(ctx, files.key.c_str(), SSL_FILETYPE_PEM) != 1)
    return Fail(fmt::format("读取 TLS 私钥 {} 失败: {}", files.key, sslErrors()));
  if (SSL_CTX_check_private_key(ctx) != 1)
    return Fail(fmt::format("TLS 私钥 {} 与证书 {} 不匹配", files.key, files.cert));
  if (!files.ca.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, files.ca.c_str(), nullptr) != 1)
      return Fail(fmt::format("读取 CA 证书 {} 失败: {}", files.ca, sslErrors()));
    // The CA's name goes into the certificate request, so that a client
    // holding several certificates picks the right one.
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(files.ca.c_str()))
      SSL_CTX_set_client_CA_list(ctx, names);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return c;
}

TLSContext::~TLSContext() { SSL_CTX_free(ctx_); }

std::unique_ptr<TLSSession> TLSContext::Accept(int fd) {
  SSL* ssl = SSL_new(ctx_);
  if (ssl == nullptr) return nullptr;
  if (SSL_set_fd(ssl, fd) != 1) {
    SSL_free(ssl);
    return nullptr;
  }
  SSL_set_accept_state(ssl);
  return std::make_unique<TLSSession>(ssl);
}

TLSSession::~TLSSession() {
  // No close_notify back: the peer is gone or being dropped, and a write
  // could only block or fail.
  SSL_free(ssl_);
}

bool TLSSession::Established() const { return SSL_is_init_finished(ssl_) == 1; }

TLSSession::Read TLSSession::ReadSome(char* buf, size_t n, size_t& got) {
  got = 0;
  ERR_clear_error();
  const int r = SSL_read_ex(ssl_, buf, n, &got);
  if (r == 1) return Read::kData;
  switch (SSL_get_error(ssl_, r)) {
    case SSL_ERROR_WANT_READ:
      return Read::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return Read::kWantWrite;
    case SSL_ERROR_ZERO_RETURN:
      return Read::kClosed;
    case SSL_ERROR_SYSCALL:
      if (ERR_peek_error() == 0) {
        // The peer went away without a close_notify (as most syslog
        // senders do when they stop): an end of the stream, not a fault,
        // once the session was up.
        if (Established()) return Read::kClosed;
        failure_ = "握手未完成连接即断开";
        return Read::kFailed;
      }
      break;
    default:
      break;
  }
  const long verify = SSL_get_verify_result(ssl_);
  if (!Established() && verify != X509_V_OK) {
    failure_ = fmt::format("客户端证书无效: {}", X509_verify_cert_error_string(verify));
  } else {
    failure_ = sslErrors();
  }
  return Read::kFailed;
}

}  // namespace kestrovan::net
