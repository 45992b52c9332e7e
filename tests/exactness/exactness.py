#!/usr/bin/env python3
"""Exactness: what `kestrovan replay` stores, checked against counts made here,
independently, from the same log file.

The script generates a multi-day log in nginx's combined format with loggen,
replays it into a fresh main database (TZ=Asia/Shanghai, the zone of the
log's +0800 times, so local dates agree), and compares the stored figures with
its own reading of the log: its own line parser, its own crawler keyword
table, its own static-file and page rules, written from the documented rules,
not from the program's code. Crawlers beyond the named table come from the
public crawler list that the build compiles in (the pinned npm package in
third_party/crawler-user-agents, with its skipped patterns and family ids);
this script reads that list itself and matches it with Python's regular
expressions, first pattern in list order. One line in fifty of the generated
log gets the example agent of a pattern of that list, so the long tail is in
every run.

With --against goaccess it runs GoAccess on the same file instead and
compares the figures whose definitions agree: total requests, requests and bytes per day,
requests per status code, the 404s and visitors per day (GoAccess counts a
visitor per IP, date and user agent over all requests but client errors
(4xx); so does this script's own count, which is checked against GoAccess,
while kestrovan's stored visitors count only page requests, 4xx included, and
are checked against this script).

Exit status: 0 when everything agrees, 1 on any disagreement (each printed),
77 (skipped) when GoAccess is asked for and not installed.
"""
import argparse
import collections
import datetime
import functools
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile

ZONE = "Asia/Shanghai"

# The documented crawler table: id, keywords (lower case), first match wins.
CRAWLERS = [
    (1, ["baiduspider"]),
    (2, ["googlebot", "google web preview", "mediapartners-google"]),
    (3, ["360spider", "haosouspider", "360sou"]),
    (4, ["sogou web spider", "sogou inst spider", "sogou spider", "sogouspider"]),
    (5, ["yahoo! slurp", "yahooslurp"]),
    (6, ["bingbot", "adidxbot", "microsoftpreview", "msnbot"]),
    (7, ["bytespider", "toutiaospider", "bytedance.com"]),
    (8, ["yandexbot", "yandeximages", "yandexmetrika", "yandex.com/bots", "yandex.ru/bots"]),
    (9, ["yisouspider", "smspider"]),
    (10, ["duckduckbot"]),
    (11, ["facebookexternalhit", "facebot"]),
    (12, ["twitterbot"]),
    (13, ["ahrefsbot"]),
    (14, ["semrushbot"]),
]
# A path ending in one of these (any letter case) is a static resource, not a
# page request; so is exactly /favicon.ico.
STATIC_EXTS = (".png", ".jpeg", ".jpg", ".gif", ".bmp", ".swf", ".icon", ".js", ".css",
               ".woff", ".woff2", ".ttf", ".eot", ".svg")
# A URI whose last segment has a dot is a page document only with one of these.
PAGE_EXTS = (".html", ".htm", ".php", ".jsp", ".aspx", ".asp", ".cgi", ".jhtml", ".shtml",
             ".shtm", ".net")

LINE = re.compile(r'^(\S+) \S+ \S+ \[([^\]]+)\] "(\S+) (\S+) [^"]*" (\d+) (\d+|-) "([^"]*)" "([^"]*)"')
MONTHS = {m: i + 1 for i, m in enumerate(
    ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"])}


# Ids at and above this belong to the public list's families.
TAIL_FIRST_ID = 1001
LIST_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "third_party",
                        "crawler-user-agents")


class CrawlerList:
    """The public crawler list as pinned: its patterns in list order (less the
    skipped ones, the narrowed ones in their narrower form), the example agents of each, and the stored family names by id."""

    def __init__(self, directory=LIST_DIR):
        with open(os.path.join(directory, "node_modules", "crawler-user-agents",
                               "crawler-user-agents.json"), encoding="utf-8") as f:
            entries = json.load(f)
        skipped = set()
        with open(os.path.join(directory, "skipped.tsv"), encoding="utf-8") as f:
            for line in f:
                if line.strip() and not line.startswith("#"):
                    skipped.add(line.split("\t", 1)[0])
        narrowed = {}  # pattern -> the narrower pattern used instead
        with open(os.path.join(directory, "narrowed.tsv"), encoding="utf-8") as f:
            for line in f:
                if line.strip() and not line.startswith("#"):
                    pattern, instead = line.split("\t")[:2]
                    narrowed[pattern] = instead
        self.patterns = []   # (compiled pattern, example agents)
        for e in entries:
            if isinstance(e.get("pattern"), str) and e["pattern"] not in skipped:
                self.patterns.append((re.compile(narrowed.get(e["pattern"], e["pattern"])),
                                      e.get("instances") or []))
        self.names = {}      # family id -> name
        with open(os.path.join(directory, "crawler_ids.tsv"), encoding="utf-8") as f:
            for line in f:
                if line.strip() and not line.startswith("#"):
                    i, name = line.rstrip("\n").split("\t", 1)
                    self.names[int(i)] = name

    def matches(self, ua):
        return any(p.search(ua) for p, _ in self.patterns)

    def examples(self):
        """One example agent per pattern that a combined-format line can carry."""
        out = []
        for _, instances in self.patterns:
            for ua in instances:
                if ua and ua.isascii() and ua.isprintable() and '"' not in ua and "\\" not in ua:
                    out.append(ua)
                    break
        return out


TAIL = None  # the CrawlerList, loaded by main


@functools.lru_cache(maxsize=None)
def crawler_of(ua):
    """The named crawler's id, TAIL_FIRST_ID for any crawler of the public
    list (which family is the program's naming, checked against the ids file
    separately), 0 for none. Remembered per agent: a log has few distinct
    agents, and the list has some 1,500 patterns."""
    low = ua.lower()
    if ua in ("", "-"):
        return 0
    for cid, keys in CRAWLERS:
        if any(k in low for k in keys):
            return cid
    return TAIL_FIRST_ID if TAIL.matches(ua) else 0


def mix_in_tail(log, examples, every=50):
    """Gives every `every`-th line of the log an example agent of the list."""
    with open(log, encoding="utf-8") as f:
        lines = f.readlines()
    k = 0
    for i in range(every - 1, len(lines), every):
        head, sep, _ = lines[i].rstrip("\n").rpartition(' "')
        if sep:
            lines[i] = f'{head} "{examples[k % len(examples)]}"\n'
            k += 1
    with open(log, "w", encoding="utf-8") as f:
        f.writelines(lines)


def is_page(path):
    return not path.lower().endswith(STATIC_EXTS) and path != "/favicon.ico"


def is_page_uri(uri):
    u = uri.lower().split("?", 1)[0]
    if u == "" or u.endswith("/"):
        return True
    if "." not in u.rsplit("/", 1)[-1]:
        return True
    return u.endswith(PAGE_EXTS)


def local_time(field):
    """(YYYYMMDD, hour, minute) in ZONE of a time like 01/Mar/2024:00:00:02 +0800."""
    d, mon, rest = field.split("/", 2)
    y, hh, mm, ss_zone = rest.split(":", 3)
    ss, zone = ss_zone.split(" ")
    sign = 1 if zone[0] == "+" else -1
    offset = sign * (int(zone[1:3]) * 3600 + int(zone[3:5]) * 60)
    utc = datetime.datetime(int(y), MONTHS[mon], int(d), int(hh), int(mm), int(ss),
                            tzinfo=datetime.timezone.utc) - datetime.timedelta(seconds=offset)
    # Asia/Shanghai has kept +0800 without daylight saving since 1991.
    t = utc + datetime.timedelta(hours=8)
    return t.year * 10000 + t.month * 100 + t.day, t.hour, t.minute


class Counts:
    """Everything counted from the log, keyed by local date."""

    def __init__(self):
        c = collections.Counter
        self.lines = 0
        self.day = collections.defaultdict(c)      # date -> field -> value
        self.minute = c()                          # (date, hour, minute) -> requests
        self.status = c()                          # (date, status) -> requests
        self.method = c()                          # (date, method) -> requests
        self.spider = c()                          # (date, crawler id) -> requests
        self.spider_hour = c()                     # (date, crawler id, hour) -> requests
        self.missing = c()                         # (date, path) -> 404 requests
        self.uri = c()                             # (date, uri) -> requests
        self.ip = c()                              # (date, ip) -> requests
        self.session_req = c()                     # (date, ip, ua) -> page-URI requests
        self.sets = collections.defaultdict(set)   # (date, kind) -> distinct values

    def add(self, line):
        m = LINE.match(line)
        if not m:
            raise ValueError("unreadable line: " + line[:200])
        ip, when, method, uri, status, sent, _referer, ua = m.groups()
        status = int(status)
        sent = 0 if sent == "-" else int(sent)
        date, hour, minute = local_time(when)
        path = uri.split("?", 1)[0]
        crawler = crawler_of(ua)
        page, page_uri = is_page(path), is_page_uri(uri)
        self.lines += 1
        d = self.day[date]
        d["request"] += 1
        d["sent_bytes"] += sent
        d["page_request"] += page
        d["spider_request"] += crawler != 0
        d["pv"] += page and page_uri and crawler == 0
        self.minute[(date, hour, minute)] += 1
        self.status[(date, status)] += 1
        self.method[(date, method)] += 1
        self.uri[(date, uri)] += 1
        self.ip[(date, ip)] += 1
        self.sets[(date, "uri")].add(uri)
        if not 400 <= status <= 499:
            # GoAccess leaves client errors out of its visitors unless told
            # otherwise (--4xx-to-unique-count).
            self.sets[(date, "goaccess_visitor")].add((ip, ua))
        if crawler:
            self.spider[(date, crawler)] += 1
            self.spider_hour[(date, crawler, hour)] += 1
        if status == 404:
            self.missing[(date, path)] += 1
        if page_uri:
            self.sets[(date, "ip")].add(ip)
            self.sets[(date, "uv")].add((ip, ua))
            self.session_req[(date, ip, ua)] += 1


class Report:
    def __init__(self):
        self.failures = 0

    def same(self, what, stored, counted, names=("stored", "counted"), limit=12):
        """Compares two dicts; prints up to `limit` differing keys."""
        keys = sorted(set(stored) | set(counted), key=repr)
        diff = [k for k in keys if stored.get(k, 0) != counted.get(k, 0)]
        if not diff:
            print(f"ok    {what}: {len(keys)} values agree")
            return
        self.failures += 1
        print(f"FAIL  {what}: {len(diff)} of {len(keys)} values differ")
        for k in diff[:limit]:
            print(f"        {k}: {names[0]} {stored.get(k, 0)}, {names[1]} {counted.get(k, 0)}")


def query(db, sql):
    return db.execute(sql).fetchall()


def check_store(db, counts, rep):
    days = {r[0]: r[1:] for r in query(db, """
        SELECT date, request, page_request, pv, spider_request, sent_bytes, recv_bytes,
               unique_ip, unique_uv, unique_uri FROM metric_day""")}
    fields = ["request", "page_request", "pv", "spider_request", "sent_bytes", "recv_bytes",
              "unique_ip", "unique_uv", "unique_uri"]
    for i, f in enumerate(fields):
        stored = {d: v[i] for d, v in days.items()}
        counted = {}
        for d, c in counts.day.items():
            if f == "unique_ip":
                counted[d] = len(counts.sets[(d, "ip")])
            elif f == "unique_uv":
                counted[d] = len(counts.sets[(d, "uv")])
            elif f == "unique_uri":
                counted[d] = len(counts.sets[(d, "uri")])
            else:
                counted[d] = c[f]  # recv_bytes: the combined format logs none
        rep.same(f"metric_day.{f} per day", stored, counted)

    minute_rows = query(db, "SELECT date, hour, minute, request FROM metric_minute")
    rep.same("metric_minute.request per minute",
             {(d, h, m): v for d, h, m, v in minute_rows}, counts.minute)
    rep.same("dim_status count per day and status",
             {(d, s): v for d, s, v in query(db, "SELECT date, status, count FROM dim_status")},
             counts.status)
    rep.same("dim_method count per day and method",
             {(d, m): v for d, m, v in query(db, """
                 SELECT m.date, d.val, m.count FROM dim_method m JOIN dict_method d ON d.id = m.method_id""")},
             counts.method)
    # Crawlers of the public list are compared as one group per day: which
    # family a pattern belongs to is the program's naming, checked below.
    def group(spider_id):
        return TAIL_FIRST_ID if spider_id >= TAIL_FIRST_ID else spider_id

    spider_totals = collections.Counter()
    for d, sid, v in query(db, "SELECT date, spider_id, total FROM dim_spider"):
        spider_totals[(d, group(sid))] += v
    rep.same("dim_spider total per day and crawler (the list's families as one)",
             spider_totals, counts.spider)
    hours = collections.Counter()
    for row in query(db, "SELECT date, spider_id, " + ", ".join(f"h{i}" for i in range(24)) +
                     " FROM dim_spider"):
        for h in range(24):
            if row[2 + h]:
                hours[(row[0], group(row[1]), h)] += row[2 + h]
    rep.same("dim_spider hours per day, crawler and hour", hours, counts.spider_hour)
    rep.same("names of the list's families stored (as in crawler_ids.tsv)",
             dict(query(db, f"SELECT id, name FROM spider WHERE id >= {TAIL_FIRST_ID}")),
             {i: TAIL.names.get(i, "(no id)") for (i,) in
              query(db, f"SELECT DISTINCT spider_id FROM dim_spider WHERE spider_id >= {TAIL_FIRST_ID}")})
    rep.same("missing_path count per day and path",
             {(d, p): v for d, p, v in query(db, "SELECT date, path, count FROM missing_path")},
             counts.missing)
    missing_days = collections.Counter()
    for (d, _), v in counts.missing.items():
        missing_days[d] += v
    rep.same("404s per day (missing_path sums)",
             dict(query(db, "SELECT date, SUM(count) FROM missing_path GROUP BY date")), missing_days)
    rep.same("dim_uri request per day and URI",
             {(d, u): v for d, u, v in query(db, """
                 SELECT x.date, d.val, x.request FROM dim_uri x JOIN dict_uri d ON d.id = x.uri_id""")},
             counts.uri)
    rep.same("dim_ip request per day and address",
             {(d, i): v for d, i, v in query(db, """
                 SELECT x.date, d.val, x.request FROM dim_ip x JOIN dict_ip d ON d.id = x.ip_id""")},
             counts.ip)
    # Day-mode sessions: one per client address and user agent per day, over page URIs.
    sessions = collections.Counter()
    session_req = collections.Counter()
    for (d, _, _), v in counts.session_req.items():
        sessions[d] += 1
        session_req[d] += v
    rep.same("sessions per day",
             dict(query(db, "SELECT date, COUNT(*) FROM session GROUP BY date")), sessions)
    rep.same("session requests per day",
             dict(query(db, "SELECT date, SUM(request) FROM session GROUP BY date")), session_req)


KV_GA = ("kestrovan", "GoAccess")  # the two sides of a GoAccess comparison


def check_goaccess(goaccess, log, workdir, db, counts, rep):
    report_path = os.path.join(workdir, "report.json")
    # Without --max-items a JSON report lists only the first 366 entries of a panel.
    subprocess.run([goaccess, log, "--log-format=COMBINED", "--no-global-config", "--max-items=1000000",
                    "-o", report_path],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   env=dict(os.environ, TZ=ZONE))
    with open(report_path, encoding="utf-8") as f:
        r = json.load(f)

    def total(sql):
        return query(db, sql)[0][0] or 0

    g = r["general"]
    rep.same("GoAccess: total requests, failed lines, bandwidth",
             {"requests": total("SELECT SUM(request) FROM metric_day"), "failed": 0,
              "bandwidth": total("SELECT SUM(sent_bytes) FROM metric_day")},
             {"requests": g["total_requests"], "failed": g["failed_requests"], "bandwidth": g["bandwidth"]},
             names=KV_GA)
    ga_days = {int(v["data"]): v for v in r["visitors"]["data"]}
    rep.same("GoAccess: requests per day",
             dict(query(db, "SELECT date, request FROM metric_day")),
             {d: v["hits"]["count"] for d, v in ga_days.items()}, names=KV_GA)
    rep.same("GoAccess: bytes per day",
             dict(query(db, "SELECT date, sent_bytes FROM metric_day")),
             {d: v["bytes"]["count"] for d, v in ga_days.items()}, names=KV_GA)
    # Visitors: GoAccess's definition over every request; compared with this
    # script's count to show that both read the log alike.
    rep.same("GoAccess: visitors per day (IP + user agent, no 4xx) vs own count",
             {d: len(counts.sets[(d, "goaccess_visitor")]) for d in counts.day},
             {d: v["visitors"]["count"] for d, v in ga_days.items()}, names=("own count", "GoAccess"))
    ga_status = {}
    for group in r["status_codes"]["data"]:
        for item in group.get("items", []):
            ga_status[int(item["data"].split(" ", 1)[0])] = item["hits"]["count"]
    rep.same("GoAccess: requests per status code",
             dict(query(db, "SELECT status, SUM(count) FROM dim_status GROUP BY status")), ga_status, names=KV_GA)
    # GoAccess keys its 404 list by request (method and query string
    # included); kestrovan by path. Summed per path they must agree.
    ga_missing = collections.Counter()
    for item in r["not_found"]["data"]:
        ga_missing[item["data"].split("?", 1)[0]] += item["hits"]["count"]
    rep.same("GoAccess: 404s per path (all days)",
             dict(query(db, "SELECT path, SUM(count) FROM missing_path GROUP BY path")), ga_missing, names=KV_GA)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--kestrovan", required=True)
    ap.add_argument("--loggen", required=True)
    ap.add_argument("--lines", type=int, default=300000)
    ap.add_argument("--days", type=int, default=3)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--against", choices=["independent", "goaccess"], default="independent",
                    help="compare with this script's own count, or with GoAccess")
    ap.add_argument("--keep", help="work in this directory and keep it")
    args = ap.parse_args()

    goaccess = shutil.which("goaccess") if args.against == "goaccess" else None
    if args.against == "goaccess" and not goaccess:
        print("SKIP: GoAccess is not installed (scripts/setup.sh --test installs it)")
        return 77

    global TAIL
    TAIL = CrawlerList()

    workdir = args.keep or tempfile.mkdtemp(prefix="kv-exact-")
    os.makedirs(workdir, exist_ok=True)
    try:
        log = os.path.join(workdir, "access.log")
        db_path = os.path.join(workdir, "main.db")
        for f in (db_path, db_path + "-wal", db_path + "-shm"):
            if os.path.exists(f):
                os.remove(f)
        subprocess.run([args.loggen, "-n", str(args.lines), "-days", str(args.days), "-start", "2024-03-30",
                        "-seed", str(args.seed), "-format", "combined", "-o", log], check=True)
        mix_in_tail(log, TAIL.examples())
        env = dict(os.environ, TZ=ZONE)
        out = subprocess.run([args.kestrovan, "replay", "-json", "-db", db_path, log], check=True,
                             env=env, capture_output=True, text=True)
        summary = json.loads(out.stdout)

        counts = Counts()
        with open(log, encoding="utf-8") as f:
            for line in f:
                counts.add(line.rstrip("\n"))

        rep = Report()
        rep.same("replay summary: lines, parsed, failed",
                 {k: summary[k] for k in ("lines", "parsed", "failed")},
                 {"lines": counts.lines, "parsed": counts.lines, "failed": 0})
        with sqlite3.connect(f"file:{db_path}?mode=ro", uri=True) as db:
            if goaccess:
                check_goaccess(goaccess, log, workdir, db, counts, rep)
            else:
                check_store(db, counts, rep)
        print(f"{counts.lines} lines over {len(counts.day)} days; "
              f"{'all agree' if rep.failures == 0 else f'{rep.failures} disagreements'}")
        return 1 if rep.failures else 0
    finally:
        if not args.keep:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
