// Applying a schema text (main_schema.sql, detail_schema.sql) to a connection.
#pragma once

#include <string_view>

#include "base/error.h"
#include "store/sqlite.h"

namespace kestrovan::store {

// Runs `sql`: its leading PRAGMA statements first, one by one (the journal
// mode and the synchronous setting cannot change inside a transaction), then
// every other statement in one deferred transaction. On a new file that is
// one commit instead of one per table, and the connection does not re-read
// its schema between tables; on a file that has the tables already the
// create-if-absent statements write nothing and take no write lock. Fails
// with SQLite's message; a failed body is rolled back whole.
Status ApplySchema(Database& db, std::string_view sql);

// The length of the leading PRAGMA statements of `sql` (with the comments and
// white space around them): the part ApplySchema runs outside the
// transaction. Statements are ';'-terminated; a ';' inside a quoted text or
// a comment does not end one.
size_t LeadingPragmasLength(std::string_view sql);

}  // namespace kestrovan::store
