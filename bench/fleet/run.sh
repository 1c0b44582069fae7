#!/bin/sh
# bench/fleet/run.sh [GATEWAYS]: the load a region's gateways (default 1000000) put on the
# policy and image servers under every scenario of the fleet model, its table, and the plot of
# policy requests per second (bench/fleet/fleet-1M.png for the default size, else under /tmp).
# IMAGE_MIB and LINK_MBIT set the image size and each gateway's link speed. The program comes
# from $GW_BIN when it is set (scripts/bench.sh), else from an optimised build without
# sanitizers in build-fleet-bench under the source root. The figures end with BENCH| lines.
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
"$bin/fleet" -n "$gateways" --image-mib "${IMAGE_MIB:-64}" --link-mbit "${LINK_MBIT:-20}" \
    --plot "$png" --bench
# Ten million gateways: the figures that change with the size, and the time and memory.
"$bin/fleet" -n 10000000 --image-mib "${IMAGE_MIB:-64}" --link-mbit "${LINK_MBIT:-20}" --bench |
    grep -E '^BENCH\|fleet 10M(: | power-return: | ideal: )'
