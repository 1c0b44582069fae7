#!/bin/sh
# test-realbus.sh [CTEST_ARG...]: builds the project against a build of the real bus libraries,
# broker and client (the folder GW_REALBUS, by default shared/realbus beside the clone) and runs
# the tests of what uses the bus on them; then runs the project's own bus library tests against
# the real broker.
# The folder is a test peer only: nothing that the project installs depends on it.
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
# Where no folder is given, the peer is looked for beside the clone and beside its parent.
peer=${GW_REALBUS:-}
if [ -z "$peer" ]; then
    for peer in "$src/../shared/realbus" "$src/../../shared/realbus"; do
        [ -f "$peer/lib/libubus.so" ] && break
    done
fi
if [ ! -f "$peer/lib/libubus.so" ]; then
    echo "=== real bus: no build of it at ${GW_REALBUS:-$src/../shared/realbus}; skipped"
    exit 0
fi
peer=$(cd "$peer" && pwd)
jobs=$(( $(nproc) / 2 ))
[ "$jobs" -ge 2 ] || jobs=2
dir=$src/build/realbus
echo "=== build on the real bus libraries ($peer)"
"$src/scripts/build.sh" plain "$dir" -DGW_BUS_LIBS=system -DCMAKE_PREFIX_PATH="$peer"
status=0
echo "=== tests on the real bus libraries, broker and client"
# What does not use the bus runs once, in the native and ARM suites: the upgrade daemon, the
# management platform's stand-in, the package tool alone and the shell checks.
no_bus='tarnel|platform_cms|integration_test_opkg|shellcheck'
ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 900 -E "$no_bus" "$@" || status=1
if [ -x "$src/build/native/bin/platform_ubus_test_libubus" ]; then
    echo "=== the project's bus library against the real broker"
    GW_UBUSD=$dir/bin/ubusd "$src/build/native/bin/platform_ubus_test_libubus" || status=1
fi
exit $status
