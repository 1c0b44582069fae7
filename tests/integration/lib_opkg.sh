# Package tool helpers for integration tests (sourced after lib.sh and gw_mkroot).
#
#   gw_opkg_root [ARCH]  puts the host package tool at $GATEWAY_ROOT/quarn/bin/opkg, where the
#                        app daemon looks first, with a configuration whose destination is
#                        /quarn/apps and whose device architecture is ARCH (default testarch)
#   gw_mkipk OPTIONS OUT builds a package file (see tests/fixtures/ipk/mkipk.sh)
#   gw_opkg ARGS...      runs the installed package tool under $GATEWAY_ROOT
: "${GATEWAY_ROOT:?call gw_mkroot first}"
: "${GW_FIXTURES:?GW_FIXTURES must name tests/fixtures}"

GW_OPKG_ARCH=testarch

gw_opkg_root() {
    GW_OPKG_ARCH=${1:-testarch}
    mkdir -p "$GATEWAY_ROOT/quarn/bin" "$GATEWAY_ROOT/quarn/apps" "$GATEWAY_ROOT/tmp" \
        "$GATEWAY_ROOT/var"
    cp "$GW_BIN/opkg" "$GATEWAY_ROOT/quarn/bin/opkg"
    chmod 0755 "$GATEWAY_ROOT/quarn/bin/opkg"
    cat >"$GATEWAY_ROOT/quarn/bin/opkg.conf" <<CONF
dest root /quarn/apps
dest ram /tmp
lists_dir ext /var/opkg-lists
arch all 1
arch noarch 1
arch $GW_OPKG_ARCH 10
CONF
}

gw_mkipk() { sh "$GW_FIXTURES/ipk/mkipk.sh" "$@"; }

gw_opkg() { "$GATEWAY_ROOT/quarn/bin/opkg" "$@"; }

# Paths of the package tool's database under the root.
# shellcheck disable=SC2034 # read by the tests that source this file
GW_OPKG_STATUS=$GATEWAY_ROOT/quarn/apps/quarn/apps/opkg/status
# shellcheck disable=SC2034 # read by the tests that source this file
GW_OPKG_INFO=$GATEWAY_ROOT/quarn/apps/quarn/apps/opkg/info
