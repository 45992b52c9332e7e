#include "store/schema.h"

#include <sqlite3.h>

#include <string>

#include "base/text.h"

namespace kestrovan::store {
namespace {

// The offset of the first character after white space and comments from `i`.
size_t skipBlank(std::string_view s, size_t i) {
  while (i < s.size()) {
    if (text::IsSpace(s[i])) {
      ++i;
    } else if (s.substr(i, 2) == "--") {
      const size_t nl = s.find('\n', i);
      i = nl == std::string_view::npos ? s.size() : nl + 1;
    } else if (s.substr(i, 2) == "/*") {
      const size_t end = s.find("*/", i + 2);
      i = end == std::string_view::npos ? s.size() : end + 2;
    } else {
      break;
    }
  }
  return i;
}

bool startsWithPragma(std::string_view s) {
  constexpr std::string_view kWord = "pragma";
  if (s.size() < kWord.size() || !text::EqualFold(s.substr(0, kWord.size()), kWord)) return false;
  if (s.size() == kWord.size()) return true;
  const char next = s[kWord.size()];
  return !(next == '_' || (next >= '0' && next <= '9') ||
           ((next | 0x20) >= 'a' && (next | 0x20) <= 'z'));
}

}  // namespace

size_t LeadingPragmasLength(std::string_view sql) {
  size_t done = 0;
  for (;;) {
    const size_t start = skipBlank(sql, done);
    if (start == sql.size()) return sql.size();
    if (!startsWithPragma(sql.substr(start))) return done;
    // The statement ends at the first ';' that completes it for SQLite (not
    // one inside a quoted text or a comment).
    size_t end = std::string_view::npos;
    for (size_t semi = sql.find(';', start); semi != std::string_view::npos;
         semi = sql.find(';', semi + 1)) {
      if (sqlite3_complete(std::string(sql.substr(start, semi + 1 - start)).c_str()) != 0) {
        end = semi + 1;
        break;
      }
    }
    if (end == std::string_view::npos) return sql.size();
    done = end;
  }
}

Status ApplySchema(Database& db, std::string_view sql) {
  const size_t head = LeadingPragmasLength(sql);
  if (head > 0) KV_TRY(db.Exec(std::string(sql.substr(0, head))));
  const std::string body(sql.substr(head));
  if (skipBlank(body, 0) == body.size()) return {};
  const auto run = [&db, &body](TxMode mode) -> Status {
    auto tx = db.Begin(mode);
    if (!tx) return Fail(tx.error());
    KV_TRY(db.Exec(body));
    return tx->Commit();
  };
  // Deferred first: a statement that finds its table already there only
  // reads, so opening a complete file waits for no writer. A file that lacks
  // only some tables turns the reading transaction into a writing one, which
  // SQLite refuses at once (no busy wait) when another connection writes or
  // has written meanwhile; then again with the write lock taken up front.
  if (run(TxMode::kDeferred)) return {};
  return run(TxMode::kImmediate);
}

}  // namespace kestrovan::store
