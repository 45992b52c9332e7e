// Store: opening, closing, site ids and the dictionary caches.
#include "store/store.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "base/fs.h"
#include "store/schema_version.h"

namespace kestrovan::store {

namespace {

// Indexed by DictKind, so the order must stay kURI, kIP, kReferer, kUA, kMethod. The constructor
// copies entry k into dicts_[k].table, and loadCaches and resolveLocked splice these names into
// their SQL.
constexpr const char* kDictTables[] = {"dict_uri", "dict_ip", "dict_referer", "dict_ua",
                                       "dict_method"};

constexpr std::string_view kSiteUpsert =
    "INSERT INTO site(name, created_at, updated_at) VALUES(?,?,?)\n"
    "\t\tON CONFLICT(name) DO UPDATE SET updated_at = excluded.updated_at";
constexpr std::string_view kSiteSelect = "SELECT id FROM site WHERE name = ?";

Error closedError() { return Error("主库未打开"); }

// This abseil build has its own string_view type; the maps' heterogeneous
// look-up takes that one.
absl::string_view key(std::string_view s) { return absl::string_view(s.data(), s.size()); }

}  // namespace

// Starts with "?" and appends ",?" once per further value: n=3 gives "?" + ",?" + ",?" = "?,?,?".
// The reserve of 2n covers the n-1 pairs plus the first mark.
std::string placeholders(int n) {
  if (n <= 0) return {};
  std::string s = "?";
  s.reserve(static_cast<size_t>(n) * 2);
  for (int i = 1; i < n; ++i) s += ",?";
  return s;
}

Store::Store(Database db, std::string path, StoreOptions opts)
    : opts_(std::move(opts)), path_(std::move(path)), db_(std::move(db)) {
  for (int k = 0; k < kDictCount; ++k) dicts_[k].table = kDictTables[k];
}

// Close takes mu_ and its status is dropped here. A store that is already closed makes this a
// second Close.
Store::~Store() { (void)Close(); }

Result<Database> Store::OpenWithSchema(const std::string& path, const OpenOptions& oo) {
  KV_TRY(fs::MakeDirs(fs::DirOf(path)));
  auto db = Database::Open(path, oo);
  if (!db) return Fail(db.error());
  // The schema sets the connection's pragmas (WAL, NORMAL sync, busy timeout)
  // before its tables, and upgrades an older file; SQLite opens files lazily,
  // so a file that is not a database fails here too. A newer file's refusal
  // is said as it is.
  if (auto s = UpgradeSchema(*db, MainSchema()); !s) {
    (void)db->Close();
    // A too-new file's error is passed on unwrapped so callers can still tell it by kind; every
    // other schema failure gets the wrapping prefix.
    if (s.error().kind == Error::Kind::kTooNew) return Fail(s.error());
    return Fail(Error::Wrap("建表失败", s.error()));
  }
  db->SetBusyTimeout(oo.busy_timeout_ms);
  return db;
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& path, const StoreOptions& opts) {
  OpenOptions oo;
  oo.busy_timeout_ms = opts.busy_timeout_ms;
  oo.serialized = false;  // every use is under mu_
  auto db = OpenWithSchema(path, oo);
  if (!db) return Fail(db.error());
  // The constructor is private, which is why plain new is used instead of make_unique.
  std::unique_ptr<Store> st(new Store(std::move(*db), path, opts));
  // The caches are filled before the store is returned, while no other thread can reach it;
  // loadCaches still takes mu_ before dict_mu_, the order every cache writer keeps.
  st->loadCaches();
  return st;
}

Status Store::Close() {
  std::lock_guard lock(mu_);
  (void)closeDetailLocked();
  // Statements must be finalized before their connection closes.
  site_upsert_ = {};
  site_select_ = {};
  day_select_ = {};
  ws_ = {};
  distinct_.Reset();
  for (auto& d : dicts_) {
    d.insert = {};
    d.select = {};
  }
  // After this db_ is no longer valid, so kept() fails with closedError instead of preparing a
  // statement on a closed connection.
  return db_.Close();
}

int64_t Store::now() const {
  if (opts_.clock) return opts_.clock();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Prepares a statement into its slot on first use and returns a pointer to that member slot, so it
// lives until Close clears it. The SQL is only read when the slot is empty; later calls ignore it.
Result<Statement*> Store::kept(Statement& slot, std::string_view sql) {
  if (!slot.valid()) {
    if (!db_.valid()) return Fail(closedError());
    auto st = db_.PrepareKept(sql);
    if (!st) return Fail(st.error());
    slot = std::move(*st);
  }
  return &slot;
}

void Store::loadCaches() {
  std::lock_guard lock(mu_);
  std::unique_lock dict_lock(dict_mu_);
  for (auto& d : dicts_) {
    auto st = db_.Prepare(std::string("SELECT id, val FROM ") + d.table);
    if (!st) continue;  // a table that cannot be read is simply not preloaded
    for (;;) {
      auto row = st->Step();
      // A step error ends the table like its last row does, so a partly read dictionary keeps the
      // rows read so far.
      if (!row || !*row) break;
      if (st->IsNull(0) || st->IsNull(1)) continue;
      // emplace keeps the first id when a value appears twice.
      d.ids.emplace(std::string(st->Text(1)), st->Int(0));
    }
  }
}

// Only ids and pending are emptied; provisional and resolved stay, so provisional ids already
// given out can still be resolved and mapped.
void Store::DropCaches() {
  std::lock_guard lock(mu_);
  std::unique_lock dict_lock(dict_mu_);
  for (auto& d : dicts_) {
    // Swapping with empty maps frees the tables, which clear() would keep.
    absl::flat_hash_map<std::string, int64_t>().swap(d.ids);
    absl::flat_hash_map<std::string, int64_t>().swap(d.pending);
  }
}

Result<int64_t> Store::SiteID(std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto it = site_ids_.find(key(name)); it != site_ids_.end()) return it->second;
  // Only a cache miss reaches the upsert, so updated_at is refreshed once per name per store.
  // Whether it inserted or updated, the id is then read back by name.
  auto up = kept(site_upsert_, kSiteUpsert);
  if (!up) return Fail(up.error());
  const int64_t t = now();
  KV_TRY((*up)->Exec(name, t, t));
  auto sel = kept(site_select_, kSiteSelect);
  if (!sel) return Fail(sel.error());
  Statement& q = **sel;
  KV_TRY(q.Bind(name));
  auto row = q.Step();
  if (!row) return Fail(row.error());
  if (!*row) {
    // Reset before failing so the kept statement can be bound again on the next call.
    q.Reset();
    return Fail("site row missing after insert");
  }
  const int64_t id = q.Int(0);
  q.Reset();
  // Cached only after the id was read, so a failure caches nothing.
  site_ids_.emplace(std::string(name), id);
  return id;
}

Result<int64_t> Store::dictID(DictKind kind, std::string_view value) {
  if (value.empty()) return 0;  // no lock needed: id 0 is fixed
  std::lock_guard lock(mu_);
  return resolveLocked(dicts_[kind], value, /*in_tx=*/false);
}

Result<int64_t> Store::dictIDTx(const Transaction& tx, DictKind kind, std::string_view value) {
  // Takes no lock: its callers (Write, resolveProvisionalLocked) already hold mu_.
  if (!tx.active()) return Fail("transaction already ended");
  return resolveLocked(dicts_[kind], value, /*in_tx=*/true);
}

Result<int64_t> Store::resolveLocked(Dict& d, std::string_view value, bool in_tx) {
  if (value.empty()) return 0;
  // Reading ids under mu_ alone is sound because every change to ids is also made under mu_.
  if (auto it = d.ids.find(key(value)); it != d.ids.end()) return it->second;
  if (in_tx) {
    if (auto it = d.pending.find(key(value)); it != d.pending.end()) return it->second;
  }
  auto ins = kept(d.insert, std::string("INSERT OR IGNORE INTO ") + d.table + "(val) VALUES(?)");
  if (!ins) return Fail(ins.error());
  KV_TRY((*ins)->Exec(value));
  int64_t id = 0;
  // One change means this insert added the row; zero means OR IGNORE found the value already
  // stored.
  if ((*ins)->Changes() == 1) {
    // Inserted by us: the new row's id is at hand, no need to look it up.
    id = db_.LastInsertRowID();
  } else {
    // Already there (another process inserted it since we loaded).
    auto sel = kept(d.select, std::string("SELECT id FROM ") + d.table + " WHERE val = ?");
    if (!sel) return Fail(sel.error());
    Statement& q = **sel;
    KV_TRY(q.Bind(value));
    auto row = q.Step();
    if (!row) return Fail(row.error());
    if (!*row) {
      q.Reset();
      return Fail(std::string("dictionary row missing in ") + d.table);
    }
    id = q.Int(0);
    q.Reset();
  }
  // Inside a transaction the row disappears if it rolls back, so the id waits in pending for
  // endWrite. Outside one it is committed already, so it goes into ids at once, under dict_mu_
  // because CachedDetailIDs reads ids without mu_.
  if (in_tx) {
    d.pending.emplace(std::string(value), id);
  } else {
    std::unique_lock dict_lock(dict_mu_);
    d.ids.emplace(std::string(value), id);
  }
  return id;
}

void Store::CachedDetailIDs(std::string_view uri, std::string_view ip, std::string_view referer,
                            std::string_view ua, std::string_view method, int64_t ids[5]) {
  const std::string_view texts[5] = {uri, ip, referer, ua, method};
  const DictKind kinds[5] = {kURI, kIP, kReferer, kUA, kMethod};
  // ids is checked before provisional, so every row with one new text gets the same provisional id
  // until resolution makes the text's id final.
  const auto known = [&](int i) -> bool {
    const Dict& d = dicts_[kinds[i]];
    if (auto it = d.ids.find(key(texts[i])); it != d.ids.end()) {
      ids[i] = it->second;
      return true;
    }
    if (auto it = d.provisional.find(key(texts[i])); it != d.provisional.end()) {
      ids[i] = it->second;
      return true;
    }
    return false;
  };
  bool all = true;
  {
    std::shared_lock lock(dict_mu_);
    for (int i = 0; i < 5; ++i) {
      if (texts[i].empty()) {
        ids[i] = 0;
      } else if (!known(i)) {
        // -1 marks a text the second pass must number; that pass replaces every -1, so none leaves
        // this method.
        ids[i] = -1;
        all = false;
      }
    }
  }
  // The common case: every text known, and no exclusive lock is taken.
  if (all) return;
  // New texts: numbered in the order they are first seen, which is the order
  // the next write inserts them in. Another thread may have numbered or
  // inserted one meanwhile.
  std::unique_lock lock(dict_mu_);
  for (int i = 0; i < 5; ++i) {
    // Checked again under the exclusive lock, since another thread may have numbered or resolved
    // the text between the two locks.
    if (ids[i] != -1 || known(i)) continue;
    Dict& d = dicts_[kinds[i]];
    // Example: resolved_base 0 and two ids given before gives -2 - 0 - 2 = -4; finalIDLocked maps
    // -4 back to index -2 + 4 - 0 = 2, the slot pushed next.
    ids[i] = kFirstProvisional - d.resolved_base - static_cast<int64_t>(d.resolved.size());
    d.resolved.push_back(0);
    d.provisional.emplace(std::string(texts[i]), ids[i]);
  }
}

Status Store::resolveProvisionalLocked() {
  // The texts waiting, by dictionary, in the order their ids were given.
  std::vector<std::pair<int64_t, std::string>> waiting[kDictCount];
  bool any = false;
  {
    std::shared_lock lock(dict_mu_);
    for (int k = 0; k < kDictCount; ++k) {
      // The texts are copied under a shared lock; texts numbered after this stay in provisional
      // for the next call, because only the copied ones are erased below.
      for (const auto& [text, id] : dicts_[k].provisional) waiting[k].emplace_back(id, text);
      any = any || !waiting[k].empty();
    }
  }
  if (!any) return {};
  if (!db_.valid()) return Fail(closedError());
  for (auto& w : waiting)
    std::sort(w.begin(), w.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  auto tx = db_.Begin(TxMode::kImmediate);
  if (!tx) return Fail(tx.error());
  std::vector<int64_t> got[kDictCount];
  Status s;
  for (int k = 0; k < kDictCount && s; ++k) {
    for (const auto& [pid, text] : waiting[k]) {
      // Through dictIDTx, so the new ids stay in pending until the commit.
      auto id = dictIDTx(*tx, static_cast<DictKind>(k), text);
      if (!id) {
        s = Fail(id.error());
        break;
      }
      got[k].push_back(*id);
    }
  }
  if (s) s = tx->Commit();
  tx->Rollback();  // no-op after a successful commit
  // Runs before any return: on commit the pending ids move into ids, on failure they are dropped
  // together with the rolled-back rows.
  endWrite(s.has_value());
  if (!s) return s;
  std::unique_lock lock(dict_mu_);
  for (int k = 0; k < kDictCount; ++k) {
    Dict& d = dicts_[k];
    for (size_t j = 0; j < waiting[k].size(); ++j) {
      const auto& [pid, text] = waiting[k][j];
      // Example: pid -5 with resolved_base 1 gives index -2 + 5 - 1 = 2. The text leaves
      // provisional because endWrite has already put it into ids.
      d.resolved[static_cast<size_t>(kFirstProvisional - pid - d.resolved_base)] = got[k][j];
      d.provisional.erase(key(text));
    }
  }
  return {};
}

int64_t Store::finalID(DictKind kind, int64_t id) const {
  // Final ids, 0 and -1 pass through without taking the lock.
  if (id >= -1) return id;
  std::shared_lock lock(dict_mu_);
  return finalIDLocked(kind, id);
}

int64_t Store::finalIDLocked(DictKind kind, int64_t id) const {
  if (id >= -1) return id;
  const Dict& d = dicts_[kind];
  const int64_t i = kFirstProvisional - id - d.resolved_base;
  // An id below resolved_base (forgotten) or past the end gives -1, and so does a slot still 0.
  if (i < 0 || i >= static_cast<int64_t>(d.resolved.size())) return -1;
  const int64_t f = d.resolved[static_cast<size_t>(i)];
  return f > 0 ? f : -1;
}

void Store::ProvisionalMark::Hold(const DetailRow& row) {
  const int64_t ids[kDictCount] = {row.uri_id, row.ip_id, row.referer_id, row.ua_id, row.method_id};
  for (int k = 0; k < kDictCount; ++k) {
    // Turns a provisional id into its resolved index, -7 giving -2 + 7 = 5, and keeps the smallest
    // index any held row still needs.
    if (ids[k] < -1) from_[k] = std::min(from_[k], kFirstProvisional - ids[k]);
  }
}

Store::ProvisionalMark Store::ResolvedMark() const {
  ProvisionalMark m;
  std::shared_lock lock(dict_mu_);
  for (int k = 0; k < kDictCount; ++k) {
    // The resolved ones come first: a write resolves every text waiting.
    const Dict& d = dicts_[k];
    size_t n = 0;
    while (n < d.resolved.size() && d.resolved[n] > 0) ++n;
    m.from_[k] = d.resolved_base + static_cast<int64_t>(n);
  }
  return m;
}

void Store::ForgetResolved(const ProvisionalMark& mark) {
  std::unique_lock lock(dict_mu_);
  for (int k = 0; k < kDictCount; ++k) {
    Dict& d = dicts_[k];
    const int64_t n =
        std::min(mark.from_[k] - d.resolved_base, static_cast<int64_t>(d.resolved.size()));
    if (n <= 0) continue;
    d.resolved.erase(d.resolved.begin(), d.resolved.begin() + n);
    d.resolved_base += n;
    // Shrinks only when the spare capacity is large, so a vector of steady size is not reallocated
    // on every call.
    if (d.resolved.capacity() > 2 * d.resolved.size() + 1024) d.resolved.shrink_to_fit();
  }
}

size_t Store::ProvisionalIDsKept() const {
  std::shared_lock lock(dict_mu_);
  size_t n = 0;
  for (const Dict& d : dicts_) n += d.resolved.size();
  return n;
}

void Store::endWrite(bool committed) {
  std::unique_lock dict_lock(dict_mu_);
  for (auto& d : dicts_) {
    if (committed) {
      // emplace does not overwrite, so an entry already in ids keeps its id.
      for (auto& [v, id] : d.pending) d.ids.emplace(std::move(v), id);
    }
    // Cleared after a rollback too, so the next transaction starts with no stale ids.
    d.pending.clear();
  }
}

Result<StoredDay> Store::LoadDayTotals(int date, int64_t site_id) {
  static constexpr std::string_view kSQL =
      "SELECT request, page_request, pv, spider_request, fake_spider_request,\n"
      "\t\tslow_count, sent_bytes, recv_bytes, unique_ip, unique_uv, unique_uri\n"
      "\t\tFROM metric_day WHERE date = ? AND site_id = ?";
  std::lock_guard lock(mu_);
  auto st = kept(day_select_, kSQL);
  if (!st) return Fail(st.error());
  Statement& q = **st;
  KV_TRY(q.Bind(date, site_id));
  auto row = q.Step();
  if (!row) return Fail(row.error());
  StoredDay out;
  // Without a row, totals stays empty and the unique counts stay 0.
  if (*row) {
    agg::Totals t;
    // Column indices follow the SELECT list in order; a column added to kSQL shifts every index
    // after it.
    t.request = q.Int(0);
    t.page_request = q.Int(1);
    t.pv = q.Int(2);
    t.spider_req = q.Int(3);
    t.fake_spider = q.Int(4);
    t.slow_count = q.Int(5);
    t.sent_bytes = q.Int(6);
    t.recv_bytes = q.Int(7);
    out.totals = std::move(t);
    out.unique_ips = q.Int(8);
    out.unique_uvs = q.Int(9);
    out.unique_uris = q.Int(10);
  }
  // Reset on both paths so the kept statement can be bound again on the next call.
  q.Reset();
  return out;
}

}  // namespace kestrovan::store
