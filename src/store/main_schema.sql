-- Main database schema. Executed whole at every open, so every statement is
-- create-if-absent. A change here takes an upgrade step and a new version
-- (store/schema_version.h). Daily tables are keyed by
-- (date, site_id, ...) and stored WITHOUT ROWID so the key is the storage order.

-- synchronous first: on a new file the switch to WAL is a rollback-journal
-- write, which at the default FULL setting syncs the journal twice.
PRAGMA synchronous = NORMAL;
PRAGMA journal_mode = WAL;
PRAGMA busy_timeout = 5000;
PRAGMA temp_store = MEMORY;
PRAGMA cache_size = -8000;

CREATE TABLE IF NOT EXISTS site (
  id         INTEGER PRIMARY KEY AUTOINCREMENT,
  name       TEXT NOT NULL UNIQUE,
  alias      TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS dict_uri (
  id  INTEGER PRIMARY KEY AUTOINCREMENT,
  val TEXT NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS dict_ip (
  id  INTEGER PRIMARY KEY AUTOINCREMENT,
  val TEXT NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS dict_referer (
  id  INTEGER PRIMARY KEY AUTOINCREMENT,
  val TEXT NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS dict_ua (
  id  INTEGER PRIMARY KEY AUTOINCREMENT,
  val TEXT NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS dict_method (
  id  INTEGER PRIMARY KEY AUTOINCREMENT,
  val TEXT NOT NULL UNIQUE
);

CREATE TABLE IF NOT EXISTS spider (
  id   INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  host TEXT NOT NULL DEFAULT ''
);

CREATE TABLE IF NOT EXISTS metric_minute (
  date           INTEGER NOT NULL,
  site_id        INTEGER NOT NULL,
  hour           INTEGER NOT NULL,
  minute         INTEGER NOT NULL,
  request        INTEGER NOT NULL DEFAULT 0,
  page_request   INTEGER NOT NULL DEFAULT 0,
  sent_bytes     INTEGER NOT NULL DEFAULT 0,
  recv_bytes     INTEGER NOT NULL DEFAULT 0,
  sec_request    INTEGER NOT NULL DEFAULT 0,
  sec_sent_bytes INTEGER NOT NULL DEFAULT 0,
  sec_recv_bytes INTEGER NOT NULL DEFAULT 0,
  take_sum       REAL    NOT NULL DEFAULT 0,
  take_count     INTEGER NOT NULL DEFAULT 0,
  take_max       REAL    NOT NULL DEFAULT 0,
  method_get     INTEGER NOT NULL DEFAULT 0,
  method_post    INTEGER NOT NULL DEFAULT 0,
  gzip           INTEGER NOT NULL DEFAULT 0,
  pc             INTEGER NOT NULL DEFAULT 0,
  mobile         INTEGER NOT NULL DEFAULT 0,
  spider         INTEGER NOT NULL DEFAULT 0,
  fake           INTEGER NOT NULL DEFAULT 0,
  slow           INTEGER NOT NULL DEFAULT 0,
  status_200     INTEGER NOT NULL DEFAULT 0,
  status_404     INTEGER NOT NULL DEFAULT 0,
  status_499     INTEGER NOT NULL DEFAULT 0,
  status_500     INTEGER NOT NULL DEFAULT 0,
  status_502     INTEGER NOT NULL DEFAULT 0,
  status_504     INTEGER NOT NULL DEFAULT 0,
  status_other   INTEGER NOT NULL DEFAULT 0,
  ip_count       INTEGER NOT NULL DEFAULT 0,
  uv_count       INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (date, site_id, hour, minute)
) WITHOUT ROWID;

-- A site's series over many days (range day points, period tables and
-- comparisons of one site) sums these columns of its minute rows. The primary
-- key leads by date, so without this index such a read walks the minutes of
-- every site; with it, only the site's own entries, without touching the rows.
CREATE INDEX IF NOT EXISTS idx_minute_site_date ON metric_minute
  (site_id, date, request, take_sum, take_count, pc, mobile, method_get, method_post);

CREATE TABLE IF NOT EXISTS metric_day (
  date                INTEGER NOT NULL,
  site_id             INTEGER NOT NULL,
  request             INTEGER NOT NULL DEFAULT 0,
  page_request        INTEGER NOT NULL DEFAULT 0,
  pv                  INTEGER NOT NULL DEFAULT 0,
  spider_request      INTEGER NOT NULL DEFAULT 0,
  fake_spider_request INTEGER NOT NULL DEFAULT 0,
  slow_count          INTEGER NOT NULL DEFAULT 0,
  sent_bytes          INTEGER NOT NULL DEFAULT 0,
  recv_bytes          INTEGER NOT NULL DEFAULT 0,
  unique_ip           INTEGER NOT NULL DEFAULT 0,
  unique_uv           INTEGER NOT NULL DEFAULT 0,
  unique_uri          INTEGER NOT NULL DEFAULT 0,
  updated_at          INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (date, site_id)
) WITHOUT ROWID;

-- The page-viewing client addresses (kind 0) and visitors (kind 1) of a
-- site's day as a mergeable set (agg/distinct_sketch.h: the exact hashes, or
-- a HyperLogLog on busy days), so that a span of days counts each of them
-- once. `complete` is 0 when the day had figures before its set was begun (a
-- database written before these sets existed): the set then lacks the
-- earlier requests, and a span holding the day gives a lower bound.
CREATE TABLE IF NOT EXISTS day_distinct (
  date     INTEGER NOT NULL,
  site_id  INTEGER NOT NULL,
  kind     INTEGER NOT NULL,
  complete INTEGER NOT NULL DEFAULT 1,
  sketch   BLOB    NOT NULL,
  PRIMARY KEY (date, site_id, kind)
) WITHOUT ROWID;

-- Distinct page-viewing addresses and visitors within each hour of a site's
-- day (the minute rows hold those of each minute, which do not add up).
CREATE TABLE IF NOT EXISTS hour_distinct (
  date    INTEGER NOT NULL,
  site_id INTEGER NOT NULL,
  hour    INTEGER NOT NULL,
  ip      INTEGER NOT NULL DEFAULT 0,
  uv      INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (date, site_id, hour)
) WITHOUT ROWID;

CREATE TABLE IF NOT EXISTS dim_uri (
  date           INTEGER NOT NULL,
  site_id        INTEGER NOT NULL,
  uri_id         INTEGER NOT NULL,
  request        INTEGER NOT NULL DEFAULT 0,
  page_request   INTEGER NOT NULL DEFAULT 0,
  spider_request INTEGER NOT NULL DEFAULT 0,
  sent_bytes     INTEGER NOT NULL DEFAULT 0,
  recv_bytes     INTEGER NOT NULL DEFAULT 0,
  take_sum       REAL    NOT NULL DEFAULT 0,
  take_max       REAL    NOT NULL DEFAULT 0,
  status_ok      INTEGER NOT NULL DEFAULT 0,
  status_err     INTEGER NOT NULL DEFAULT 0,
  unique_ip      INTEGER NOT NULL DEFAULT 0,
  last_time      INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (date, site_id, uri_id)
) WITHOUT ROWID;

CREATE TABLE IF NOT EXISTS dim_ip (
  date         INTEGER NOT NULL,
  site_id      INTEGER NOT NULL,
  ip_id        INTEGER NOT NULL,
  request      INTEGER NOT NULL DEFAULT 0,
  page_request INTEGER NOT NULL DEFAULT 0,
  spider       INTEGER NOT NULL DEFAULT 0,
  is_fake      INTEGER NOT NULL DEFAULT 0,
  spider_id    INTEGER NOT NULL DEFAULT 0,
  sent_bytes   INTEGER NOT NULL DEFAULT 0,
  recv_bytes   INTEGER NOT NULL DEFAULT 0,
  ua_count     INTEGER NOT NULL DEFAULT 0,
  uri_count    INTEGER NOT NULL DEFAULT 0,
  first_time   INTEGER NOT NULL DEFAULT 0,
  last_time    INTEGER NOT NULL DEFAULT 0,
  ua_id        INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (date, site_id, ip_id)
) WITHOUT ROWID;

CREATE TABLE IF NOT EXISTS dim_referer (
  date       INTEGER NOT NULL,
  site_id    INTEGER NOT NULL,
  referer_id INTEGER NOT NULL,
  request    INTEGER NOT NULL DEFAULT 0,
  spider     INTEGER NOT NULL DEFAULT 0,
  sent_bytes INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (date, site_id, referer_id)
) WITHOUT ROWID;

CREATE TABLE IF NOT EXISTS dim_status (
  date    INTEGER NOT NULL,
  site_id INTEGER NOT NULL,
  status  INTEGER NOT NULL,
  count   INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (date, site_id, status)
) WITHOUT ROWID;

CREATE TABLE IF NOT EXISTS dim_method (
  date      INTEGER NOT NULL,
  site_id   INTEGER NOT NULL,
  method_id INTEGER NOT NULL,
  count     INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (date, site_id, method_id)
) WITHOUT ROWID;

CREATE TABLE IF NOT EXISTS dim_spider (
  date      INTEGER NOT NULL,
  site_id   INTEGER NOT NULL,
  spider_id INTEGER NOT NULL,
  total     INTEGER NOT NULL DEFAULT 0,
  fake      INTEGER NOT NULL DEFAULT 0,
  h0  INTEGER NOT NULL DEFAULT 0, h1  INTEGER NOT NULL DEFAULT 0,
  h2  INTEGER NOT NULL DEFAULT 0, h3  INTEGER NOT NULL DEFAULT 0,
  h4  INTEGER NOT NULL DEFAULT 0, h5  INTEGER NOT NULL DEFAULT 0,
  h6  INTEGER NOT NULL DEFAULT 0, h7  INTEGER NOT NULL DEFAULT 0,
  h8  INTEGER NOT NULL DEFAULT 0, h9  INTEGER NOT NULL DEFAULT 0,
  h10 INTEGER NOT NULL DEFAULT 0, h11 INTEGER NOT NULL DEFAULT 0,
  h12 INTEGER NOT NULL DEFAULT 0, h13 INTEGER NOT NULL DEFAULT 0,
  h14 INTEGER NOT NULL DEFAULT 0, h15 INTEGER NOT NULL DEFAULT 0,
  h16 INTEGER NOT NULL DEFAULT 0, h17 INTEGER NOT NULL DEFAULT 0,
  h18 INTEGER NOT NULL DEFAULT 0, h19 INTEGER NOT NULL DEFAULT 0,
  h20 INTEGER NOT NULL DEFAULT 0, h21 INTEGER NOT NULL DEFAULT 0,
  h22 INTEGER NOT NULL DEFAULT 0, h23 INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (date, site_id, spider_id)
) WITHOUT ROWID;

CREATE TABLE IF NOT EXISTS dim_ua (
  date    INTEGER NOT NULL,
  site_id INTEGER NOT NULL,
  ua_id   INTEGER NOT NULL,
  count   INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (date, site_id, ua_id)
) WITHOUT ROWID;

CREATE TABLE IF NOT EXISTS dim_browser (
  date    INTEGER NOT NULL,
  site_id INTEGER NOT NULL,
  browser TEXT    NOT NULL,
  count   INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (date, site_id, browser)
) WITHOUT ROWID;

CREATE TABLE IF NOT EXISTS dim_os (
  date    INTEGER NOT NULL,
  site_id INTEGER NOT NULL,
  os      TEXT    NOT NULL,
  count   INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (date, site_id, os)
) WITHOUT ROWID;

CREATE TABLE IF NOT EXISTS session (
  date        INTEGER NOT NULL,
  site_id     INTEGER NOT NULL,
  session_key TEXT    NOT NULL,
  ip_id       INTEGER NOT NULL DEFAULT 0,
  ua_id       INTEGER NOT NULL DEFAULT 0,
  start_time  INTEGER NOT NULL DEFAULT 0,
  end_time    INTEGER NOT NULL DEFAULT 0,
  request     INTEGER NOT NULL DEFAULT 0,
  in_uri_id   INTEGER NOT NULL DEFAULT 0,
  last_uri_id INTEGER NOT NULL DEFAULT 0,
  referer_id  INTEGER NOT NULL DEFAULT 0,
  device      TEXT    NOT NULL DEFAULT '',
  browser     TEXT    NOT NULL DEFAULT '',
  PRIMARY KEY (date, site_id, session_key)
) WITHOUT ROWID;

CREATE TABLE IF NOT EXISTS slow (
  date      INTEGER NOT NULL,
  site_id   INTEGER NOT NULL,
  uri_id    INTEGER NOT NULL,
  ip_id     INTEGER NOT NULL,
  method_id INTEGER NOT NULL DEFAULT 0,
  status    INTEGER NOT NULL DEFAULT 0,
  take      REAL    NOT NULL DEFAULT 0,
  ts        INTEGER NOT NULL,
  spider    INTEGER NOT NULL DEFAULT 0,
  spider_id INTEGER NOT NULL DEFAULT 0,
  UNIQUE (date, site_id, uri_id, ip_id, ts, take)
);

CREATE INDEX IF NOT EXISTS idx_slow_date ON slow (date, site_id, take DESC);

CREATE TABLE IF NOT EXISTS missing_path (
  date       INTEGER NOT NULL,
  site_id    INTEGER NOT NULL,
  path       TEXT    NOT NULL,
  status     INTEGER NOT NULL DEFAULT 404,
  count      INTEGER NOT NULL DEFAULT 0,
  first_time INTEGER NOT NULL DEFAULT 0,
  last_time  INTEGER NOT NULL DEFAULT 0,
  spider     INTEGER NOT NULL DEFAULT 0,
  disabled   INTEGER NOT NULL DEFAULT 0,
  handled    INTEGER NOT NULL DEFAULT 0,
  s_time     INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (date, site_id, path)
) WITHOUT ROWID;

CREATE TABLE IF NOT EXISTS agent_run (
  ts        INTEGER NOT NULL,
  site_id   INTEGER NOT NULL,
  parsed    INTEGER NOT NULL DEFAULT 0,
  errors    INTEGER NOT NULL DEFAULT 0,
  filtered  INTEGER NOT NULL DEFAULT 0,
  rss_bytes INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (ts, site_id)
) WITHOUT ROWID;
