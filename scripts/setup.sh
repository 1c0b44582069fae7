#!/bin/sh
# Installs what the build, the tests and the demo need on a Debian machine (idempotent).
set -eu
here=$(cd "$(dirname "$0")" && pwd)

sudo_() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

pkgs=$(grep -v '^#' "$here/packages.txt" | grep -v '^$')
missing=""
for p in $pkgs; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
    echo "setup: installing$missing"
    case "$missing" in *:armhf*)
        dpkg --print-foreign-architectures | grep -qx armhf || sudo_ dpkg --add-architecture armhf ;;
    esac
    sudo_ apt-get update -qq
    # shellcheck disable=SC2086 # one argument per missing package
    sudo_ env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing >/dev/null
fi

# Let the kernel run 32-bit ARM binaries through qemu, so tests can start the ARM daemons
# (and the daemons their ARM helpers) like native programs.
binfmt=/proc/sys/fs/binfmt_misc
if [ ! -e "$binfmt/register" ]; then
    sudo_ mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null || true
fi
if [ -e "$binfmt/register" ] && [ ! -e "$binfmt/qemu-arm" ] && [ -f /usr/lib/binfmt.d/qemu-arm.conf ]; then
    sudo_ sh -c "cat /usr/lib/binfmt.d/qemu-arm.conf > $binfmt/register" 2>/dev/null || true
fi
if [ ! -e "$binfmt/qemu-arm" ]; then
    echo "setup: warning: cannot register qemu-arm with binfmt_misc; ARM integration tests will fail" >&2
fi
# The fetch tests reach their servers by the name localhost; a bare chroot may have no /etc/hosts.
if ! getent hosts localhost >/dev/null 2>&1; then
    echo "setup: warning: the name localhost does not resolve (no /etc/hosts?); the https fetch tests will fail" >&2
fi
