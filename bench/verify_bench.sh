#!/usr/bin/env bash
# The crawler verifier under `kestrovan listen` load: name lookups per second,
# and the listen process's memory and pace with the verifier on and off.
#
#   bench/verify_bench.sh [-n LINES] [-a ADDRESSES]
#
#   -n LINES      lines sent per run (default 300000, combined format, today)
#   -a ADDRESSES  distinct client addresses of the Googlebot lines (default
#                 100000); one line in three is such a line. With the
#                 defaults each address comes once, before any verdict, so
#                 nothing is stored as fake: -a 1000 shows the fake counts
#
# A local dnsmasq on 127.0.0.1 (Debian's dnsmasq-base, from setup.sh --test)
# answers the lookups: one address in ten has a Google reverse name that
# leads back, the others have none (fake once their verdict is in). Each run
# starts `listen -detail=false` on a fresh database, sends the lines with
# build/bench/dgram_send, stops it with
# SIGTERM and reports lines/s (first send to the end of the process), the peak
# resident memory (VmHWM), the reverse lookups dnsmasq answered per second
# while the verifier ran, and the crawler requests stored as fake.
set -euo pipefail
cd "$(dirname "$0")/.."

lines=300000
addrs=100000
while (($#)); do
  case "$1" in
    -n) lines=$2; shift 2 ;;
    -a) addrs=$2; shift 2 ;;
    -h|--help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done

source bench/lib.sh
kv_build dgram_send
[[ -x /usr/sbin/dnsmasq ]] || { echo "dnsmasq missing: scripts/setup.sh --test" >&2; exit 1; }
send=$(realpath "$build_dir/bench/dgram_send")
work=$(mktemp -d)
pids=()
cleanup() {
  kv_stop_all
  rm -rf "$work"
}
trap cleanup EXIT

# The lines: two browser lines, then one Googlebot line from the next of
# ADDRESSES addresses (10.x.y.z).
python3 - "$lines" "$addrs" "$work" <<'EOF'
import sys, time
n, addrs, work = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
ts = time.strftime('%d/%b/%Y:%H:%M:%S +0800', time.gmtime(time.time() + 8 * 3600))
google = "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)"
browser = ("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
           "Chrome/120.0.0.0 Safari/537.36")
def addr(i):
    return "10.%d.%d.%d" % (i >> 16 & 255, i >> 8 & 255, i & 255)
with open(work + "/log", "w") as f:
    for k in range(n):
        if k % 3 == 2:
            ip, ua = addr(k // 3 % addrs + 1), google
        else:
            ip, ua = "192.0.2.%d" % (k % 250 + 1), browser
        f.write(f'{ip} - - [{ts}] "GET /p/{k % 1000} HTTP/1.1" 200 512 "-" "{ua}"\n')
with open(work + "/hosts", "w") as f:
    for i in range(1, addrs + 1, 10):
        f.write(f"{addr(i)} crawl-{i}.googlebot.com\n")
EOF

# A port on 127.0.0.1 free for both UDP and TCP (dnsmasq takes both); another
# process may still take it first, so a start that fails is tried again.
free_dns_port() {
  python3 -c '
import socket
while True:
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind(("127.0.0.1", 0))
    port = u.getsockname()[1]
    t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        t.bind(("127.0.0.1", port))
        print(port)
        break
    except OSError:
        pass
    finally:
        t.close()
        u.close()'
}
started=false
for _ in 1 2 3 4 5; do
  port=$(free_dns_port)
  rm -f "$work/dns.log"
  /usr/sbin/dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts \
    --addn-hosts="$work/hosts" --listen-address=127.0.0.1 --bind-interfaces --port="$port" \
    --user=root --group=root --pid-file= --log-facility="$work/dns.log" --log-queries \
    --local=/arpa/ --local=/com/ 2>"$work/dnsmasq.err" &
  dns_pid=$!
  for _ in $(seq 100); do
    grep -q "started" "$work/dns.log" 2>/dev/null && { started=true; break; }
    kill -0 "$dns_pid" 2>/dev/null || break
    sleep 0.05
  done
  if $started; then pids+=("$dns_pid"); break; fi
  kill "$dns_pid" 2>/dev/null || true
  wait "$dns_pid" 2>/dev/null || true
done
if ! $started; then
  echo "dnsmasq did not start:" >&2
  cat "$work/dnsmasq.err" >&2
  exit 1
fi

printf '%-10s %10s %12s %14s %10s\n' verifier lines/s "peak RSS" "lookups/s" fake
for verify in true false; do
  db="$work/main.db" sock="$work/kv.sock"
  rm -f "$db" "$db"-wal "$db"-shm
  before=$(grep -c 'query\[PTR\]' "$work/dns.log" || true)
  "$kv" listen -db "$db" -sock "$sock" -detail=false -verify-spider="$verify" -dns "127.0.0.1:$port" \
    >"$work/listen.out" 2>"$work/listen.err" &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 200); do grep -q "已就绪" "$work/listen.out" 2>/dev/null && break; sleep 0.05; done
  t0=$(date +%s.%N)
  "$send" -sock "$sock" -threads 2 "$work/log" >/dev/null
  # Let the lookups run a few seconds past the sending, as they would in service.
  sleep 5
  hwm=$(awk '/VmHWM/ {print $2 " " $3}' "/proc/$pid/status")
  t_end=$(date +%s.%N)
  kill -TERM "$pid"
  wait "$pid" || { echo "listen failed:" >&2; cat "$work/listen.err" >&2; exit 1; }
  t1=$(date +%s.%N)
  after=$(grep -c 'query\[PTR\]' "$work/dns.log" || true)
  fake=$(python3 -c 'import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute("SELECT COALESCE(SUM(fake_spider_request),0) FROM metric_day").fetchone()[0])' "$db")
  python3 -c '
import sys
lines, t0, t1, t_end, ptr = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
print("%-10s %10d %12s %14.1f %10s" % (sys.argv[6], lines / (t1 - t0 - 5), sys.argv[7], ptr / (t_end - t0), sys.argv[8]))' \
    "$lines" "$t0" "$t1" "$t_end" "$((after - before))" "$verify" "$hwm" "$fake"
done
