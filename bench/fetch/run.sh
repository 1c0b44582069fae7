#!/bin/sh
# run.sh [ROUNDS] [BUILD_DIR]: fetches a 64 MiB firmware image from busybox httpd on 127.0.0.1,
# ROUNDS times (default 5) with the upgrade daemon's fetch (image flashed into a file on a
# tmpfs) and as often with `curl -o` into the same tmpfs, alternating, and prints CPU time,
# body throughput and peak resident memory of each, and the targets. Each curl round is
# followed by `openssl dgst -sha256` of the file it wrote: the whole fetch (download, image
# check, flash write) is held against that pair.
#
# The body time runs from the end of the response head to the last byte: for the daemon's
# fetch from its own log lines (so its fixed pause before the head is left out), for curl
# total time minus time to the first byte. CPU time and peak memory come from the resource
# usage of each process as a whole (fetch_bench measure). The programs come from $GW_BIN when
# it is set (scripts/bench.sh), else from an optimised build without sanitizers in BUILD_DIR
# (default build-fetch-bench under the source root). The figures end with BENCH| lines.
set -eu
src=$(cd "$(dirname "$0")/../.." && pwd)
rounds=${1:-5}
build=${2:-$src/build-fetch-bench}
size=$((64 * 1024 * 1024))

if [ -n "${GW_BIN:-}" ] && [ -x "$GW_BIN/fetch_bench" ] && [ -x "$GW_BIN/gwimage" ]; then
    bin=$GW_BIN
else
    cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DGW_TESTS=ON -DGW_SANITIZE=OFF >/dev/null
    cmake --build "$build" -j"$(nproc)" --target fetch_bench gwimage >/dev/null
    bin=$build/bin
fi

. "$src/bench/fetch/lib.sh"
work=$(mktemp -d /dev/shm/fetchbench.XXXXXX)
trap fb_cleanup EXIT INT TERM

mkdir -p "$work/www" "$work/root/data"
head -c $((size - 76)) /dev/urandom >"$work/payload"
"$bin/gwimage" "$work/payload" 9001 "$work/www/image.bin" >/dev/null
rm -f "$work/payload"
[ "$(stat -c %s "$work/www/image.bin")" = "$size" ] || { echo "image not built" >&2; exit 1; }

serve_httpd() { exec busybox httpd -f -p "127.0.0.1:$1" -h "$work/www"; }
fb_serve_on_free_port 18080 18180 0.2 serve_httpd || { echo "no free port for httpd" >&2; exit 1; }
url=http://127.0.0.1:$FB_PORT/image.bin

results=$work/results
: >"$results"
i=1
while [ "$i" -le "$rounds" ]; do
    fb_fetch_round "round $i" "$url" "$results"
    fb_curl_round "round $i" "$url" "$results"
    out=$("$bin/fetch_bench" measure openssl dgst -sha256 "$work/curl.bin")
    fb_record dgst "$out" "$results"
    i=$((i + 1))
done

echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) cores, $(uname -sr)"
echo "image: $size bytes from busybox httpd on 127.0.0.1, $rounds rounds each, tmpfs $work"
awk -v size="$size" "$FB_AWK"'
$1 == "dgst" { pair[++npair] = cpu["curl", n["curl"]] + val("cpu_s"); next }
{
    tool = $1; k = ++n[tool]
    cpu[tool, k] = val("cpu_s")
    rss = val("maxrss_kib") / 1024; if (rss > peak[tool]) peak[tool] = rss
    if (tool == "tarnel") {
        body = val("body_s")
        own[k] = val("cpu_to_head") + val("cpu_body")
        plat[k] = val("cpu_validate") + val("cpu_flash")
        v = val("hwm_before_flash_kib") / 1024; if (v > prepeak) prepeak = v
        v = val("hwm_start_kib") / 1024; if (v > startrss) startrss = v
    } else body = val("total") - val("start")
    tput[tool, k] = size / 1048576 / body
}
END {
    printf "%-8s %15s %13s %14s %20s %19s\n", "", "CPU s (median)", "CPU s (best)", "CPU s (worst)", "body MiB/s (median)", "peak RSS MiB (max)"
    for (t = 0; t < 2; t++) {
        tool = t == 0 ? "tarnel" : "curl"
        m = n[tool]; best = 1e9; worst = 0
        for (i = 1; i <= m; i++) {
            c[i] = cpu[tool, i]; p[i] = tput[tool, i]
            if (c[i] < best) best = c[i]
            if (c[i] > worst) worst = c[i]
        }
        mc[tool] = median(c, m); mt[tool] = median(p, m)
        printf "%-8s %15.3f %13.3f %14.3f %20.1f %19.1f\n", tool, mc[tool], best, worst, mt[tool], peak[tool]
    }
    m = n["tarnel"]; mown = median(own, m); mplat = median(plat, m)
    limit = size / 1048576 + 1
    printf "tarnel CPU s (median): fetch (connect, head, body) %.3f; platform validation and flash write %.3f\n", mown, mplat
    printf "tarnel peak RSS MiB: %.1f at start, %.1f before the flash write (the fetch adds %.1f)\n", startrss, prepeak, prepeak - startrss
    # The spread of the comparison: rounds in which the whole fetch used no more CPU than the
    # pair of the same round (taken right after it).
    within = 0; pbest = 1e9; pworst = 0
    for (i = 1; i <= npair; i++) {
        if (cpu["tarnel", i] <= pair[i]) within++
        if (pair[i] < pbest) pbest = pair[i]
        if (pair[i] > pworst) pworst = pair[i]
    }
    mpair = median(pair, npair)
    printf "curl -o then openssl dgst -sha256, CPU s (median): %.3f (best %.3f, worst %.3f)\n", mpair, pbest, pworst
    printf "tarnel whole process at most the same round'"'"'s pair: %d of %d rounds\n", within, npair
    ok_cpu = (mc["tarnel"] <= mpair) ? "met" : "NOT met"
    ok_own = (mown <= mc["curl"]) ? "met" : "NOT met"
    ok_tput = (mt["tarnel"] >= mt["curl"]) ? "met" : "NOT met"
    ok_rss = (peak["tarnel"] <= limit) ? "met" : "NOT met"
    ok_pre = (prepeak <= limit) ? "met" : "NOT met"
    ok_add = (prepeak - startrss <= limit) ? "met" : "NOT met"
    printf "target CPU <= curl and openssl dgst: %s (fetch alone <= curl: %s); body throughput >= curl: %s\n", ok_cpu, ok_own, ok_tput
    printf "target peak RSS <= %.0f MiB: %s (before the flash write: %s; added by the fetch: %s)\n", limit, ok_rss, ok_pre, ok_add
    yn["met"] = "yes"; yn["NOT met"] = "no"
    printf "BENCH|fetch 64 MiB: CPU s, whole process (median)|%.3f|<= curl + openssl dgst %.3f|%s\n", mc["tarnel"], mpair, yn[ok_cpu]
    printf "BENCH|fetch 64 MiB: CPU s, fetch alone without platform validation and flash write|%.3f|<= curl %.3f|%s\n", mown, mc["curl"], yn[ok_own]
    printf "BENCH|fetch 64 MiB: body throughput MiB/s (median)|%.1f|>= curl %.1f|%s\n", mt["tarnel"], mt["curl"], yn[ok_tput]
    printf "BENCH|fetch 64 MiB: peak RSS MiB, whole process|%.1f|<= %.0f|%s\n", peak["tarnel"], limit, yn[ok_rss]
    printf "BENCH|fetch 64 MiB: peak RSS MiB before the flash write|%.1f|<= %.0f|%s\n", prepeak, limit, yn[ok_pre]
    printf "BENCH|fetch 64 MiB: RSS MiB added by the fetch (peak before flash minus start)|%.1f|<= %.0f|%s\n", prepeak - startrss, limit, yn[ok_add]
    printf "BENCH|fetch 64 MiB: curl CPU s / MiB/s / peak RSS MiB|%.3f / %.1f / %.1f|-|-\n", mc["curl"], mt["curl"], peak["curl"]
    printf "BENCH|fetch 64 MiB: curl -o then openssl dgst -sha256, CPU s (median)|%.3f|-|-\n", mpair
}' "$results"

# The same image over TLS (tls.sh).
. "$src/bench/fetch/tls.sh"
