#!/bin/sh
# bench/fleet/run.sh [GATEWAYS]: the load a region's gateways (default 1000000) put on the
# policy and image servers, day by day, under every scenario of the fleet model: its tables,
# the spread of the policy figures over ten run seeds, and the plot (bench/fleet/fleet-1M.png
# for the default size, else under /tmp). Then ten million gateways: every scenario once (the
# time and memory targets), and the policy figures over five run seeds (their targets).
# IMAGE_MIB sets the image size. The program comes from $GW_BIN when it is set
# (scripts/bench.sh), else from an optimised build without sanitizers in build-fleet-bench
# under the source root. The figures end with BENCH| lines.
set -eu
src=$(cd "$(dirname "$0")/../.." && pwd)
gateways=${1:-1000000}

if [ -n "${GW_BIN:-}" ] && [ -x "$GW_BIN/fleet" ]; then
    bin=$GW_BIN
else
    build=$src/build-fleet-bench
    cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" -j"$(nproc)" --target fleet >/dev/null
    bin=$build/bin
fi

if [ "$gateways" = 1000000 ]; then
    png=$src/bench/fleet/fleet-1M.png
else
    png=/tmp/fleet-$gateways.png
fi
image=${IMAGE_MIB:-64}
"$bin/fleet" -n "$gateways" --image-mib "$image" --spread 9 --plot "$png" --bench
# Ten million gateways: every scenario once, then the spread of the scenarios with targets.
"$bin/fleet" -n 10000000 --image-mib "$image" --bench | grep -E '^BENCH\|fleet 10M' | grep -v ': day-1 policy'
"$bin/fleet" -n 10000000 --image-mib "$image" --scenario power-return --scenario ideal \
    --scenario power-return-60min --scenario ideal-60min --spread 4 --bench |
    grep -E '^BENCH\|fleet 10M [a-z0-9-]*: day-1|^BENCH\|fleet 10M:'
