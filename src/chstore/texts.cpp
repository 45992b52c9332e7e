// Reading dictionary texts by id.
#include "chstore/texts.h"

#include <algorithm>
#include <vector>

#include "store/store.h"

namespace kestrovan::chstore {
namespace {

// Indexed by Texts::Kind, so this order must match the enum: kURI, kIP, kReferer, kUA, kMethod.
constexpr const char* kTables[] = {"dict_uri", "dict_ip", "dict_referer", "dict_ua", "dict_method"};
// At most 200 ids go into one IN list of bound parameters.
constexpr size_t kPerStatement = 200;

int64_t idOf(const store::DetailRow& r, Texts::Kind k) {
  switch (k) {
    case Texts::kURI:
      return r.uri_id;
    case Texts::kIP:
      return r.ip_id;
    case Texts::kReferer:
      return r.referer_id;
    case Texts::kUA:
      return r.ua_id;
    default:
      // kMethod, and any other value, reads method_id.
      return r.method_id;
  }
}

}  // namespace

Status Texts::Load(store::Database& db, std::span<const store::DetailRow> rows) {
  // The budget is checked before loading, so a cache can exceed it during one Load. When it is
  // over, every kind is emptied together and this call refills what its rows need, so Get still
  // works for them.
  if (bytes_ > budget_) {
    for (auto& c : cache_) c.clear();
    bytes_ = 0;
  }
  std::vector<int64_t> missing;
  for (int k = 0; k < kKinds; ++k) {
    missing.clear();
    const auto& cache = cache_[k];
    for (const store::DetailRow& r : rows) {
      const int64_t id = idOf(r, static_cast<Kind>(k));
      // Ids of 0 and below are never looked up; Get returns "" for them.
      if (id > 0 && !cache.contains(id)) missing.push_back(id);
    }
    if (missing.empty()) continue;
    // Sorting and deduplicating means each id is fetched once per Load.
    std::sort(missing.begin(), missing.end());
    missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
    KV_TRY(loadKind(db, static_cast<Kind>(k), missing));
  }
  return {};
}

Status Texts::loadKind(store::Database& db, Kind kind, std::span<const int64_t> ids) {
  auto& cache = cache_[kind];
  for (size_t from = 0; from < ids.size(); from += kPerStatement) {
    const auto part = ids.subspan(from, std::min(kPerStatement, ids.size() - from));
    std::string sql = "SELECT id, val FROM ";
    sql += kTables[kind];
    sql += " WHERE id IN (";
    sql += store::placeholders(static_cast<int>(part.size()));
    sql += ")";
    KV_ASSIGN(st, db.Prepare(sql));
    std::vector<store::Arg> args;
    args.reserve(part.size());
    for (const int64_t id : part) args.push_back(store::ToArg(id));
    KV_TRY(st.BindArgs(args));
    for (;;) {
      KV_ASSIGN(more, st.Step());
      if (!more) break;
      const std::string_view val = st.Text(1);
      // 32 bytes per entry is a rough charge for the map slot on top of the text.
      bytes_ += val.size() + 32;
      cache.insert_or_assign(st.Int(0), std::string(val));
    }
    // An id without a row reads as "" (as the SQLite store's join gives).
    for (const int64_t id : part) {
      // try_emplace adds "" only where the SELECT returned no row, so texts already found are not
      // overwritten.
      if (cache.try_emplace(id).second) bytes_ += 32;
    }
  }
  return {};
}

std::string_view Texts::Get(Kind kind, int64_t id) const {
  if (id <= 0) return {};
  const auto& cache = cache_[kind];
  const auto it = cache.find(id);
  return it == cache.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace kestrovan::chstore
