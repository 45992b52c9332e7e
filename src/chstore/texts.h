// Texts: the dictionary texts behind a detail row's ids, read from the main
// database for the rows sent to ClickHouse (which stores texts, schema.h).
//
// The agent's rows carry only ids (taken from the store's caches without a
// copy of the text, on the ingest threads' hot path); turning them back into
// texts happens here, on the writer thread. A dictionary id never changes
// its text, so what is cached stays true; the cache is bounded and simply
// emptied when it outgrows its budget.
//
// Not thread-safe: owned by the one thread that stages batches.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "store/detail_row.h"
#include "store/sqlite.h"

namespace kestrovan::chstore {

class Texts {
 public:
  enum Kind { kURI, kIP, kReferer, kUA, kMethod, kKinds };

  explicit Texts(size_t budget_bytes = 64 << 20) : budget_(budget_bytes) {}

  // Makes sure the texts of every id the rows hold are cached, reading the
  // missing ones from `db` (the main database, possibly inside the caller's
  // transaction). Ids not in the dictionary read as "".
  Status Load(store::Database& db, std::span<const store::DetailRow> rows);
  // The text of an id (Load first); "" for 0 and for ids it does not know.
  // Valid until the next Load.
  std::string_view Get(Kind kind, int64_t id) const;

 private:
  Status loadKind(store::Database& db, Kind kind, std::span<const int64_t> ids);

  size_t budget_;
  size_t bytes_ = 0;
  absl::flat_hash_map<int64_t, std::string> cache_[kKinds];
};

}  // namespace kestrovan::chstore
