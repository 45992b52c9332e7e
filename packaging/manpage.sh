#!/usr/bin/env bash
# Writes the manual page kestrovan(1) to standard output from the executable's
# own usage texts: the command summary (`kestrovan` alone) and each command's
# flags (`kestrovan <command> -h`), so the page says what the executable does.
#
#   packaging/manpage.sh build/kestrovan > kestrovan.1
#
# The date is the last commit's (or SOURCE_DATE_EPOCH), so two builds of one
# tree give the same page.
set -euo pipefail
bin=$1
root=$(cd "$(dirname "$0")/.." && pwd)

# roff: a backslash is written \e, and a line may not begin with . or '.
roff() { sed -e 's/\\/\\e/g' -e "s/^\\([.']\\)/\\\\\\&\\1/" -e 's/-/\\-/g'; }

epoch=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)}
day=$(date -u -d "@$epoch" +%Y-%m-%d)
version=$("$bin" version | awk '{print $2}')
summary=$("$bin" 2>&1 || true)
commands=$(printf '%s\n' "$summary" | awk '/^  [a-z]+/ {print $1}')

cat <<EOF
.TH KESTROVAN 1 "$day" "kestrovan $version" "Kestrovan"
.SH NAME
kestrovan \\- 网站访问日志统计采集器
.SH SYNOPSIS
.nf
$(printf '%s\n' "$summary" | sed -n 's/^  \([a-z]\)/kestrovan \1/p' | roff)
.fi
.SH DESCRIPTION
kestrovan 读取 nginx 风格的访问日志（文本或 JSON 行；普通文件、gzip、跟踪中的文件或
unix socket），对每个请求分类，按站点、日期与分钟汇总后存入 SQLite 主库（可选按天存放请求明细），
并提供带登录的 Web 界面与 JSON API。
.SH COMMANDS
EOF
for cmd in $commands; do
  echo ".SS $cmd"
  [[ $cmd == version ]] && { echo "显示版本。"; continue; }
  help=$("$bin" "$cmd" -h 2>&1 || true)
  # The flag list without its "Usage of <command>:" heading.
  echo ".nf"
  printf '%s\n' "$help" | sed '1{/^Usage of /d}' | roff
  echo ".fi"
done
cat <<'EOF'
.SH FILES
.TP
.I /var/lib/kestrovan/kestrovan.db
主库（统计数据、登录设置）；明细库 detail\-YYYYMMDD.db 在同一目录。
.TP
.I /run/kestrovan/kestrovan.sock
listen 接收 nginx 日志的 unix 数据报 socket（www\-data 组可写入）。
.TP
.I /etc/default/kestrovan
各服务附加的命令行选项。
.TP
.I /etc/sysctl.d/60\-kestrovan.conf
net.unix.max_dgram_qlen = 4096。
.SH SEE ALSO
.BR systemctl (1),
.BR nginx (8)
EOF
