#include "agg/hash.h"

#include <memory>

#include <openssl/evp.h>

#include "base/text.h"

namespace kestrovan::agg {
namespace {

// OpenSSL 3 looks an algorithm up in its provider registry on every implicit
// fetch; fetching MD5 once and keeping one digest context per thread keeps
// each key to the digest work itself.
const EVP_MD* MD5Algorithm() {
  static const EVP_MD* md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return m != nullptr ? m : EVP_md5();
  }();
  return md;
}

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

EVP_MD_CTX* ThreadContext() {
  thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  return ctx.get();
}

}  // namespace

void hashKeyDigest(std::span<const std::string_view> parts, unsigned char out[16]) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = ThreadContext();
  bool ok = ctx != nullptr && EVP_DigestInit_ex2(ctx, MD5Algorithm(), nullptr) == 1;
  static const unsigned char kZero = 0;
  for (size_t i = 0; ok && i < parts.size(); ++i) {
    if (i > 0) ok = EVP_DigestUpdate(ctx, &kZero, 1) == 1;
    if (ok && !parts[i].empty()) ok = EVP_DigestUpdate(ctx, parts[i].data(), parts[i].size()) == 1;
  }
  ok = ok && EVP_DigestFinal_ex(ctx, digest, &len) == 1 && len == 16;
  if (!ok) {
    // Without a usable MD5 (a provider set-up that forbids it) a key is still
    // needed: two FNV-1a hashes over the same joined bytes.
    uint64_t a = kFNVOffset, b = kFNVOffset ^ 0x9e3779b97f4a7c15ULL;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0)
        a = fnvAppend(a, std::string_view("\0", 1)), b = fnvAppend(b, std::string_view("\0", 1));
      a = fnvAppend(a, parts[i]);
      b = fnvAppend(b, parts[i]);
    }
    for (int k = 0; k < 8; ++k) {
      digest[k] = static_cast<unsigned char>(a >> (56 - 8 * k));
      digest[8 + k] = static_cast<unsigned char>(b >> (56 - 8 * k));
    }
  }
  for (int k = 0; k < 16; ++k) out[k] = digest[k];
}

std::string hexDigest(const unsigned char digest[16]) {
  std::string out;
  text::AppendHex(out, std::string_view(reinterpret_cast<const char*>(digest), 16));
  return out;
}

std::string hashKey(std::span<const std::string_view> parts) {
  unsigned char digest[16];
  hashKeyDigest(parts, digest);
  return hexDigest(digest);
}

}  // namespace kestrovan::agg
