-- Detail database schema: one file per day, one row per request, in arrival
-- order (the row id is the ingestion order). Strings are ids of the main
-- database's dictionaries. Executed whole at every open; create-if-absent.
-- A change here takes an upgrade step and a new version (store/schema_version.h).

-- synchronous first: on a new file the switch to WAL is a rollback-journal
-- write, which at the default FULL setting syncs the journal twice.
PRAGMA synchronous = NORMAL;
PRAGMA journal_mode = WAL;
PRAGMA busy_timeout = 5000;

CREATE TABLE IF NOT EXISTS detail_access (
  id         INTEGER PRIMARY KEY,
  ts         INTEGER NOT NULL,
  site_id    INTEGER NOT NULL,
  ip_id      INTEGER NOT NULL DEFAULT 0,
  uri_id     INTEGER NOT NULL DEFAULT 0,
  referer_id INTEGER NOT NULL DEFAULT 0,
  ua_id      INTEGER NOT NULL DEFAULT 0,
  method_id  INTEGER NOT NULL DEFAULT 0,
  status     INTEGER NOT NULL DEFAULT 0,
  sent_bytes INTEGER NOT NULL DEFAULT 0,
  recv_bytes INTEGER NOT NULL DEFAULT 0,
  take_ms    INTEGER NOT NULL DEFAULT 0,
  is_page    INTEGER NOT NULL DEFAULT 1,
  is_spider  INTEGER NOT NULL DEFAULT 0,
  is_fake    INTEGER NOT NULL DEFAULT 0,
  is_slow    INTEGER NOT NULL DEFAULT 0,
  spider_id  INTEGER NOT NULL DEFAULT 0,
  device     TEXT    NOT NULL DEFAULT '',
  browser    TEXT    NOT NULL DEFAULT ''
);

CREATE INDEX IF NOT EXISTS idx_detail_ts ON detail_access (ts, site_id);
