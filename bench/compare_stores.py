#!/usr/bin/env python3
"""Table-by-table comparison of what two kestrovan executables store.

    compare_stores.py run OLD NEW LOG [LOG...] [--by-text] [-- REPLAY_FLAGS...]
        replays the logs with each executable into a fresh directory
        (TZ=Asia/Shanghai, main.db plus detail files in detail/) and compares
    compare_stores.py diff DIR_A DIR_B [--by-text]
        compares two such directories
    compare_stores.py odd-log OUT [LINES]
        writes a log shaped like a real server's, odd lines included: blank and
        white-space lines, garbage, CRLF endings, JSON lines and JSON after a
        syslog prefix, several hosts with ports and letter case, agents and
        referers longer than the 512-byte cut, invalid UTF-8, quotes and
        backslashes, 404s, slow requests, crawlers, a day change with late lines
        of the previous day, and times out of order

Every table of the main database and of every detail database is dumped in
a canonical order (all columns, sorted) and compared row for row. Values that
depend on the wall clock are left out: site.created_at and updated_at,
metric_day.updated_at, and the agent_run rows themselves (one per flush,
keyed by the second it ran); of agent_run only each site's largest counts
are compared. detail_access rows are compared per site in their order (their
rank among the site's rows instead of the row id): rows of several sites
interleave in the order the sites are flushed. Exit status 0 when everything agrees, 1 otherwise (the first
differing rows of each table are printed).

`run` starts each replay with a stopped clock (faketime, Debian package
faketime) and without address-space randomisation (setarch -R), so that a
run does not depend on the machine's speed: replay flushes a site when a line
arrives two seconds after its last flush, and the sites' order in a flush
follows their hash-table order. KV_COMPARE_LIVE_CLOCK=1 runs them as they are.

--by-text (after diff/run) compares dictionary references by their texts
instead of their ids (dict_* tables as sets of texts, sqlite_sequence left
out). With a live clock two runs of the SAME executable may cut snapshots at
other lines: new texts then reach the dictionaries in another order (other
ids), a second split by a flush yields two partial per-second peaks, sums of
durations add in another order. Compare an executable with itself first.
"""
import datetime
import glob
import hashlib
import json
import os
import random
import shutil
import sqlite3
import subprocess
import sys
import tempfile

ZONE = "Asia/Shanghai"
ZONE8 = datetime.timezone(datetime.timedelta(hours=8))
FROZEN = "@2026-12-15 12:00:00 x0"  # x0: the clock stands still
# Columns whose value is the time of the run, not of the log.
CLOCK_COLUMNS = {
    "site": {"created_at", "updated_at"},
    "metric_day": {"updated_at"},
}


# Columns that hold a dictionary id, by name, and their dictionary.
ID_DICTS = {"uri_id": "dict_uri", "in_uri_id": "dict_uri", "last_uri_id": "dict_uri",
            "ip_id": "dict_ip", "referer_id": "dict_referer", "ua_id": "dict_ua",
            "method_id": "dict_method"}


def dump_db(path, main=None):
    """{table: sorted list of row tuples} of one database file. With `main`
    (the main database's path), id columns are replaced by their texts."""
    con = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    con.text_factory = bytes
    if main is not None and main != path:
        con.execute("ATTACH DATABASE ? AS m", (f"file:{main}?mode=ro",))
    prefix = "m." if main is not None and main != path else ""
    out = {}
    tables = [r[0].decode() for r in con.execute(
        "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")]
    for t in tables:
        if t == "agent_run":
            out["agent_run (largest counts per site)"] = sorted(con.execute(
                "SELECT site_id, MAX(parsed), MAX(errors), MAX(filtered), COUNT(*) > 0"
                " FROM agent_run GROUP BY site_id").fetchall())
            continue
        if main is not None and t == "sqlite_sequence":
            continue
        cols = [r[1] for r in con.execute(f'PRAGMA table_info("{t}")')]
        cols = [c.decode() if isinstance(c, bytes) else c for c in cols]
        keep = [c for c in cols if c not in CLOCK_COLUMNS.get(t, set())]
        if main is not None and t.startswith("dict_"):
            keep = ["val"]
        def col(c):
            if main is None or c not in ID_DICTS or t.startswith("dict_"):
                return f'"{c}"'
            return (f'COALESCE((SELECT val FROM {prefix}{ID_DICTS[c]} WHERE id = "{c}"),'
                    f' CASE WHEN "{c}" = 0 THEN \'\' ELSE \'?\' || "{c}" END)')
        if t == "detail_access":
            # Each site's rows in their order; how the rows of different
            # sites interleave follows the order sites are flushed in.
            keep = [c for c in keep if c != "id"]
            sel = ("ROW_NUMBER() OVER (PARTITION BY site_id ORDER BY id), " +
                   ", ".join(col(c) for c in keep))
            keep = ["rank_in_site"] + keep
        else:
            sel = ", ".join(col(c) for c in keep)
        rows = con.execute(f'SELECT {sel} FROM "{t}"').fetchall()
        # Sorting by the repr keeps mixed types (NULL, int, float, text) in one order.
        out[t] = sorted(rows, key=repr)
        out[t + " (schema)"] = [tuple(keep)]
    out["(indexes)"] = sorted(con.execute(
        "SELECT name, tbl_name, sql FROM sqlite_master WHERE type = 'index'").fetchall(), key=repr)
    con.close()
    return out


def dump_dir(d, by_text=False):
    main = os.path.join(d, "main.db")
    files = {"main.db": main}
    for f in sorted(glob.glob(os.path.join(d, "detail", "detail-*.db"))):
        files["detail/" + os.path.basename(f)] = f
    return {name: dump_db(path, main if by_text else None) for name, path in files.items()}


def digest(rows):
    return hashlib.sha256(repr(rows).encode()).hexdigest()[:16]


def diff(a_dir, b_dir, by_text=False, quiet=False):
    print(f"comparing {'by text' if by_text else 'byte for byte'}")
    a, b = dump_dir(a_dir, by_text), dump_dir(b_dir, by_text)
    ok = True
    for f in sorted(set(a) | set(b)):
        if f not in a or f not in b:
            print(f"{f}: only in {'A' if f in a else 'B'}")
            ok = False
            continue
        ta, tb = a[f], b[f]
        for t in sorted(set(ta) | set(tb)):
            ra, rb = ta.get(t), tb.get(t)
            if ra == rb:
                if not quiet:
                    print(f"  same  {f:22} {t:40} {len(ra):9} rows  {digest(ra)}")
                continue
            ok = False
            print(f"  DIFF  {f:22} {t:40} A {len(ra or []):9} rows, B {len(rb or []):9} rows")
            sa, sb = set(ra or []), set(rb or [])
            for r in sorted(sa - sb, key=repr)[:5]:
                print(f"        only A: {r!r:.300}")
            for r in sorted(sb - sa, key=repr)[:5]:
                print(f"        only B: {r!r:.300}")
    print("IDENTICAL" if ok else "DIFFERENT")
    return ok


def replay(exe, logs, flags, out_dir):
    os.makedirs(out_dir, exist_ok=True)
    env = dict(os.environ, TZ=ZONE)
    cmd = [exe, "replay", "-db", os.path.join(out_dir, "main.db"), *flags, *logs]
    if "-detail" in flags and "-detail-dir" not in flags:
        cmd[2:2] = ["-detail-dir", os.path.join(out_dir, "detail")]
    if not os.environ.get("KV_COMPARE_LIVE_CLOCK"):
        # A stopped clock (no flush is ever two seconds late) and no address
        # randomisation (hash tables walk their entries in the same order).
        cmd = ["setarch", os.uname().machine, "-R", "--", "faketime", "-f", FROZEN, *cmd]
    p = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if p.returncode != 0:
        print(f"{exe} failed ({p.returncode}): {p.stderr[-500:]}")
        sys.exit(1)
    return p.stdout + p.stderr


def odd_log(out, lines=60000):
    rng = random.Random(15)
    hosts = ["shop.example", "Shop.Example:8080", " blog.example ", "-", ""]
    agents = [
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36",
        "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 Mobile/15E148",
        "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
        "Mozilla/5.0 (compatible; Baiduspider/2.0; +http://www.baidu.com/search/spider.html)",
        "curl/8.5.0", "", "-",
        "Mozilla/5.0 " + "x" * 700,          # longer than the cut
        "Mozilla/5.0 " + "x" * 700 + "y",    # shares its first 512 bytes with the previous
        "Mozilla/5.0 \xe4\xb8\xad\xe6\x96\x87 (Linux; Android 14)",
    ]
    paths = ["/", "/index.html", "/a/b.php?x=1&y=2", "/static/app.js", "/img/logo.png",
             "/missing", "/search?q=%E4%B8%AD", "/p/" + "z" * 600, "/favicon.ico",
             "/a\"quote", "/back\\slash", "/api/v1/items?id=7"]
    refs = ["-", "https://www.google.com/", "https://shop.example/", "http://r.example/" + "r" * 600]
    ips = [f"10.0.{i // 250}.{i % 250}" for i in range(400)] + ["2001:db8::1", "::1"]
    t0 = 1765728000 - 3600  # 2025-12-14 23:00 +0800
    with open(out, "wb") as f:
        for i in range(lines):
            t = t0 + i * 7200 // lines + rng.choice([0, 0, 0, -1, -5, 3])
            if i % 997 == 0 and i > lines // 2:
                t -= 3 * 3600  # a late line of the previous day
            ip, ua = rng.choice(ips), rng.choice(agents)
            path, ref = rng.choice(paths), rng.choice(refs)
            status = rng.choice([200] * 12 + [301, 304, 404, 404, 499, 500, 502, 504, 418])
            size = rng.randrange(0, 50000)
            take = rng.choice([0.001, 0.02, 0.3, 1.0, 1.5, 4.2])
            host = rng.choice(hosts)
            ts = datetime.datetime.fromtimestamp(t, ZONE8)
            stamp = ts.strftime("%d/%b/%Y:%H:%M:%S +0800")
            kind = rng.randrange(100)
            if kind < 2:
                line = rng.choice(["", "   ", "\t", "garbage line", '1.2.3.4 - - [bad time] "GET /"'])
            elif kind < 20:
                obj = {"msec": f"{t}.{rng.randrange(1000):03d}", "remote_addr": ip,
                       "method": "GET", "uri": path, "status": str(status),
                       "body_bytes_sent": str(size), "referer": ref, "user_agent": ua,
                       "host": host, "take_time": str(take),
                       "x_forwarded_for": rng.choice(["", "8.8.8.8", "8.8.4.4, 10.0.0.1"])}
                line = json.dumps(obj, ensure_ascii=False)
                if kind < 8:
                    line = "<190>Dec 15 10:00:00 web1 nginx: " + line
            else:
                method = rng.choice(["GET"] * 8 + ["POST", "HEAD", "get"])
                line = (f'{ip} - - [{stamp}] "{method} {path} HTTP/1.1" {status} {size} '
                        f'"{ref}" "{ua}" {take}')
            data = line.encode("utf-8", "surrogateescape")
            if i % 503 == 0:
                data = data.replace(b"Mozilla", b"Moz\xff\xfeilla")
            f.write(data + (b"\r\n" if i % 11 == 0 else b"\n"))


def main(argv):
    if len(argv) < 2 or argv[1] in ("-h", "--help"):
        print(__doc__)
        return 0
    by_text = "--by-text" in argv
    argv = [a for a in argv if a != "--by-text"]
    if argv[1] == "diff":
        return 0 if diff(argv[2], argv[3], by_text) else 1
    if argv[1] == "odd-log":
        odd_log(argv[2], int(argv[3]) if len(argv) > 3 else 60000)
        return 0
    if argv[1] == "run":
        rest = argv[4:]
        flags = []
        if "--" in rest:
            k = rest.index("--")
            rest, flags = rest[:k], rest[k + 1:]
        work = os.environ.get("KV_COMPARE_KEEP") or tempfile.mkdtemp(prefix="kv-compare.")
        try:
            replay(os.path.abspath(argv[2]), rest, flags, os.path.join(work, "a"))
            replay(os.path.abspath(argv[3]), rest, flags, os.path.join(work, "b"))
            return 0 if diff(os.path.join(work, "a"), os.path.join(work, "b"), by_text) else 1
        finally:
            if not os.environ.get("KV_COMPARE_KEEP"):
                shutil.rmtree(work, ignore_errors=True)
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
