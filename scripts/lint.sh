#!/usr/bin/env bash
# Naming check (.clang-tidy, readability-identifier-naming) on the C++ files
# changed since the merge base with main, or on every file with --all.
# Fails when a name breaks the house conventions of src/README.md.
#
# clang-tidy 14 (Debian 12) parses the code as C++2b with the same include
# paths as the build (compile_commands.json of the build folder). It cannot
# compile all of libstdc++'s std::expected, so its compiler errors are not
# counted: only naming findings fail the check.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${KV_BUILD_DIR:-build}
tidy=$(command -v clang-tidy-14 || command -v clang-tidy || true)
if [[ -z $tidy ]]; then
  echo "lint: clang-tidy not installed (scripts/setup.sh --test installs it); skipped" >&2
  exit 0
fi
if [[ ! -f $build_dir/compile_commands.json ]]; then
  echo "lint: $build_dir/compile_commands.json missing; build first" >&2
  exit 1
fi

if [[ ${1:-} == --all ]]; then
  mapfile -t files < <(git ls-files 'src/*.cpp' 'tests/*.cpp' 'bench/*.cpp')
else
  base=$(git merge-base HEAD main 2>/dev/null || git merge-base HEAD origin/main 2>/dev/null || true)
  if [[ -z $base ]]; then
    echo "lint: no main branch to compare with; nothing checked" >&2
    exit 0
  fi
  # A changed header is checked through the files that include it.
  mapfile -t changed < <(git diff --name-only --diff-filter=ACMR "$base" -- \
    'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp'; git ls-files --others --exclude-standard 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h')
  files=()
  for f in "${changed[@]}"; do
    if [[ $f == *.cpp ]]; then
      files+=("$f")
    else
      mapfile -t -O "${#files[@]}" files < <(git grep -l -F "\"${f#src/}\"" -- 'src/*.cpp' 'tests/*.cpp' | head -n 1)
    fi
  done
fi
# Only files the build compiles (fuzz targets and helpers need other flags).
mapfile -t files < <(printf '%s\n' "${files[@]}" | sort -u | while read -r f; do
  [[ -n $f ]] && grep -q -F "/$f\"" "$build_dir/compile_commands.json" && echo "$f"; done)
if ((${#files[@]} == 0)); then
  echo "lint: no changed C++ files"
  exit 0
fi

# A copy of the compile database with the standard spelled the way clang 14 knows it.
db=$(mktemp -d)
trap 'rm -rf "$db"' EXIT
sed -e 's/-std=c++23/-std=c++2b -D__cpp_concepts=202002L -Wno-macro-redefined/g' \
  "$build_dir/compile_commands.json" >"$db/compile_commands.json"

echo "lint: naming check of ${#files[@]} file(s)"
out=$(printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -n 4 "$tidy" -p "$db" --quiet 2>/dev/null || true)
# Findings in this tree's files only (not in system headers or compiler builtins).
findings=$(grep -E "^$PWD/[^:]+:[0-9]+:[0-9]+: warning: .*\[readability-identifier-naming\]" <<<"$out" |
  sed "s|^$PWD/||" | sort -u || true)
if [[ -n $findings ]]; then
  echo "$findings"
  echo "lint: $(wc -l <<<"$findings") name(s) break the conventions (src/README.md)" >&2
  exit 1
fi
echo "lint: ok"
