#!/usr/bin/env bash
# The Debian package on a clean Debian 12, as a sysadmin meets it:
#  1. scripts/package.sh builds it from the executable under test;
#  2. `dpkg -i` installs it into a Debian 12 root made by debootstrap
#     (minbase, with systemd and the package's declared dependencies, so the
#     installed executable runs with nothing else); the files, the kestrovan
#     user, its directories and the units' enablement are checked;
#  3. the root boots with its own systemd (systemd-nspawn), so the units run
#     as installed: serve and listen start (Type=notify: active only after
#     the executable said READY=1), `systemd-analyze verify` passes and
#     `systemd-analyze security` rates each unit at most 2.5; a sample log
#     reaches listen through /run/kestrovan/kestrovan.sock from the web
#     server's group (and no other user), and a kestrovan-tail@ instance
#     follows a log of the group adm; the figures are read back with
#     `kestrovan stats`;
#  4. `apt-get purge` stops and removes everything: the root's files, users
#     and groups are as they were before the install.
# The root is made once per build directory and kept as a tar file beside
# it (debootstrap takes a minute or two; unpacking a few seconds).
#
#   debian_package_test.sh --kestrovan BIN --loggen BIN --sender BIN --work DIR
#
# Exit 77 (skipped) only where this machine cannot do it: not root, or no
# debootstrap, systemd-nspawn or Debian mirror in the apt sources.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
while (($#)); do
  case "$1" in
    --kestrovan) kestrovan=$2; shift 2 ;;
    --loggen) loggen=$2; shift 2 ;;
    --sender) sender=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }
step() { echo "== $*"; }

[[ $(id -u) -eq 0 ]] || skip "needs root (debootstrap, chroot, systemd-nspawn)"
for tool in debootstrap systemd-nspawn nsenter dpkg-deb dpkg-shlibdeps systemd-analyze curl; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup.sh --test installs it)"
done
# The Debian mirror this machine's apt uses.
mirror=$(sed -n 's/^URIs: *\(http[^ ]*\/debian\)\/\?$/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null |
  head -n1)
[[ -n $mirror ]] || mirror=$(awk '$1 == "deb" && $3 ~ /^bookworm$/ {print $2; exit}' \
  /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true)
[[ -n $mirror ]] || skip "no Debian 12 mirror in the apt sources"

mkdir -p "$work"
work=$(cd "$work" && pwd)
root=$work/root
nspawn_pid=""
cleanup() {
  if [[ -n $nspawn_pid ]] && kill -0 "$nspawn_pid" 2>/dev/null; then
    kill "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

step "package"
deb=$("$source_dir/scripts/package.sh" --bin "$kestrovan" --out "$work" | tail -n1)
[[ -f $deb ]] || fail "no package made"
depends=$(dpkg-deb -f "$deb" Depends)
# The dependencies' package names, for the root.
deps=$(printf '%s' "$depends" | tr ',' '\n' | sed 's/(.*)//; s/|.*//; s/ //g' | grep -v '^$' |
  sort -u | paste -sd, -)

step "Debian 12 root (minbase, systemd, $deps)"
includes="systemd,systemd-sysv,$deps"
key=$(printf '%s %s' "$mirror" "$includes" | sha256sum | cut -c1-16)
cache=$work/debian12-root-$key.tar
if [[ ! -f $cache ]]; then
  rm -rf "$work/bootstrap"
  mkdir -p "$work/debs"
  if ! debootstrap --variant=minbase --include="$includes" --cache-dir="$work/debs" bookworm \
    "$work/bootstrap" "$mirror" >"$work/debootstrap.log" 2>&1; then
    tail -n 20 "$work/debootstrap.log" >&2
    fail "debootstrap failed (log: $work/debootstrap.log)"
  fi
  chroot "$work/bootstrap" apt-get clean
  tar -C "$work/bootstrap" -cf "$cache.part" .
  mv "$cache.part" "$cache"
  rm -rf "$work/bootstrap"
fi
rm -rf "$root"
mkdir -p "$root"
tar -C "$root" -xf "$cache"

# What the root holds before the install, to compare after the purge: every
# path with its mode and owner, outside the package manager's and the
# system's own records, logs and run-time files.
listing() {
  (cd "$root" && find . -xdev \( -path ./proc -o -path ./sys -o -path ./dev -o -path ./run \
    -o -path ./tmp -o -path ./var/log -o -path ./var/cache -o -path ./var/lib/dpkg \
    -o -path ./var/lib/apt -o -path ./var/lib/systemd -o -path ./var/tmp -o -path ./var/backups \
    -o -path ./etc/machine-id -o -path ./var/lib/dbus -o -name '*-' \) -prune \
    -o -printf '%p %m %u %g\n' | sort)
  for f in etc/passwd etc/group etc/shadow etc/gshadow; do
    echo "$f: $(sha256sum <"$root/$f" | cut -c1-64)"
  done
}
listing >"$work/before.txt"

step "dpkg -i"
cp "$deb" "$root/tmp/kestrovan.deb"
chroot "$root" dpkg -i /tmp/kestrovan.deb >"$work/dpkg-install.log" 2>&1 ||
  { cat "$work/dpkg-install.log" >&2; fail "dpkg -i failed"; }
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
for f in /usr/bin/kestrovan /usr/share/man/man1/kestrovan.1.gz /lib/systemd/system/kestrovan-serve.service \
  /lib/systemd/system/kestrovan-listen.service /lib/systemd/system/kestrovan-tail@.service \
  /etc/sysctl.d/60-kestrovan.conf /usr/lib/tmpfiles.d/kestrovan.conf /etc/default/kestrovan; do
  [[ -e $root$f ]] || fail "$f is not installed"
done
grep -qx 'net.unix.max_dgram_qlen = 4096' "$root/etc/sysctl.d/60-kestrovan.conf" ||
  fail "the sysctl file does not raise net.unix.max_dgram_qlen"
in_root kestrovan version | grep -q '^kestrovan ' || fail "the installed executable does not run"
passwd_line=$(in_root getent passwd kestrovan) || fail "no kestrovan user"
IFS=: read -r _ _ uid gid _ home shell <<<"$passwd_line"
((uid < 1000)) || fail "kestrovan is not a system user (uid $uid)"
[[ $home == /var/lib/kestrovan && $shell == /usr/sbin/nologin ]] || fail "kestrovan user: $passwd_line"
[[ $(in_root getent group kestrovan | cut -d: -f3) == "$gid" ]] || fail "no kestrovan group"
[[ $(in_root stat -c '%U:%G %a' /var/lib/kestrovan) == "kestrovan:kestrovan 750" ]] ||
  fail "/var/lib/kestrovan: $(in_root stat -c '%U:%G %a' /var/lib/kestrovan)"
for unit in kestrovan-serve.service kestrovan-listen.service; do
  [[ -L $root/etc/systemd/system/multi-user.target.wants/$unit ]] || fail "$unit is not enabled"
done
in_root man -w kestrovan >/dev/null 2>&1 || [[ -f $root/usr/share/man/man1/kestrovan.1.gz ]]
zcat "$root/usr/share/man/man1/kestrovan.1.gz" | grep -q '^\.SS backup' ||
  fail "the manual page lacks a command"

step "boot with systemd"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$root/etc/default/kestrovan" <<EOF
SERVE_OPTS="-addr 127.0.0.1:$port"
LISTEN_OPTS="-site sample -route=false -verify-spider=false -keep-days 0"
TAIL_OPTS="-site tailed -route=false -verify-spider=false -keep-days 0"
EOF
"$loggen" -n 3000 -format json -days 1 -start 2024-03-01 -o "$root/srv/sample.log" >/dev/null
install -m 0755 "$sender" "$root/usr/local/bin/dgram_send"
mkdir -p "$root/var/log/sample"
"$loggen" -n 1000 -format combined -days 1 -start 2024-03-01 -seed 3 -o "$root/var/log/sample/access.log" >/dev/null
chroot "$root" chown root:adm /var/log/sample/access.log
chmod 0640 "$root/var/log/sample/access.log"
systemd-nspawn -q --register=no --keep-unit --boot -D "$root" </dev/null >"$work/boot.log" 2>&1 &
nspawn_pid=$!
leader=""
inside() { nsenter --target "$leader" --all env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
booted=""
for _ in $(seq 300); do
  kill -0 "$nspawn_pid" 2>/dev/null || { cat "$work/boot.log" >&2; fail "the container did not boot"; }
  leader=$(pgrep -P "$nspawn_pid" | head -n1 || true)
  if [[ -n $leader ]]; then
    # "degraded": a unit of the base system that a container cannot run.
    state=$(inside systemctl is-system-running 2>/dev/null || true)
    if [[ $state == running || $state == degraded ]]; then
      booted=$state
      break
    fi
  fi
  sleep 0.2
done
[[ -n $booted ]] || { cat "$work/boot.log" >&2; fail "the container did not finish booting"; }
echo "booted: $booted"

step "units"
for unit in kestrovan-serve.service kestrovan-listen.service; do
  state=$(inside systemctl show -p ActiveState --value "$unit")
  [[ $state == active ]] || { inside journalctl -u "$unit" --no-pager >&2 || true; fail "$unit is $state"; }
  status=$(inside systemctl show -p StatusText --value "$unit")
  [[ -n $status ]] || fail "$unit said no status (sd_notify)"
  echo "$unit: active, \"$status\""
done
cp "$root/lib/systemd/system/kestrovan-tail@.service" "$root/tmp/kestrovan-tail@var-log-sample-access.log.service"
inside systemd-analyze verify --man=no /lib/systemd/system/kestrovan-serve.service \
  /lib/systemd/system/kestrovan-listen.service "/tmp/kestrovan-tail@var-log-sample-access.log.service" \
  >"$work/verify.log" 2>&1 || { cat "$work/verify.log" >&2; fail "systemd-analyze verify"; }
[[ ! -s $work/verify.log ]] || { cat "$work/verify.log" >&2; fail "systemd-analyze verify warned"; }
tail_unit=kestrovan-tail@$(inside systemd-escape --path /var/log/sample/access.log).service
inside systemctl enable --now "$tail_unit" >/dev/null 2>&1 ||
  { inside journalctl -u "$tail_unit" --no-pager >&2 || true; fail "$tail_unit did not start"; }
for unit in kestrovan-serve.service kestrovan-listen.service "$tail_unit"; do
  line=$(inside systemd-analyze security --no-pager "$unit" 2>/dev/null | grep 'Overall exposure level')
  level=$(sed 's/.*: \([0-9.]*\) .*/\1/' <<<"$line")
  echo "$unit: exposure $level"
  awk -v l="$level" 'BEGIN { exit !(l <= 2.5) }' || fail "$unit exposure $level > 2.5"
done

step "sample log through listen's socket and tail@"
dir_mode=$(inside stat -c '%U:%G %a' /run/kestrovan)
[[ $dir_mode == "kestrovan:www-data 2750" ]] || fail "/run/kestrovan: $dir_mode"
inside test -S /run/kestrovan/kestrovan.sock || fail "no socket"
# Anyone outside the web server's group is kept out by the directory.
refused=$(inside setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/local/bin/dgram_send \
  -sock /run/kestrovan/kestrovan.sock /srv/sample.log 2>&1 >/dev/null || true)
[[ $refused == *"Permission denied"* ]] || fail "a user outside the web server's group: $refused"
inside setpriv --reuid=www-data --regid=www-data --clear-groups /usr/local/bin/dgram_send -threads 2 \
  -sock /run/kestrovan/kestrovan.sock /srv/sample.log >/dev/null || fail "www-data could not send"
as_kestrovan() { inside setpriv --reuid=kestrovan --regid=kestrovan --init-groups "$@"; }
site_total() {
  as_kestrovan kestrovan stats -db /var/lib/kestrovan/kestrovan.db -date "$1" 2>/dev/null |
    awk -v s="$2" '$1 == s {print $2}'
}
want_listen=$(wc -l <"$root/srv/sample.log")
want_tail=$(wc -l <"$root/var/log/sample/access.log")
# The sample's lines are of 1 March 2024 in the log's zone; they count by
# the local day.
sum_days() {
  local total=0 d n
  for d in 20240229 20240301 20240302; do
    n=$(site_total "$d" "$1")
    total=$((total + ${n:-0}))
  done
  echo "$total"
}
for _ in $(seq 150); do
  [[ $(sum_days sample) == "$want_listen" && $(sum_days tailed) == "$want_tail" ]] && break
  sleep 0.2
done
[[ $(sum_days sample) == "$want_listen" ]] || fail "listen stored $(sum_days sample) of $want_listen lines"
[[ $(sum_days tailed) == "$want_tail" ]] || fail "tail stored $(sum_days tailed) of $want_tail lines"
echo "listen: $want_listen lines stored; $tail_unit: $want_tail lines stored"
code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/api/health")
[[ $code == 200 ]] || fail "serve answered $code"
inside systemctl stop kestrovan-listen.service
[[ $(inside systemctl show -p Result --value kestrovan-listen.service) == success ]] ||
  fail "listen did not stop cleanly"

step "apt-get purge"
inside env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq kestrovan >"$work/purge.log" 2>&1 ||
  { cat "$work/purge.log" >&2; fail "apt-get purge failed"; }
left=$(inside systemctl list-units --all --no-legend --plain 'kestrovan*')
[[ -z $left ]] || fail "units still loaded after the purge: $left"
pgrep -f /usr/bin/kestrovan >/dev/null && fail "a kestrovan process still runs" || true
inside systemctl poweroff >/dev/null 2>&1 || true
for _ in $(seq 300); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.2; done
cleanup
nspawn_pid=""
# The test's own files go before the comparison.
rm -f "$root/srv/sample.log" "$root/usr/local/bin/dgram_send"
listing >"$work/after.txt"
if ! diff -u "$work/before.txt" "$work/after.txt" >"$work/purge.diff"; then
  cat "$work/purge.diff" >&2
  fail "the purge left the root changed"
fi
echo "1 passed, 0 failed"
