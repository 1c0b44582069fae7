#!/bin/sh
# run.sh: builds the policy reader's libFuzzer target with clang and runs it for FUZZ_SECONDS
# (default 60) from the policy fixtures. Fails on a crash, a leak or a sanitizer report; the
# input that caused it is kept under the build directory.
set -eu
src=$(cd "$(dirname "$0")/../.." && pwd)
. "$src/tests/fuzz/lib_fuzz.sh"
out=${FUZZ_BUILD:-$src/build/fuzz}
secs=${FUZZ_SECONDS:-60}
mkdir -p "$out"
clang++ -std=gnu++17 -g -O1 -Wall -Wextra -Werror \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -I"$src/tarnel" -I"$src/platform/cms/include" \
    "$src/tests/fuzz/fuzz_policy_reader.cpp" "$src/tests/fuzz/plain_reader.cpp" \
    "$src/tarnel/policy_file.cpp" \
    "$src/tarnel/globals.cpp" -o "$out/fuzz_policy_reader"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus" "$work/artifacts"
rc=0
"$out/fuzz_policy_reader" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -dict="$src/tests/fuzz/policy.dict" \
    -artifact_prefix="$work/artifacts/" "$work/corpus" "$src/tests/fixtures/policy" \
    >"$out/fuzz.log" 2>&1 || rc=$?
fuzz_report fuzz_policy_reader "$rc" "$out/fuzz.log"
