#!/usr/bin/env bash
# Lines per second that one `kestrovan listen` takes in over the network from
# 1 and 8 senders, over UDP (nginx's syslog output) and TCP (a forwarder's,
# octet-counted), and the lines lost on the way.
#
#   bench/net_bench.sh [-n LINES] [-s "SENDERS..."] [-p "RATES..."] [-r RUNS]
#
#   -n LINES    lines sent per run (default 1000000, JSON lines of one day)
#   -s SENDERS  sender counts to try (default "1 8"); each sender is a thread
#               of build/bench/net_send with a source address of its own
#   -p RATES    for UDP also: total rates (lines/s) to pace the senders at,
#               to find where lines start to be lost (default "" : only
#               as fast as the senders go)
#   -r RUNS     runs of each setting (default 3); medians are shown
#
# Each run starts `listen -detail=false` with a UDP and a TCP address on
# 127.0.0.1 (-allow 127.0.0.0/8) on a fresh database, sends the lines, then
# stops it with SIGTERM (which takes in what its sockets still hold).
# "lines/s" is lines stored over the time from the first send to the end of
# the process (its last flush included); "sent/s" the senders' own pace;
# "lost" the lines sent but not stored, "kernel" and "queue" the part of
# them listen itself counted (the UDP socket's drop counter; its queue's
# overflow), from its net_sender table. UDP senders never wait, so what the
# receiver cannot take is lost; TCP senders wait, so nothing is.
# Needs python3 (for reading the database).
set -euo pipefail
cd "$(dirname "$0")/.."

lines=1000000
senders_list="1 8"
rates=""
runs=3
while (($#)); do
  case "$1" in
    -n) lines=$2; shift 2 ;;
    -s) senders_list=$2; shift 2 ;;
    -p) rates=$2; shift 2 ;;
    -r) runs=$2; shift 2 ;;
    -h|--help) sed -n '2,25p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done

source bench/lib.sh
kv_need python3
kv_build net_send loggen
send=$(realpath "$build_dir/bench/net_send")
dns=${KV_DNS:-127.0.0.1:1}
kv_workdir "" net_bench

"$build_dir/bench/loggen" -n "$lines" -format json -days 1 -start "$(date +%F)" -o "$work/log.json"
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); $lines lines"

run_once() {  # proto senders rate -> "lines/s sent/s stored kernel queue"
  local proto=$1 senders=$2 rate=$3 db="$work/main.db" out="$work/listen.out"
  rm -f "$db" "$db"-wal "$db"-shm "$out"
  "$kv" listen -db "$db" -detail=false -dns "$dns" -udp 127.0.0.1:0 -tcp 127.0.0.1:0 \
    -allow 127.0.0.0/8 >"$out" 2>"$work/listen.err" &
  local pid=$!
  for _ in $(seq 200); do grep -q 'syslog tcp' "$out" 2>/dev/null && break; sleep 0.05; done
  local port
  port=$(sed -n "s/.*已就绪：接收 syslog $proto 127.0.0.1:\([0-9]*\).*/\1/p" "$out")
  [[ -n $port ]] || { echo "listen did not start:" >&2; cat "$work/listen.err" >&2; exit 1; }
  sleep 0.2  # its threads started and settled
  local t0 t1 sent secs
  t0=$(date +%s.%N)
  read -r sent secs < <("$send" "-$proto" "$port" -threads "$senders" -rate "$rate" "$work/log.json")
  kill -TERM "$pid"
  wait "$pid" || { echo "listen failed:" >&2; cat "$work/listen.err" >&2; exit 1; }
  t1=$(date +%s.%N)
  python3 - "$db" "$t0" "$t1" "$sent" "$secs" <<'EOF'
import sqlite3, sys
db, t0, t1, sent, secs = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
c = sqlite3.connect(db)
stored = c.execute("SELECT COALESCE(SUM(request),0) FROM metric_day").fetchone()[0]
kernel = c.execute("SELECT COALESCE(SUM(lost),0) FROM net_sender WHERE address = '*'").fetchone()[0]
queue = c.execute("SELECT COALESCE(SUM(lost),0) FROM net_sender WHERE address != '*'").fetchone()[0]
print(round(stored / (t1 - t0)), round(sent / secs), stored, sent - stored, kernel, queue)
EOF
}

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

printf '%-5s %-8s %-10s %10s %10s %9s %9s %9s  %s\n' proto senders pace lines/s sent/s lost \
  kernel queue "runs (lines/s/lost)"
for proto in udp tcp; do
  paces="0"
  [[ $proto == udp ]] && paces="0 $rates"
  for senders in $senders_list; do
    for rate in $paces; do
      declare -a r=() s=() l=() k=() q=()
      detail=""
      for _ in $(seq "$runs"); do
        read -r a b _stored lost kern que < <(run_once "$proto" "$senders" "$rate")
        r+=("$a"); s+=("$b"); l+=("$lost"); k+=("$kern"); q+=("$que")
        detail+=" $a/$lost"
      done
      pace="max"
      [[ $rate == 0 ]] || pace="$rate/s"
      printf '%-5s %-8s %-10s %10s %10s %9s %9s %9s %s\n' "$proto" "$senders" "$pace" \
        "$(median "${r[@]}")" "$(median "${s[@]}")" "$(median "${l[@]}")" "$(median "${k[@]}")" \
        "$(median "${q[@]}")" "$detail"
    done
  done
done
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
