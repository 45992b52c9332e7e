#!/usr/bin/env bash
# Builds the Debian package kestrovan_<version>_amd64.deb into the build
# directory: the executable (stripped), its manual page (made from its usage
# texts by packaging/manpage.sh), the systemd units, the sysctl and tmpfiles
# settings, /etc/default/kestrovan, and the maintainer scripts that make the
# kestrovan user and /var/lib/kestrovan. The runtime libraries the executable
# links are declared as dependencies (dpkg-shlibdeps); SQLite, RE2 and
# abseil are linked in (KV_STATIC_DEPS).
#
#   scripts/package.sh                 # builds the executable first
#   scripts/package.sh --bin PATH      # packages an executable already built
#   scripts/package.sh --out DIR       # where the .deb goes (default: the build directory)
#
# Prints the path of the package on its last line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build_dir=${KV_BUILD_DIR:-build}
bin=""
out=""
while (($#)); do
  case "$1" in
    --bin) bin=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "usage: scripts/package.sh [--bin PATH] [--out DIR]" >&2; exit 2 ;;
  esac
done
if [[ -z $bin ]]; then
  scripts/setup.sh
  KV_TARGETS=kestrovan scripts/build.sh
  bin=$build_dir/kestrovan
fi
out=${out:-$build_dir}
for tool in dpkg-deb dpkg-shlibdeps strip gzip; do
  command -v "$tool" >/dev/null || { echo "package: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")
mkdir -p "$out"
out=$(cd "$out" && pwd)

version=$("$bin" version | awk '{print $2}')
# 0.1.0-m3 comes before 0.1.0: a '~' sorts before everything in Debian's order.
deb_version=${version//-/\~}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/root

install -d "$stage/DEBIAN" "$stage/usr/bin" "$stage/usr/share/man/man1" \
  "$stage/lib/systemd/system" "$stage/etc/sysctl.d" "$stage/etc/default" \
  "$stage/usr/lib/tmpfiles.d" "$stage/usr/share/doc/kestrovan"
strip --strip-unneeded -o "$stage/usr/bin/kestrovan" "$bin"
chmod 0755 "$stage/usr/bin/kestrovan"
packaging/manpage.sh "$bin" | gzip -9n >"$stage/usr/share/man/man1/kestrovan.1.gz"
install -m 0644 packaging/systemd/*.service "$stage/lib/systemd/system/"
install -m 0644 packaging/sysctl-kestrovan.conf "$stage/etc/sysctl.d/60-kestrovan.conf"
install -m 0644 packaging/tmpfiles-kestrovan.conf "$stage/usr/lib/tmpfiles.d/kestrovan.conf"
install -m 0644 packaging/default-kestrovan "$stage/etc/default/kestrovan"
install -m 0644 README.md "$stage/usr/share/doc/kestrovan/README.md"
install -m 0755 packaging/debian/postinst packaging/debian/prerm packaging/debian/postrm "$stage/DEBIAN/"
printf '%s\n' /etc/default/kestrovan /etc/sysctl.d/60-kestrovan.conf >"$stage/DEBIAN/conffiles"

# The shared libraries' packages, as dpkg-shlibdeps reads them from the
# executable; it wants a source tree around it.
mkdir -p "$work/src/debian"
printf 'Source: kestrovan\n\nPackage: kestrovan\nArchitecture: amd64\n' >"$work/src/debian/control"
shlibs=$(cd "$work/src" && dpkg-shlibdeps -O "$stage/usr/bin/kestrovan" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
[[ -n $shlibs ]] || { echo "package: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

installed_kb=$(du -sk --exclude=DEBIAN "$stage" | awk '{print $1}')
cat >"$stage/DEBIAN/control" <<EOF
Package: kestrovan
Version: $deb_version
Architecture: amd64
Maintainer: Kestrovan maintainers <maintainers@kestrovan.invalid>
Installed-Size: $installed_kb
Depends: $shlibs, adduser
Section: web
Priority: optional
Description: web-traffic analytics collector for nginx access logs
 Kestrovan reads nginx access logs (text or JSON lines; files, followed
 files or a unix socket nginx logs to), classifies every request, stores
 per-site figures by day and minute in SQLite, and serves a
 password-protected web interface and JSON API.
 .
 The package runs kestrovan-serve and kestrovan-listen as the kestrovan
 user (state in /var/lib/kestrovan, nginx's socket in /run/kestrovan);
 kestrovan-tail@<path> follows a log file.
EOF
(cd "$stage" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | sort -z | xargs -0 md5sum) \
  >"$stage/DEBIAN/md5sums"

deb=$out/kestrovan_${deb_version}_amd64.deb
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"
