// Every table of a main database and of its detail databases as text, to
// compare what two ingests stored (a `listen` fed over a socket or the
// network against a `replay` of the same lines), and the comparison itself.
//
// Left out, because they depend on the order lines arrive in or on when a
// flush cuts them, not on which lines were counted:
//   - of a session, its last page (the last line fed) and its entry page,
//     referer, device and browser (those of the first line fed);
//   - of a client (dim_ip), its last user agent, and its first time (the
//     time of the first line fed, not the earliest);
//   - of a missing path, its first and last times (likewise);
//   - of a minute, its per-second peaks (a flush that falls within a second
//     stores two partial peaks) and its unique clients and visitors, whose
//     sets restart when lines of an earlier minute reopen it;
//   - sums of durations (float additions in another order), compared rounded;
//   - the clock columns (updated_at) and agent_run rows (one per flush,
//     keyed by the second it ran): of those only each site's largest
//     counts are compared.
// Dictionary and site ids are replaced by their texts, dictionaries
// compared as sets.
#pragma once

#include <map>
#include <set>
#include <string>

namespace kestrovan::testing {

// Table name -> its rows, sorted, one line per row.
using TableDump = std::map<std::string, std::string>;

// The tables of the database at `path`; `main` is the main database whose
// dictionaries a detail database's ids refer to (the same path for the main
// database itself). Tables named in `skip` are left out.
TableDump DumpDB(const std::string& path, const std::string& main,
                 const std::set<std::string>& skip = {});

// DumpDB of dir/main.db and of every detail database in `dir`, each table
// keyed "<file name> <table>".
TableDump DumpDir(const std::string& dir, const std::set<std::string>& skip = {});

// Every table of `got` equals the same table of `want`; each table that
// does not adds a test failure naming `what` with its first differing rows.
void ExpectSameTables(const std::string& what, const TableDump& got, const TableDump& want);

}  // namespace kestrovan::testing
