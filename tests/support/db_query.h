// Reading one figure back from a database file in tests. Header-only: the
// test executables that include it link the store already.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "store/sqlite.h"

namespace kestrovan::testing {

// The first column of the first row of `sql` on the database at `db`, or -1
// (open or query failed, no row, or not an integer).
inline int64_t QueryInt(const std::string& db, const std::string& sql) {
  auto d = store::Database::Open(db);
  if (!d) return -1;
  auto v = d->QueryValue(sql);
  if (!v || !std::holds_alternative<int64_t>(*v)) return -1;
  return std::get<int64_t>(*v);
}

}  // namespace kestrovan::testing
