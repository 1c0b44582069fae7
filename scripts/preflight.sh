# What the demo and the test command need of the machine before they build anything (sourced
# by scripts/test.sh and scripts/demo.sh):
#   need_root WHO COMMAND   ends with a plain message unless running as root
#   need_mount_ns WHO WHAT  fails with the system's own error unless a private mount namespace
#                           can be made (busybox crond runs in one)

need_root() {
    [ "$(id -u)" = 0 ] && return 0
    cat >&2 <<EOF
$1: needs root. On a gateway the daemons and the bus broker run as root, and so they do
$1: here: the broker lets only root publish and call objects, and busybox crond runs in a
$1: private mount namespace. Run it as root, for example:  sudo $2
EOF
    exit 1
}

need_mount_ns() {
    err=$(unshare --mount --propagation private true 2>&1) && return 0
    echo "$1: $2 runs busybox crond in a private mount namespace, and this system refuses one:" >&2
    echo "$1:   ${err:-unshare --mount failed}" >&2
    case $err in
    *propagation*)
        echo "$1: / is not a mount point here (a chroot?): bind-mount the root on itself" >&2
        echo "$1: before entering it (mount --bind DIR DIR), or use a container" >&2
        ;;
    esac
    return 1
}
