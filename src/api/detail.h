// Reading the per-day detail databases (one row per request, detail-YYYYMMDD.db)
// for the log search, the realtime figures and the log export.
//
// A detail file holds only dictionary ids; their texts live in the main
// database. Db::OpenDetail (db.cpp) therefore opens the day's file
// read-only and attaches the main database, also read-only, as schema `sdb`,
// so one statement joins both. The caller owns the returned handle and
// closes it (by destroying it) when its reply is written; each request opens
// its own, so searches never share a connection with each other or with the
// ingest process that may be appending to the same file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.h"

namespace kestrovan::api {

// <dir>/detail-%08d.db: the file the ingest side writes for that day.
std::string detailPath(std::string_view dir, int date);

// Unix second of local midnight at the start of `date` (YYYYMMDD; parts out
// of range roll over as calendar arithmetic does).
int64_t dayStart(int date);
// The end of that day's window: the next day's dayStart, so a day on which
// the clocks go back (25 hours) or forward (23 hours) is covered exactly.
int64_t dayEnd(int date);

// The statement that attaches the main database when the "file:" URI form
// fails: the path as an SQL string literal, single quotes doubled so the
// path cannot end the literal.
std::string attachFallbackSQL(std::string_view db_path);

// A condition over detail_access d (joined to sdb.dict_uri u, sdb.dict_ip i,
// sdb.dict_method m) and its bound values, in placeholder order.
struct Where {
  std::string sql;
  std::vector<store::Value> values;
  // Which of the dictionary aliases the condition names; a statement that
  // reads no text of its own (the count) joins only these.
  bool uses_uri = false, uses_ip = false, uses_method = false;
  // Views of `values` for Statement::BindArgs; valid while this Where lives.
  std::vector<store::Arg> Args() const;
};

// The search parameters shared by the log search and the log export.
struct LogFilter {
  int64_t site_id = 0;     // always applied
  int date = 0;            // the day (YYYYMMDD)
  std::string uri;         // URL contains (LIKE: % and _ keep their meaning)
  std::string ip;          // IP begins with
  std::string status;      // status equals, compared as the column's number
  std::string method;      // method equals (case-sensitive)
  std::string device;      // "pc", "mobile" or "other"
  int64_t only_page = -1;  // 1: page requests only
  int64_t spider = -1;     // 1: crawlers only; 0: no crawlers; else both
  int64_t min_take = 0;    // take_ms at least this, when above 0
  int64_t page = 1;        // from 1 (not part of the condition)
  int64_t size = 50;       // rows per page (not part of the condition)

  // The condition, always bounded to the site and the day's window.
  Where where() const;
};

}  // namespace kestrovan::api
