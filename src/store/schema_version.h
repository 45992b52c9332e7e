// Schema versions of the main and detail databases, and the upgrade of an
// older file.
//
// Every file records the version of its tables in SQLite's header
// (PRAGMA user_version). Opening a file with UpgradeSchema:
//  - a new file (without the schema's marker table) gets the schema text and
//    the current version;
//  - a file of the current version gets the schema text as before (its
//    create-if-absent statements find everything there and write nothing);
//  - an older file (version 0: made before versions were recorded) gets, in
//    one transaction, every step after its version in order, then the schema
//    text (which creates the tables and indexes the steps did not), then the
//    current version: all of it or, on any failure, none;
//  - a newer file is refused as it is, untouched, with
//    "数据库版本较新（N），请升级 kestrovan" (Error::Kind::kTooNew): an older
//    executable would write it without the columns and tables its newer
//    readers rely on.
// Two processes opening one old file at once are serialised by the upgrade's
// write lock; the second finds the new version and only checks.
//
// Changing a schema (a new table, column or index):
//  1. Change the schema text (main_schema.sql or detail_schema.sql) so that a
//     new file gets the change. It stays create-if-absent.
//  2. Append one step to the schema's list in schema_version.cpp (kMainSteps
//     or kDetailSteps), numbered one past the last, with the SQL that turns a
//     file of the previous version into what the schema text now makes:
//     ALTER TABLE ... ADD COLUMN, a data rewrite, a table rebuilt. A step that
//     only adds tables or indexes has empty SQL (the schema text creates them
//     after the steps), but is still appended, so that an older executable
//     refuses the file instead of writing it without them. Steps run before
//     the schema text (whose indexes may need the columns they add), so a
//     step that fills a new table creates it first itself.
//  3. tests/store/schema_version_test.cpp upgrades a file made before
//     versions were recorded and compares its tables, columns and indexes with
//     a new file's: a change without its step fails there.
// Two changes made side by side take consecutive numbers: whoever lands
// second renumbers theirs (the list is checked at compile time).
//
// Tables that other code creates on demand (a followed file's positions, the
// web server's sessions and settings) are not part of a schema text; a change
// to one of them is a step too.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "store/sqlite.h"

namespace kestrovan::store {

// One upgrade step: what turns a file of version `version - 1` into one of
// `version`. Its statements run inside the upgrade's transaction.
struct SchemaStep {
  int version = 0;
  std::string_view sql;  // ';'-separated statements; empty: nothing beyond the schema text
};

// A kind of database file: its schema text (run whole at every open), the
// table every file of it has (its absence marks a new file), and its steps,
// numbered 1, 2, ... in order. The current version is the last step's.
struct Schema {
  std::string_view name;          // "main" or "detail"
  std::string_view sql;           // leading PRAGMAs, then create-if-absent statements
  std::string_view marker_table;  // the table a file of this kind always has
  std::span<const SchemaStep> steps;

  int Version() const { return steps.empty() ? 0 : steps.back().version; }
};

// The main database (main_schema.sql) and a day's detail database
// (detail_schema.sql). Static; valid for the life of the program.
const Schema& MainSchema();
const Schema& DetailSchema();

// The version recorded in the open file: 0 for a new file and for one made
// before versions were recorded. Fails as a first read fails (e.g. "file is
// not a database").
Result<int> StoredVersion(Database& db);

// The refusal of a file of `found`, newer than the executable knows:
// "数据库版本较新（N），请升级 kestrovan", of kind kTooNew.
Error TooNewError(int found);

// Brings the open database to `schema` (see the top of this file). Fails with
// TooNewError for a newer file, or with SQLite's message; a failed upgrade
// leaves the file as it was.
Status UpgradeSchema(Database& db, const Schema& schema);

// For a reader on a read-only connection `ro` to the file at `path`: refuses
// a newer file (TooNewError); an older one is upgraded first through a
// writable connection of its own, so the reader sees the current tables. A
// file without the marker table (being created) is left alone.
Status PrepareForReading(Database& ro, const std::string& path, const Schema& schema);

}  // namespace kestrovan::store
