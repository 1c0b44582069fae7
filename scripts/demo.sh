#!/bin/sh
# demo.sh [--manual]: a whole gateway on this machine, as a first command.
# Installs what is missing, builds the optimised flavour, then runs under a temporary
# GATEWAY_ROOT the management daemon stand-in (smd), the bus broker (ubusd), busybox httpd on
# 127.0.0.1 serving a policy and a sample app package, an https server (openssl s_server, with
# a certificate of a CA made for the demo) serving the firmware image, busybox crond, the
# upgrade daemon (tarnel) and the app daemon (ostrel), and walks through
#   - an upgrade: the automatic cycle on the debug timetable (default), or with --manual a
#     version check and an upgrade asked for as the web page does;
#   - the apps: install from the server, run, list, a message to the app's own bus object,
#     stop and uninstall.
# Exit status 0 only when every step did what it should. Runs as root, as the daemons do.
#   GW_BUILD=DIR  build directory (default: build/demo)
#   GW_KEEP=1     keep the temporary root afterwards (it is always kept after a failure)
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
. "$src/scripts/demo/lib.sh"

mode=auto
for a in "$@"; do
    case $a in
    --manual) mode=manual ;;
    -h | --help) sed -n '2,14s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "usage: $0 [--manual]" >&2; exit 2 ;;
    esac
done
# shellcheck source=preflight.sh
. "$src/scripts/preflight.sh"
need_root demo "$0${*:+ $*}"
if [ $mode = auto ]; then
    need_mount_ns demo "the automatic upgrade" || {
        echo "demo: (scripts/demo.sh --manual shows the upgrade without crond)" >&2
        exit 1
    }
fi

demo_build
demo_mkroot
trap demo_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

step "the gateway: root $ROOT"
demo_gateway_files
say "model $MODEL, board BRD-7, running firmware 1234, upgrade daemon logging at Debug"

step "the servers: smd, the bus broker, busybox httpd on 127.0.0.1:$PORT, an https server on 127.0.0.1:$TLS_PORT"
demo_start_servers
say "smd listens on $ROOT/var/smd.sock, the broker on $BUS_SOCK"
say "the https server (openssl s_server) has a certificate of a CA made for this demo; the data model's autoUpgrade.caBundle names that CA alone"
demo_make_image
demo_make_app_package
if [ $mode = auto ]; then
    . "$src/scripts/demo/upgrade_auto.sh"
else
    . "$src/scripts/demo/upgrade_manual.sh"
fi
up_policy
say "served from $WWW:"
say "  /ZDF/policy.conf  offers firmware 1235 ($(wc -c <"$WWW/fw.img" | tr -d ' ') bytes) at https://127.0.0.1:$TLS_PORT/fw.img"
say "  /app.ipk          the sample app $APP 1.0.0"

up_start

step "the app daemon: ostrel"
demo_start_ostrel
. "$src/scripts/demo/apps.sh"
apps_walk

up_finish
