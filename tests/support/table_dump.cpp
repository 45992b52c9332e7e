/*
 * Turns each SQLite table into sorted text lines, so two ingests can be compared row by row
 * without regard to row order or ids. Columns holding a dictionary or site id are replaced by
 * subqueries that fetch the text from the main database, which is attached as m when a detail
 * database is dumped. Columns whose values depend on arrival order are dropped table by table.
 * ExpectSameTables then reports each table whose lines differ as a test failure, with a sample of
 * the rows found on only one side.
 */
#include "support/table_dump.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/sqlite.h"

namespace kestrovan::testing {
namespace {

// Columns holding an id of the main database, and the table and column of
// the text it stands for: dictionaries, and sites (whose ids follow the
// order sites were first seen in).
const std::map<std::string, std::pair<std::string, std::string>> kIDColumns = {
    {"uri_id", {"dict_uri", "val"}},         {"in_uri_id", {"dict_uri", "val"}},
    {"last_uri_id", {"dict_uri", "val"}},    {"ip_id", {"dict_ip", "val"}},
    {"referer_id", {"dict_referer", "val"}}, {"ua_id", {"dict_ua", "val"}},
    {"method_id", {"dict_method", "val"}},   {"site_id", {"site", "name"}},
};

// Per table, the columns left out (see the header).
const std::map<std::string, std::set<std::string>> kLeftOut = {
    {"site", {"id", "created_at", "updated_at"}},
    {"metric_day", {"updated_at"}},
    {"session", {"last_uri_id", "in_uri_id", "referer_id", "device", "browser"}},
    {"dim_ip", {"ua_id", "first_time"}},
    {"missing_path", {"first_time", "last_time"}},
    {"detail_access", {"id"}},
};
// Float sums, compared rounded to 6 significant digits.
const std::set<std::string> kRounded = {"take_sum"};
// Minute columns that depend on arrival order: per-second peaks and the
// open minute's unique sets.
bool orderDependentMinute(const std::string& c) {
  return c.starts_with("sec_") || c == "ip_count" || c == "uv_count";
}

// Every row of `sql`, one line per row, cells separated by spaces.
std::string rows(store::Database& d, const std::string& sql) {
  // A failed prepare becomes the table's text, so the comparison shows the message instead of
  // stopping.
  auto st = d.Prepare(sql);
  if (!st) return "prepare: " + st.error().message + "\n";
  std::vector<std::string> lines;
  while (st->Step().value_or(false)) {
    std::string row;
    for (int i = 0; i < st->ColumnCount(); ++i) {
      std::string cell(st->Text(i));
      // Rounded to 6 significant digits: 0.12345678 becomes 0.123457, and 1234567.8 becomes
      // 1.23457e+06.
      if (kRounded.contains(std::string(st->ColumnName(i))))
        cell = fmt::format("{:.6g}", std::strtod(cell.c_str(), nullptr));
      row += cell + " ";
    }
    lines.push_back(std::move(row));
  }
  // Sorting removes SQLite's row order from the result and gives ExpectSameTables the sorted
  // ranges that std::set_difference needs.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& r : lines) out += r + "\n";
  return out;
}

std::vector<std::string> strings(store::Database& d, const std::string& sql) {
  std::vector<std::string> out;
  auto st = d.Prepare(sql);
  while (st && st->Step().value_or(false)) out.emplace_back(st->Text(0));
  return out;
}

// "a\n\nb" gives {"a", "", "b"}; a final newline adds no empty line, and "" gives no lines at all.
std::vector<std::string> linesOf(const std::string& s) {
  std::vector<std::string> out;
  for (size_t a = 0; a < s.size();) {
    const size_t b = std::min(s.find('\n', a), s.size());
    out.push_back(s.substr(a, b - a));
    a = b + 1;
  }
  return out;
}

}  // namespace

TableDump DumpDB(const std::string& path, const std::string& main,
                 const std::set<std::string>& skip) {
  TableDump out;
  auto d = store::Database::Open(path);
  // Errors come back as a one-entry dump keyed "(open)" or "(attach)", which then differs from any
  // real dump.
  if (!d) return {{"(open)", d.error().message}};
  std::string dicts;
  // A detail database holds ids from the main database's dictionaries and sites, so the main
  // database is attached and lookups go through the m. prefix.
  if (path != main) {
    if (auto st = d->Exec(fmt::format("ATTACH DATABASE '{}' AS m", main)); !st)
      return {{"(attach)", st.error().message}};
    dicts = "m.";
  }
  for (const std::string& t :
       strings(*d, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    // sqlite_sequence holds SQLite's autoincrement counters, not stored data.
    if (t == "sqlite_sequence" || skip.contains(t)) continue;
    if (t == "agent_run") {
      // One row per site, named rather than numbered, holding its largest counts across flushes.
      out[t] = rows(*d, fmt::format("SELECT (SELECT name FROM {}site WHERE id = site_id),"
                                    " MAX(parsed), MAX(errors), MAX(filtered) FROM agent_run"
                                    " GROUP BY site_id",
                                    dicts));
      continue;
    }
    if (t.starts_with("dict_")) {
      // Only the values are kept, so a dictionary is compared as a set whatever ids it assigned.
      out[t] = rows(*d, fmt::format("SELECT val FROM {}", t));
      continue;
    }
    std::string cols;
    for (const std::string& c :
         strings(*d, fmt::format("SELECT name FROM pragma_table_info('{}')", t))) {
      if (auto it = kLeftOut.find(t); it != kLeftOut.end() && it->second.contains(c)) continue;
      if (t == "metric_minute" && orderDependentMinute(c)) continue;
      if (!cols.empty()) cols += ", ";
      if (auto it = kIDColumns.find(c); it != kIDColumns.end()) {
        // An id with a matching row shows that row's text, and one without shows as # followed by
        // the id, so uri_id 7 missing from dict_uri reads #7.
        cols +=
            fmt::format("COALESCE((SELECT {} FROM {}{} WHERE id = \"{}\"), '#' || \"{}\") AS {}",
                        it->second.second, dicts, it->second.first, c, c, c);
      } else {
        cols += fmt::format("\"{}\"", c);
      }
    }
    out[t] = rows(*d, fmt::format("SELECT {} FROM \"{}\"", cols, t));
  }
  return out;
}

TableDump DumpDir(const std::string& dir, const std::set<std::string>& skip) {
  const std::string main = dir + "/main.db";
  TableDump out;
  for (auto& [t, r] : DumpDB(main, main, skip)) out["main.db " + t] = std::move(r);
  std::vector<std::string> details;
  if (DIR* dd = ::opendir(dir.c_str()); dd != nullptr) {
    while (const dirent* e = ::readdir(dd)) {
      const std::string n = e->d_name;
      if (n.starts_with("detail-") && n.ends_with(".db")) details.push_back(n);
    }
    ::closedir(dd);
  }
  // readdir order does not matter: each table lands in the map under its file and table name, such
  // as "detail-x.db session".
  for (const std::string& n : details)
    for (auto& [t, r] : DumpDB(dir + "/" + n, main, skip)) out[n + " " + t] = std::move(r);
  return out;
}

void ExpectSameTables(const std::string& what, const TableDump& got, const TableDump& want) {
  std::set<std::string> tables;
  for (const auto& [t, r] : want) tables.insert(t);
  for (const auto& [t, r] : got) tables.insert(t);
  // This is the union of both sides, so a table present on only one side is compared against
  // "(missing)".
  for (const std::string& t : tables) {
    const std::string w = want.contains(t) ? want.at(t) : "(missing)";
    const std::string g = got.contains(t) ? got.at(t) : "(missing)";
    if (w == g) continue;
    const std::vector<std::string> wr = linesOf(w), gr = linesOf(g);
    std::vector<std::string> only_w, only_g;
    // On sorted lines the differences keep duplicates by count: a row that appears twice in want
    // and once in got leaves one copy in only_w.
    std::set_difference(wr.begin(), wr.end(), gr.begin(), gr.end(), std::back_inserter(only_w));
    std::set_difference(gr.begin(), gr.end(), wr.begin(), wr.end(), std::back_inserter(only_g));
    std::string diff;
    // At most five rows of each side are shown, while the counts are full.
    for (size_t i = 0; i < std::min<size_t>(only_w.size(), 5); ++i)
      diff += "  want: " + only_w[i] + "\n";
    for (size_t i = 0; i < std::min<size_t>(only_g.size(), 5); ++i)
      diff += "  got:  " + only_g[i] + "\n";
    ADD_FAILURE() << what << ", " << t << ": " << only_w.size() << " rows missing, "
                  << only_g.size() << " rows not expected\n"
                  << diff;
  }
}

}  // namespace kestrovan::testing
