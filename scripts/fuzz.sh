#!/usr/bin/env bash
# Builds one libFuzzer target with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer into build-fuzz/ and runs it for a while.
#   scripts/fuzz.sh <target> <seconds> [libFuzzer flags...]
# Targets: combined, jsonlog, parseline, api_query, api_body, api_token,
# api_csv (fuzz/<target>_fuzz.cpp), the line parsers each with
# a dictionary of the tokens of its input (fuzz/<target>.dict).
# The seed inputs in fuzz/corpus/<target>/ are read, never written; what the
# run learns goes to build-fuzz/corpus/<target>/ and is kept between runs.
# A crashing or property-breaking input is saved in build-fuzz/findings/ (copy
# it into fuzz/corpus/<target>/ once fixed, so the tests replay it). Needs
# scripts/setup.sh --fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."

if (($# < 2)); then
  echo "usage: scripts/fuzz.sh <target> <seconds> [libFuzzer flags...] (targets: fuzz/*_fuzz.cpp)" >&2
  exit 2
fi
target=$1
seconds=$2
shift 2
if [[ ! -f fuzz/${target}_fuzz.cpp ]]; then
  echo "no fuzz target ${target} (fuzz/${target}_fuzz.cpp)" >&2
  exit 2
fi

build_dir=${KV_FUZZ_BUILD_DIR:-build-fuzz}
cxx=${KV_FUZZ_CXX:-clang++-16}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$cxx" -DKV_FUZZ=ON -DKV_SANITIZE=address >/dev/null
cmake --build "$build_dir" --target "${target}_fuzz"

work="$build_dir/corpus/$target"
findings="$build_dir/findings/$target"
mkdir -p "$work" "$findings"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
dict=()
[[ -f fuzz/$target.dict ]] && dict=(-dict="fuzz/$target.dict")
# New inputs go to the first directory; the seeds are only read.
exec "$build_dir/fuzz/${target}_fuzz" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
  -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$findings/" "${dict[@]}" "$@" \
  "$work" "fuzz/corpus/$target"
