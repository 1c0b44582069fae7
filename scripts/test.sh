#!/bin/sh
# test.sh [CTEST_ARGUMENT...]: the whole test command, the one CI runs (.ci/run).
# Installs what is missing (scripts/setup.sh), then builds and runs every test twice:
# natively under AddressSanitizer and UndefinedBehaviorSanitizer (build/native), and as a
# 32-bit ARM build under qemu (build/arm); then fuzzes the policy reader (build/fuzz).
# Passes only when all three pass. Runs as root: the tests run the daemons as a gateway does.
# Extra arguments go to both ctest runs, for example:  scripts/test.sh -R policy
#   FUZZ_SECONDS=N  length of the fuzz run in seconds (default 60)
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
case ${1:-} in
-h | --help) sed -n '2,8s/^# \{0,1\}//p' "$0"; exit 0 ;;
esac
# shellcheck source=preflight.sh
. "$src/scripts/preflight.sh"
need_root test.sh "$0${*:+ $*}"
need_mount_ns test.sh "the upgrade daemon's end-to-end tests" || exit 1
"$src/scripts/setup.sh"
export QEMU_LD_PREFIX=/
# Half the cores (at least two) run tests at once: the integration tests wait on real time
# (a 200 ms reply, a 5 s restart), and a machine loaded far past its cores stretches those.
jobs=$(( $(nproc) / 2 ))
[ "$jobs" -ge 2 ] || jobs=2
status=0
for flavour in native arm; do
    echo "=== $flavour build"
    "$src/scripts/build.sh" "$flavour"
    echo "=== $flavour tests"
    if ! ctest --test-dir "$src/build/$flavour" --output-on-failure -j"$jobs" --timeout 900 "$@"; then
        status=1
    fi
done
# The same suite on the real bus libraries, broker and client (a test peer beside the clone).
if ! "$src/scripts/test-realbus.sh" "$@"; then
    status=1
fi
echo "=== policy reader fuzzing"
if ! sh "$src/tests/fuzz/run.sh"; then
    status=1
fi
echo "=== package reader fuzzing"
if ! sh "$src/tests/fuzz/run_pkg.sh"; then
    status=1
fi
if [ "$status" = 0 ]; then echo "=== both builds passed"; else echo "=== FAILED"; fi
exit $status
