#!/bin/sh
# Runs every benchmark in bench/ and prints one table, each figure with its target.
# Each bench/<name>/run.sh prints progress freely and its figures as lines
#   BENCH|<figure>|<value>|<target>|<met: yes/no/->
# It gets GW_BIN (an optimised native build), GW_ARM_BIN (the 32-bit ARM build) and GW_SRC.
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
"$src/scripts/setup.sh"
export QEMU_LD_PREFIX=/
echo "bench: building (optimised native and 32-bit ARM)"
CMAKE_BUILD_TYPE=Release "$src/scripts/build.sh" plain "$src/build/bench-native" >/dev/null
CMAKE_BUILD_TYPE=MinSizeRel "$src/scripts/build.sh" arm "$src/build/bench-arm" >/dev/null
# Memory at rest is measured on what a gateway ships: optimised for size.
"$src/scripts/build.sh" plain "$src/build/bench-size" -DCMAKE_BUILD_TYPE=MinSizeRel >/dev/null
export GW_BIN="$src/build/bench-native/bin" GW_ARM_BIN="$src/build/bench-arm/bin" GW_SRC="$src"
export GW_SIZE_BIN="$src/build/bench-size/bin" GW_ARM_LIB="$src/build/bench-arm/lib" GW_TESTLIB="$src/tests/integration" GW_FIXTURES="$src/tests/fixtures"

rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
for run in "$src"/bench/*/run.sh; do
    name=$(basename "$(dirname "$run")")
    echo "bench: $name"
    if ! sh "$run" | tee /dev/stderr | grep '^BENCH|' >>"$rows"; then
        echo "BENCH|$name|failed to run|-|no" >>"$rows"
    fi
done 2>&1 | grep -v '^BENCH|' || true

echo
echo "Benchmarks, $(date -u +%Y-%m-%d), $(uname -m), $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo
printf '| %-58s | %-24s | %-22s | %-4s |\n' figure value target met
printf '|%s|%s|%s|%s|\n' "$(printf '%060d' 0 | tr 0 -)" "$(printf '%026d' 0 | tr 0 -)" "$(printf '%024d' 0 | tr 0 -)" "------"
while IFS='|' read -r _ fig val tgt met; do
    printf '| %-58s | %-24s | %-22s | %-4s |\n' "$fig" "$val" "$tgt" "$met"
done <"$rows"
