#!/bin/sh
# vm.sh [--measure] [--2039 | --clock 'YYYY-MM-DD HH:MM:SS' [--http]] [--keep]: the whole gateway on an
# emulated 32-bit ARM machine (qemu-system-arm -M virt -cpu cortex-a15, one core).
# Builds the ARM daemons and stand-ins, takes Debian's armhf kernel, busybox-static and openssl
# (apt-get download, kept in the cache), packs them with the armhf shared libraries they need
# and the start-up scripts into an initramfs, gives the machine a fresh virtio disk as its
# persistent /data, and boots it. Inside, busybox init runs the start-up scripts in the
# gateway's order and then the run's steps (scripts/vm/guest/gateway.sh): the app life cycle,
# the automatic upgrade on the debug timetable over https, the reboot the upgrade asks for,
# and on the second boot the flashed firmware running and finding nothing newer. The servers
# run inside the machine on 127.0.0.1; the machine has no network card.
#   --measure  also the figures: each daemon's memory after start-up, the 16 MiB image fetch
#              against busybox wget
#   --clock T  the machine's clock at power-on, UTC (default: now, at second 25)
#   --http     the image over plain http (for a clock where the test certificate is not valid)
#   --2039     the run with the clock at 2039-06-15 10:14:25 UTC, over plain http
#   --keep     keep the work directory (always kept after a failure)
# Exit status 0 when every step passed; 77 when qemu-system-arm cannot run here.
#   GW_VM_TIMEOUT=S   the limit of the machine's run (default 600 s)
#   GW_BUILD=DIR      an ARM build to take the programs from (default: build/vm, built here)
#   GW_VM_CACHE=DIR   the packages' cache (default: ~/.cache/gateway-vm)
#   GW_VM_SETUP=0     do not run scripts/setup.sh first
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
measure=0 clock="" http=0 keep=0
while [ $# -gt 0 ]; do
    case $1 in
    --measure) measure=1 ;;
    --clock) clock=${2:?--clock needs a time}; shift ;;
    --http) http=1 ;;
    --2039) clock='2039-06-15 10:14:25' http=1 ;;
    --keep) keep=1 ;;
    -h | --help) sed -n '2,22s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "usage: $0 [--measure] [--2039 | --clock 'YYYY-MM-DD HH:MM:SS' [--http]] [--keep]" >&2; exit 2 ;;
    esac
    shift
done
cache=${GW_VM_CACHE:-${HOME:-/tmp}/.cache/gateway-vm}
. "$src/scripts/vm/host.sh"

[ "${GW_VM_SETUP:-1}" = 0 ] || "$src/scripts/setup.sh"
if ! command -v qemu-system-arm >/dev/null 2>&1 ||
    ! qemu-system-arm -machine help 2>/dev/null | grep -q '^virt '; then
    echo "vm.sh: SKIPPED: qemu-system-arm with the virt machine is not available here (scripts/setup.sh installs it)"
    exit 77
fi

if [ -n "${GW_BUILD:-}" ]; then
    build=$GW_BUILD
else
    build=$src/build/vm
    vm_say "building the ARM programs into $build"
    mkdir -p "$build"
    cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$src/cmake/arm-linux-gnueabihf.cmake" >"$build/vm-cmake.log" 2>&1 ||
        { tail -n 20 "$build/vm-cmake.log" >&2; vm_die "cmake failed"; }
    cmake --build "$build" -j"$(nproc)" --target tarnel ostrel smd smdctl gwimage ubusd ubus_cli \
        opkg_tool gwtestapp fetch_bench >"$build/vm-build.log" 2>&1 ||
        { tail -n 20 "$build/vm-build.log" >&2; vm_die "the build failed"; }
fi
for p in tarnel ostrel smd smdctl gwimage ubusd ubus opkg gwtestapp fetch_bench; do
    [ -x "$build/bin/$p" ] || vm_die "$build/bin/$p is missing"
done

mkdir -p "$cache" "$build"
work=$(mktemp -d "$build/vm-run.XXXXXX")
vm_say "packages (cache $cache)"
vm_fetch_packages
vm_rootfs "$work/root"
vm_initramfs "$work/root" "$work/initramfs.cpio"
[ -n "$clock" ] || clock=$(date -u +%Y-%m-%dT%H:%M:25)
base=$(date -u -d "$clock" +%Y-%m-%dT%H:%M:%S) || vm_die "bad --clock $clock"
append="console=ttyAMA0 quiet panic=5 gw.measure=$measure"
# Past January 2038 the guest's busybox (32-bit time_t) needs file times clamped (guest/rcS).
if [ "$(date -u -d "$base" +%s)" -gt 2147483000 ]; then
    vm_disk "$work/data.img" -I 128
    append="$append gw.clamp=1"
else
    vm_disk "$work/data.img"
fi
vm_say "initramfs $(($(wc -c <"$work/initramfs.cpio") / 1024)) KiB, kernel $(basename "$KERNEL_DIR")"
[ $http = 1 ] && append="$append gw.fw=http"
vm_say "booting: clock $base UTC, work directory $work"
t0=$(date +%s)
set +e
timeout "${GW_VM_TIMEOUT:-600}" qemu-system-arm -M virt -cpu cortex-a15 -smp 1 -m 512 \
    -nodefaults -no-user-config -display none -serial stdio -nic none \
    -rtc "base=$base,clock=host" \
    -kernel "$(ls "$KERNEL_DIR"/boot/vmlinuz-*)" -initrd "$work/initramfs.cpio" -append "$append" \
    -drive if=none,file="$work/data.img",format=raw,id=data -device virtio-blk-device,drive=data \
    </dev/null 2>"$work/qemu.err" | tee "$work/console.log" | sed -u -n 's/\r$//; /^vm: /p; /^rcS: /p'
rc=$?
set -e
took=$(($(date +%s) - t0))
case $append in
*gw.clamp=1*) vm_disk_report "$work/data.img" "the disk's times end in January 2038" ;;
*) vm_disk_report "$work/data.img" ;;
esac
if grep -q '^vm: PASSED' "$work/console.log"; then
    vm_say "PASSED: two boots, the upgrade across the reboot and the apps, $took s on this machine"
    [ $keep = 1 ] && vm_say "kept $work" || rm -rf "$work"
    exit 0
fi
[ "$rc" = 124 ] && vm_say "the machine did not finish within ${GW_VM_TIMEOUT:-600} s"
tail -n 5 "$work/qemu.err" >&2
vm_say "FAILED after $took s; console log $work/console.log"
exit 1
