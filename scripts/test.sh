#!/bin/sh
# Installs what is missing, then builds and runs every test twice: natively under
# AddressSanitizer/UndefinedBehaviorSanitizer, and as a 32-bit ARM build under qemu.
# Passes only when both pass. Extra arguments go to ctest (for example -R policy).
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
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
if [ "$status" = 0 ]; then echo "=== both builds passed"; else echo "=== FAILED"; fi
exit $status
