#!/bin/sh
# run.sh [ROUNDS] [BUILD_DIR]: the install round trip of a 10 MiB package (checked, re-encoded,
# installed by the host package tool) against the same package checked and installed as it is,
# ROUNDS times each (default 3), alternating, with the native build and with the 32-bit ARM
# build under qemu-user. Prints the median wall and CPU time of the daemon's part, its peak
# resident memory and the package tool's time, then BENCH| lines. The programs come from
# $GW_BIN and $GW_ARM_BIN when set (scripts/bench.sh), else from BUILD_DIR (default build/native).
set -eu
src=$(cd "$(dirname "$0")/../.." && pwd)
rounds=${1:-3}
bin=${GW_BIN:-${2:-$src/build/native}/bin}
arm=${GW_ARM_BIN:-}
[ -x "$bin/pkg_bench" ] || { echo "no $bin/pkg_bench" >&2; exit 1; }
export QEMU_LD_PREFIX="${QEMU_LD_PREFIX:-/}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# An app of 15 MiB: 5 MiB that does not compress (like compressed assets), 10 MiB of text-like
# data that compresses about three to one (like programs and libraries); about 10 MiB packed.
name=benchapp
python3 - "$work/tree/$name/files" "$name" <<'PY'
import os, random, sys
d, name = sys.argv[1], sys.argv[2]
os.makedirs(d + "/lib")
rnd = random.Random(1)
words = [bytes(rnd.choice(b"abcdefghijklmnopqrstuvwxyz_0123456789") for _ in range(rnd.randint(2, 12)))
         for _ in range(4096)]
for i in range(10):
    with open("%s/lib/lib%d.so" % (d, i), "wb") as f:
        f.write(b" ".join(rnd.choice(words) for _ in range(150000))[: 1 << 20])
    with open("%s/lib/asset%d.bin" % (d, i), "wb") as f:
        f.write(rnd.randbytes(1 << 19))
with open("%s/%s" % (d, name), "wb") as f:
    f.write(b"#!/bin/sh\nexec sleep 30\n")
os.chmod("%s/%s" % (d, name), 0o755)
PY
mkdir -p "$work/ctl" "$work/outer"
printf 'Package: %s\nVersion: 1.0.0\nArchitecture: testarch\n' "$name" >"$work/ctl/control"
tar -czf "$work/outer/control.tar.gz" -C "$work/ctl" ./control
tar -cf - -C "$work/tree" . | gzip -6 >"$work/outer/data.tar.gz"
echo 2.0 >"$work/outer/debian-binary"
tar -czf "$work/pkg.ipk" -C "$work/outer" ./debian-binary ./control.tar.gz ./data.tar.gz
echo "package: $(stat -c %s "$work/pkg.ipk") bytes, data $(du -sb "$work/tree" | cut -f1) bytes unpacked"

root=$work/root
mkdir -p "$root/tmp" "$root/quarn/bin" "$root/quarn/apps"
cp "$bin/opkg" "$root/quarn/bin/opkg"
printf 'dest root /quarn/apps\narch all 1\narch testarch 10\n' >"$root/quarn/bin/opkg.conf"

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# measure LABEL RUNNER...: ROUNDS of old and new; sets <LABEL>_<mode>_<field> medians.
measure() {
    label=$1
    shift
    for mode in old new; do : >"$work/$label.$mode"; done
    i=0
    while [ $i -lt "$rounds" ]; do
        for mode in old new; do
            GATEWAY_ROOT=$root "$@" "$work/pkg.ipk" "$name" $mode >>"$work/$label.$mode"
        done
        i=$((i + 1))
    done
    for mode in old new; do
        for field in 1:check 2:cpu 3:rss 4:install; do
            v=$(cut -d' ' -f"${field%%:*}" "$work/$label.$mode" | median)
            eval "${label}_${mode}_${field#*:}=$v"
            echo "$label $mode ${field#*:}: $v"
        done
    done
}

measure native "$bin/pkg_bench"
# shellcheck disable=SC2154 # set by measure through eval
{
    echo "BENCH|package 10 MiB: check, native (ms)|$native_old_check|-|-"
    echo "BENCH|package 10 MiB: check + re-encode, native (ms)|$native_new_check|-|-"
    echo "BENCH|package 10 MiB: round trip old / new, native (ms)|$((native_old_check + native_old_install)) / $((native_new_check + native_new_install))|-|-"
    echo "BENCH|package 10 MiB: peak memory check + re-encode, native (KiB)|$native_new_rss|-|-"
}
if [ -n "$arm" ] && [ -x "$arm/pkg_bench" ]; then
    measure arm "$arm/pkg_bench"
    # shellcheck disable=SC2154 # set by measure through eval
    extra=$((arm_new_cpu - arm_old_cpu))
    met=no
    [ "$extra" -le 1000 ] && met=yes
    # shellcheck disable=SC2154
    {
        echo "BENCH|package 10 MiB: check, ARM under qemu-user (ms CPU)|$arm_old_cpu|-|-"
        echo "BENCH|package 10 MiB: check + re-encode, ARM under qemu-user (ms CPU)|$arm_new_cpu|-|-"
        echo "BENCH|package 10 MiB: re-encoding's extra, ARM under qemu-user (ms CPU)|$extra|<= 1000|$met"
        echo "BENCH|package 10 MiB: peak memory check + re-encode, ARM (KiB)|$arm_new_rss|-|-"
    }
fi
