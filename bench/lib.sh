# Shared by the bench scripts that run kestrovan beside real peers (nginx,
# wrk, curl). Sourced, after `cd` to the repository root, by
#   source bench/lib.sh
# It defines functions only; a script calls what it needs. Functions that
# start a background process add its pid to the caller's `pids` array, which
# the caller's cleanup stops (kv_stop_all).

# kv_need TOOL...: exits with the package to install when a tool is missing.
kv_need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "needs $tool (apt-get install $tool)" >&2; exit 1; }
  done
}

# kv_build [PROGRAM...]: sets build_dir (KV_BUILD_DIR, default build) and
# kv, the absolute path of the executable; builds when it or one of the
# named bench programs (build_dir/bench/PROGRAM) is missing.
kv_build() {
  build_dir=${KV_BUILD_DIR:-build}
  local program missing=""
  [[ -x $build_dir/kestrovan ]] || missing=1
  for program in "$@"; do [[ -x $build_dir/bench/$program ]] || missing=1; done
  if [[ -n $missing ]]; then scripts/build.sh >&2; fi
  kv=$(realpath "$build_dir/kestrovan")
}

# kv_workdir KEEP PREFIX: sets work, the directory a script writes its logs
# and databases to: KEEP when given (made if missing, and kept), else a new
# temporary one named after PREFIX, removed when the script exits.
kv_workdir() {
  if [[ -n $1 ]]; then
    work=$1
    mkdir -p "$work"
  else
    work=$(mktemp -d "${TMPDIR:-/tmp}/$2.XXXXXX")
    trap 'rm -rf "$work"' EXIT
  fi
}

# kv_stop_all: sends SIGTERM to every pid in `pids` and waits for each (only
# these: a bare wait would also wait for a report's tee, which ends only when
# the script does).
kv_stop_all() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}

# free_port: prints a TCP port on 127.0.0.1 that was free a moment ago.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# wait_http URL [curl options]: waits (up to 20 s) until URL answers with a
# success; exits otherwise.
wait_http() {
  for _ in $(seq 400); do curl -fs -o /dev/null "${@:2}" "$1" && return 0; sleep 0.05; done
  echo "no answer from $1" >&2; exit 1
}

# kv_token API PASSWORD: prints a login token of `serve` at API: the
# first password set on a new database, else a login with it (a database
# kept from an earlier run). Fails when neither answers with a token.
kv_token() {
  local path token
  for path in /api/password /api/login; do
    token=$(curl -s -H 'Content-Type: application/json' -d "{\"password\":\"$2\"}" "$1$path" |
      python3 -c 'import json, sys
try:
    print(json.load(sys.stdin).get("token", ""))
except ValueError:
    print("")')
    if [[ -n $token ]]; then echo "$token"; return 0; fi
  done
  echo "no login token from $1" >&2
  return 1
}

# kv_nginx DIR SOCK WORKERS SERVERS: the distribution's nginx in the
# foreground with every path it writes under DIR (made here). Each request
# is logged as a JSON line with the keys kestrovan reads, to DIR/access.json
# and over syslog:server=unix:SOCK; SERVERS is the text of its server
# blocks (each with its own listen line). As root the workers stay root, so
# they can write to the caller's socket and folders. Sets nginx_pid and adds
# it to pids; the caller waits until it answers.
kv_nginx() {
  local dir=$1 sock=$2 workers=$3 servers=$4 user_line=""
  mkdir -p "$dir"
  if [[ $(id -u) -eq 0 ]]; then user_line="user root;"; fi
  cat >"$dir/nginx.conf" <<EOF
$user_line
pid $dir/nginx.pid;
worker_processes $workers;
error_log $dir/error.log warn;
events { worker_connections 1024; }
http {
  client_body_temp_path $dir/cb; proxy_temp_path $dir/px;
  fastcgi_temp_path $dir/fc; uwsgi_temp_path $dir/uw; scgi_temp_path $dir/sc;
  log_format kv_json escape=json '{'
    '"host":"\$host","remote_addr":"\$remote_addr","method":"\$request_method",'
    '"request_uri":"\$request_uri","status":\$status,"body_bytes_sent":\$body_bytes_sent,'
    '"req_length":\$request_length,"take_time":\$request_time,"msec":\$msec,'
    '"referer":"\$http_referer","user_agent":"\$http_user_agent",'
    '"x_forwarded_for":"\$http_x_forwarded_for"'
  '}';
  access_log syslog:server=unix:$sock,tag=nginx kv_json;
  access_log $dir/access.json kv_json;
$servers
}
EOF
  nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" -g 'daemon off;' &
  nginx_pid=$!
  pids+=("$nginx_pid")
}
