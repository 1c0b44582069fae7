#!/bin/sh
# run_pkg.sh: builds the package reader's libFuzzer target with clang and runs it for
# FUZZ_PKG_SECONDS (default 60) from data archives made by GNU tar and busybox tar. Fails on an
# oracle violation, a crash, a leak or a sanitizer report; the input is kept under the build
# directory.
set -eu
src=$(cd "$(dirname "$0")/../.." && pwd)
. "$src/tests/fuzz/lib_fuzz.sh"
out=${FUZZ_BUILD:-$src/build/fuzz}
secs=${FUZZ_PKG_SECONDS:-60}
mkdir -p "$out"
o=$src/ostrel
clang++ -std=gnu++17 -g -O1 -Wall -Wextra -Werror \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -I"$o" -I"$src/tests/support" -I"$src/platform/ubox/include" -I"$src/platform/ubus/include" \
    "$src/tests/fuzz/fuzz_pkg_reencode.cpp" "$o/tar_stream.cpp" "$o/tar_write.cpp" \
    "$o/pkg_check.cpp" "$o/pkg_encode.cpp" "$o/pkg_control.cpp" "$o/paths.cpp" "$o/log.cpp" \
    "$o/clock.cpp" "$o/run_limits.cpp" \
    -lz -o "$out/fuzz_pkg_reencode"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
long=$(printf '%060d' 0)
mkdir -p "$work/corpus" "$work/artifacts" "$work/seeds" "$work/tree/fz/files/sub/$long"
t=$work/tree
printf '#!/bin/sh\n' >"$t/fz/files/fz"
chmod 0755 "$t/fz/files/fz"
: >"$t/fz/files/sub/$long/$long"
ln -s sub "$t/fz/files/l"
for fmt in gnu posix ustar; do
    tar -cf "$work/seeds/$fmt.tar" --format=$fmt --owner=0 --group=0 -C "$t" .
done
busybox tar -cf "$work/seeds/busybox.tar" -C "$t" .
rc=0
TMPDIR=$work "$out/fuzz_pkg_reencode" -max_total_time="$secs" -timeout=20 -rss_limit_mb=2048 -max_len=16384 \
    -print_final_stats=1 -dict="$src/tests/fuzz/tar.dict" \
    -artifact_prefix="$work/artifacts/" "$work/corpus" "$work/seeds" \
    >"$out/fuzz_pkg.log" 2>&1 || rc=$?
fuzz_report fuzz_pkg_reencode "$rc" "$out/fuzz_pkg.log"
