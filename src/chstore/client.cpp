// The HTTP side of the ClickHouse client.
#include "chstore/client.h"

#include <httplib.h>

#include <optional>

#include <fmt/format.h>

#include "chstore/sql.h"

namespace kestrovan::chstore {
namespace {

// Every byte except letters, digits and - _ . ~ becomes %XX in upper-case hex: a space gives %20
// and byte 0xE4 gives %E4.
std::string urlEncode(std::string_view s) {
  std::string out;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

// Builds "/?k=v&k2=v2" from params and then more, with each key and value encoded. When both lists
// are empty the result is "/?".
std::string path(const Params& params, const Params& more) {
  std::string p = "/?";
  bool first = true;
  for (const Params* list : {&params, &more}) {
    for (const auto& [k, v] : *list) {
      if (!first) p += '&';
      first = false;
      p += urlEncode(k);
      p += '=';
      p += urlEncode(v);
    }
  }
  return p;
}

// The server's message without its stack of "e.what()" repeats, on one line.
std::string serverMessage(std::string_view body) {
  std::string_view m = body;
  // Keeps only the first line, cuts it at ", e.what()", then caps it at 500 bytes.
  if (const size_t nl = m.find('\n'); nl != std::string_view::npos) m = m.substr(0, nl);
  if (const size_t what = m.find(", e.what()"); what != std::string_view::npos) {
    m = m.substr(0, what);
  }
  if (m.size() > 500) m = m.substr(0, 500);
  return std::string(m);
}

}  // namespace

Client::Client(const Endpoint& ep, const Node& node)
    : node_(node), http_(std::make_unique<httplib::Client>(node.host, node.port)) {
  http_->set_connection_timeout(ep.timeout_sec, 0);
  http_->set_read_timeout(ep.timeout_sec, 0);
  http_->set_write_timeout(ep.timeout_sec, 0);
  http_->set_keep_alive(true);
  // An empty user becomes "default".
  http_->set_basic_auth(ep.user.empty() ? "default" : ep.user.c_str(), ep.password.c_str());
}

Client::~Client() = default;

Result<std::string> Client::post(const std::string& target, std::string_view body) {
  // The optional lets the result be made inside the try and still be used after it.
  std::optional<httplib::Result> got;
  try {
    got.emplace(http_->Post(target.c_str(), body.data(), body.size(), "text/plain; charset=utf-8"));
  } catch (const std::exception& e) {
    return Fail(fmt::format("ClickHouse 无法连接 {}:{}: {}", node_.host, node_.port, e.what()));
  }
  httplib::Result& res = *got;
  // A Result with no response and an exception thrown by Post both give the connection message.
  // That message names the host and port but no credentials.
  if (!res) {
    return Fail(fmt::format("ClickHouse 无法连接 {}:{}: {}", node_.host, node_.port,
                            httplib::to_string(res.error())));
  }
  // Any status other than 200 counts as a server error, and the reply body is shortened by
  // serverMessage.
  if (res->status != 200) {
    return Fail(fmt::format("ClickHouse 报错: {}", serverMessage(res->body)));
  }
  return std::move(res->body);
}

Result<std::string> Client::Query(std::string_view sql, const Params& params) {
  // wait_end_of_query comes first in the URL, then the caller's params; the SQL itself travels as
  // the request body.
  return post(path({{"wait_end_of_query", "1"}}, params), sql);
}

Status Client::Insert(std::string_view qualified_table, std::string_view rows,
                      const Params& params) {
  // qualified_table goes into the SQL text as given; the rows are the request body.
  const std::string q = fmt::format("INSERT INTO {} FORMAT TabSeparated", qualified_table);
  KV_TRY(post(path({{"query", q}}, params), rows));
  return {};
}

std::string_view SingleValue(std::string_view reply) {
  while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) reply.remove_suffix(1);
  return reply;
}

std::vector<std::vector<std::string>> ParseTSV(std::string_view reply) {
  std::vector<std::vector<std::string>> rows;
  size_t pos = 0;
  while (pos < reply.size()) {
    size_t end = reply.find('\n', pos);
    if (end == std::string_view::npos) end = reply.size();
    const std::string_view line = reply.substr(pos, end - pos);
    // On the last line pos can go one past the size, which ends the loop. A reply ending in '\n'
    // therefore adds no empty row, while an empty line in the middle gives a row with one empty
    // field.
    pos = end + 1;
    auto& row = rows.emplace_back();
    size_t f = 0;
    for (;;) {
      const size_t tab = line.find('\t', f);
      row.push_back(
          UnescapeTSV(line.substr(f, tab == std::string_view::npos ? line.npos : tab - f)));
      if (tab == std::string_view::npos) break;
      f = tab + 1;
    }
  }
  return rows;
}

}  // namespace kestrovan::chstore
