#!/usr/bin/env bash
# The house format (.clang-format): checks every C++ file of the tree, or
# rewrites them with --fix. The test command runs the check, so a change that
# is not formatted fails before review has to talk about spaces.
set -euo pipefail
cd "$(dirname "$0")/.."
fmt=$(command -v clang-format-14 || command -v clang-format || true)
if [[ -z $fmt ]]; then
  echo "format: clang-format not installed (scripts/setup.sh --test installs it); skipped" >&2
  exit 0
fi
mapfile -t files < <(git ls-files --cached --others --exclude-standard \
  'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h' 'fuzz/*.cpp' 'fuzz/*.h')
if [[ ${1:-} == --fix ]]; then
  printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -n 16 "$fmt" -i
  exit 0
fi
bad=$(printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -n 1 sh -c \
  '"$0" --dry-run -Werror "$1" >/dev/null 2>&1 || echo "$1"' "$fmt" | sort || true)
if [[ -n $bad ]]; then
  echo "$bad"
  echo "format: $(wc -l <<<"$bad") file(s) not in the house format; scripts/format.sh --fix rewrites them" >&2
  exit 1
fi
echo "format: ok (${#files[@]} files)"
