#!/usr/bin/env bash
# Installs what building and testing Kestrovan needs on a Debian 12 machine.
# Idempotent: packages already present are not fetched again, and apt-get
# update runs only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libsqlite3-dev libcpp-httplib-dev nlohmann-json3-dev libsimdjson-dev
  libabsl-dev zlib1g-dev libssl-dev libfmt-dev libgtest-dev libbenchmark-dev
  libre2-dev sqlite3 libsystemd-dev
)
# node and npm fetch the page's browser libraries (web/package-lock.json),
# which the build embeds. Asked for by command, not by package: a node from
# elsewhere already brings its own npm, which Debian's npm would conflict with.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)
for flag in "$@"; do
  case "$flag" in
    # Real peers used by the end-to-end tests; clang-tidy for the naming check,
    # clang-format for the house format.
    # The browser tests drive Debian's chromium; a CJK font keeps their
    # screenshots legible.
    # dnsmasq serves the name records of the crawler-verification tests.
    # debootstrap and systemd-nspawn make and boot the clean Debian 12 root
    # that the package test installs into; prometheus brings promtool, which
    # checks the metrics endpoints.
    # rsyslog (with its OpenSSL driver) forwards over TCP and TLS in the
    # network-input tests; openssl makes their certificates.
    # clickhouse-server is the ClickHouse detail store's real peer (the tests
    # start servers of their own on loopback ports).
    --test) packages+=(nginx-light wrk curl goaccess python3 chromium fonts-wqy-microhei clang-tidy clang-format dnsmasq-base rsyslog rsyslog-openssl openssl debootstrap systemd-container prometheus clickhouse-server clickhouse-client) ;;
    # Load generator and readers of the benchmarks under bench/ (the HTTP
    # ones in bench/site_bench.sh among them).
    --bench) packages+=(wrk curl bc python3) ;;
    # clang with its libFuzzer and sanitizer runtimes, for scripts/fuzz.sh.
    # clang 16: clang 14 cannot compile libstdc++'s std::expected.
    --fuzz) packages+=(clang-16 libclang-rt-16-dev) ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  echo "installing: ${missing[*]}" >&2
  # Wait (up to 10 minutes) for another package manager run, such as the
  # machine updating itself, instead of failing at once.
  apt_opts=(-o DPkg::Lock::Timeout=600)
  "${sudo_cmd[@]}" apt-get "${apt_opts[@]}" update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get "${apt_opts[@]}" install -y -qq \
    --no-install-recommends "${missing[@]}" >/dev/null
fi

# The page's browser libraries and the browser-test driver, exactly as the
# lock file pins them; again only when missing or older than the lock file.
# The same for the public crawler list that the build compiles in, and with
# --test for the browser agents the crawler tests check against.
root=$(cd "$(dirname "$0")/.." && pwd)
npm_dirs=(web third_party/crawler-user-agents)
for flag in "$@"; do
  if [[ $flag == --test ]]; then npm_dirs+=(tests/spider/data); fi
done
for d in "${npm_dirs[@]}"; do
  dir=$root/$d
  if [[ ! -f $dir/node_modules/.package-lock.json || $dir/package-lock.json -nt $dir/node_modules/.package-lock.json ]]; then
    echo "installing $d/node_modules (npm ci)" >&2
    npm ci --prefix "$dir" --no-audit --no-fund >/dev/null
  fi
done
