// The embedded web page: every GET without a route lands here. "/" answers
// index.html; the content type follows the extension; files stored
// compressed go out with Content-Encoding: gzip to clients that accept it and
// decompressed to the others; an ETag per representation lets a reload end
// in 304.
#include <openssl/evp.h>
#include <zlib.h>

#include <map>
#include <string>

#include "api/handlers.h"
#include "api/reply.h"
#include "api/web_files.h"
#include "base/text.h"

namespace kestrovan::api {

std::optional<std::string> Gunzip(std::string_view gz) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  std::string out;
  char buf[65536];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

namespace {

// The policy of the page: its own scripts, styles, images and connections
// only, no inline script and no eval (the templates are compiled when the
// executable is built, and the page runs Vue's runtime-only build).
constexpr const char* kPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

struct Served {
  std::string_view stored;  // bytes as embedded
  bool gzipped = false;
  std::string plain;    // the decompressed bytes of a gzipped file
  std::string etag;     // of the plain representation
  std::string etag_gz;  // of the gzip representation
  std::string type;
  bool page = false;
};

std::string contentType(std::string_view path) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json; charset=utf-8"},
  };
  const size_t dot = path.rfind('.');
  if (dot != std::string_view::npos) {
    auto it = kTypes.find(path.substr(dot));
    if (it != kTypes.end()) return it->second;
  }
  return "application/octet-stream";
}

std::string tag(std::string_view bytes, std::string_view suffix) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return "\"" + hexLower(std::string_view(reinterpret_cast<char*>(md), 12)) + std::string(suffix) +
         "\"";
}

// The files by URL path, built once.
const std::map<std::string, Served, std::less<>>& files() {
  static const auto* served = [] {
    auto* m = new std::map<std::string, Served, std::less<>>();
    for (const WebFile& f : EmbeddedWebFiles()) {
      Served s;
      s.stored = f.data;
      s.gzipped = f.gzipped;
      if (f.gzipped) s.plain = Gunzip(f.data).value_or("");
      s.etag = tag(f.data, "");
      s.etag_gz = tag(f.data, "-gz");
      s.type = contentType(f.path);
      s.page = f.path.ends_with(".html");
      (*m)[std::string(f.path)] = std::move(s);
    }
    return m;
  }();
  return *served;
}

bool acceptsGzip(const Request& r) {
  const std::string ae = r.get_header_value("Accept-Encoding");
  size_t pos = 0;
  while (pos <= ae.size()) {
    size_t end = ae.find(',', pos);
    if (end == std::string::npos) end = ae.size();
    std::string part = ae.substr(pos, end - pos);
    pos = end + 1;
    const size_t semi = part.find(';');
    std::string name = part.substr(0, semi);
    name = std::string(text::Trim(name, " \t"));
    if (name != "gzip") continue;
    if (semi == std::string::npos) return true;
    std::string q(text::Trim(std::string_view(part).substr(semi + 1), " \t"));
    // "q=0", "q=0.0", "q=0.000" refuse it.
    if (q.starts_with("q=0") && q.find_first_not_of("0.", 2) == std::string::npos) return false;
    return true;
  }
  return false;
}

bool matchesETag(const Request& r, const std::string& etag) {
  if (!r.has_header("If-None-Match")) return false;
  const std::string v = r.get_header_value("If-None-Match");
  if (v.find('*') != std::string::npos) return true;
  size_t pos = 0;
  while ((pos = v.find(etag, pos)) != std::string::npos) return true;
  // Weak form of the same tag.
  return v.find("W/" + etag) != std::string::npos;
}

}  // namespace

void hStatic(const Request& r, Response& w) {
  std::string_view path = r.path;
  if (path == "/") path = "/index.html";
  const auto& all = files();
  auto it = all.find(path);
  if (it == all.end()) {
    w.status = 404;
    w.set_content("404 page not found\n", "text/plain; charset=utf-8");
    return;
  }
  const Served& f = it->second;
  const bool gz = f.gzipped && acceptsGzip(r);
  const std::string& etag = gz ? f.etag_gz : f.etag;
  w.set_header("ETag", etag);
  w.set_header("Cache-Control", "no-cache");
  if (f.gzipped) w.set_header("Vary", "Accept-Encoding");
  if (f.page) {
    // The page's own policy replaces the framing-only policy every reply has.
    w.headers.erase("Content-Security-Policy");
    w.set_header("Content-Security-Policy", kPagePolicy);
  }
  if (matchesETag(r, etag)) {
    w.status = 304;
    return;
  }
  if (gz) w.set_header("Content-Encoding", "gzip");
  const std::string_view body = gz || !f.gzipped ? f.stored : std::string_view(f.plain);
  // A provider of known length: the library neither copies the bytes nor
  // compresses them a second time.
  w.set_content_provider(body.size(), f.type,
                         [body](size_t offset, size_t length, httplib::DataSink& sink) {
                           return sink.write(body.data() + offset, length);
                         });
}

}  // namespace kestrovan::api
