# Pieces of scripts/vm.sh (sourced; src, build, cache and work are set): the Debian packages in
# the cache, the gateway's initramfs, its /data disk and the machine's run.
# shellcheck disable=SC2154 # src, build, cache and work come from vm.sh
ARCH_LIBS="/lib/arm-linux-gnueabihf /usr/lib/arm-linux-gnueabihf"
KMODS="virtio_mmio virtio_blk crc16 mbcache jbd2 crc32c_generic ext4"

vm_say() { echo "vm.sh: $*"; }
vm_die() {
    echo "vm.sh: $*" >&2
    exit 1
}

# vm_fetch PACKAGE:armhf DIR: the package's files under DIR, downloaded once into the cache
# with apt-get download (Debian's own archive, through the machine's apt sources). Runs at
# the same time each unpack apart; the first to finish puts its copy in place.
vm_fetch() {
    [ -f "$2/.done" ] && return 0
    tmp=$(mktemp -d "$cache/fetch.XXXXXX")
    (cd "$tmp" && apt-get download -q "$1" >/dev/null 2>&1) || {
        rm -rf "$tmp"
        vm_die "apt-get download $1 failed (is armhf a foreign architecture? run scripts/setup.sh)"
    }
    mkdir "$tmp/files"
    dpkg-deb -x "$tmp"/*.deb "$tmp/files"
    mv "$tmp"/*.deb "$tmp/files/"
    touch "$tmp/files/.done"
    [ -f "$2/.done" ] || { rm -rf "$2"; mv -T "$tmp/files" "$2" 2>/dev/null; }
    rm -rf "$tmp"
    [ -f "$2/.done" ] || vm_die "cannot unpack $1 into $2"
}

# The kernel's package is named after its version: the one Debian's armmp meta package names.
vm_fetch_packages() {
    kpkg=$(apt-cache depends linux-image-armmp:armhf 2>/dev/null |
        sed -n 's/^ *Depends: \(linux-image-[0-9][^ :]*-armmp\).*/\1/p' | head -n 1)
    [ -n "$kpkg" ] || vm_die "no armhf kernel package known to apt (run scripts/setup.sh, then apt-get update)"
    vm_fetch "$kpkg:armhf" "$cache/$kpkg"
    KERNEL_DIR=$cache/$kpkg
    vm_fetch busybox-static:armhf "$cache/busybox-static"
    vm_fetch openssl:armhf "$cache/openssl"
}

# vm_libs FILE...: the shared libraries FILEs need, with theirs, as paths on this machine.
vm_libs() {
    todo="$*" seen=" "
    while [ -n "$todo" ]; do
        # shellcheck disable=SC2086 # one path a word
        set -- $todo
        todo=""
        for f in "$@"; do
            for n in $(arm-linux-gnueabihf-readelf -d "$f" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
                case $seen in *" $n "*) continue ;; esac
                seen="$seen$n "
                p=""
                for d in "$build/lib" $ARCH_LIBS; do
                    [ -e "$d/$n" ] && { p=$d/$n; break; }
                done
                [ -n "$p" ] || vm_die "$f needs $n, which is not installed (libc6:armhf and friends: scripts/setup.sh)"
                echo "$p"
                todo="$todo $p"
            done
        done
    done
}

# vm_rootfs DIR: the gateway's root file system.
vm_rootfs() {
    r=$1 g=$src/scripts/vm/guest
    rm -rf "$r"
    mkdir -p "$r/bin" "$r/sbin" "$r/lib/modules" "$r/usr/bin" "$r/usr/sbin" "$r/usr/share/gateway" \
        "$r/etc/init.d" "$r/etc/rc.d" "$r/etc/default" "$r/etc/vm" "$r/etc/ssl/certs" \
        "$r/quarn/bin" "$r/quarn/apps" "$r/srv/www/ZDF" "$r/gw/proc/nvram" \
        "$r/root" "$r/data" "$r/tmp" "$r/var"
    cp "$cache/busybox-static/bin/busybox" "$r/bin/busybox"
    cp "$g/init" "$r/init"
    cp "$g/inittab" "$r/etc/inittab"
    cp "$g/rcS" "$g/rcK" "$g/init.d/smd" "$g/init.d/ubusd" "$r/etc/init.d/"
    cp "$src/scripts/init.d/tarnel" "$src/scripts/init.d/ostrel" "$r/etc/init.d/"
    # The gateway's order: the platform, the bus, then the two daemons.
    ln -s ../init.d/smd "$r/etc/rc.d/S10smd"
    ln -s ../init.d/ubusd "$r/etc/rc.d/S20ubusd"
    ln -s ../init.d/tarnel "$r/etc/rc.d/S50tarnel"
    ln -s ../init.d/ostrel "$r/etc/rc.d/S60ostrel"
    cp "$g/gateway.sh" "$g/boot-settings.sh" "$g/clock.sh" "$r/etc/vm/"
    cp "$src/scripts/dl_policy.sh" "$r/etc/dl_policy.sh"
    cp "$src/scripts/run-crond.sh" "$r/usr/share/gateway/run-crond.sh"
    printf '%s\n' 'root:x:0:0:root:/root:/bin/sh' 'dl_policy:x:0:0:policy download:/:/bin/sh' >"$r/etc/passwd"
    echo 'root:x:0:' >"$r/etc/group"
    echo 1234 >"$r/etc/svn_info"

    # The platform stand-ins keep their files under /gw, which is the real root but for the
    # board identifier: this kernel has no driver that makes /proc/nvram.
    echo 'export GATEWAY_ROOT=/gw' >"$r/etc/default/platform"
    printf '%s\n' '. /etc/default/platform' '# The debug timetable of this boot, from /etc/vm/boot-settings.sh.' \
        '[ -r /var/run/tarnel.args ] && . /var/run/tarnel.args' >"$r/etc/default/tarnel"
    for d in data etc var tmp; do ln -s "/$d" "$r/gw/$d"; done
    printf 'BRD-7' >"$r/gw/proc/nvram/boardid"

    for p in tarnel ostrel smd smdctl gwimage ubusd fetch_bench; do
        arm-linux-gnueabihf-strip -o "$r/usr/sbin/$p" "$build/bin/$p"
    done
    arm-linux-gnueabihf-strip -o "$r/usr/bin/ubus" "$build/bin/ubus"
    arm-linux-gnueabihf-gcc -std=c99 -O2 -Wall -Wextra -Werror -D_POSIX_C_SOURCE=200809L \
        -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64 -s -o "$r/sbin/hctosys" "$g/hctosys.c" ||
        vm_die "hctosys.c does not compile"
    cp "$build/bin/opkg" "$r/quarn/bin/opkg"
    printf 'dest root /quarn/apps\ndest ram /tmp\nlists_dir ext /var/opkg-lists\narch armhf 10\n' \
        >"$r/quarn/bin/opkg.conf"
    cp "$cache/openssl/usr/bin/openssl" "$r/usr/bin/openssl"
    # The TLS library is loaded on the first https fetch, libcrypto for the image hash.
    tls=""
    for d in $ARCH_LIBS; do [ -e "$d/libssl.so.3" ] && tls="$d/libssl.so.3 $d/libcrypto.so.3"; done
    # shellcheck disable=SC2086 # $tls: none or two paths
    for l in $(vm_libs "$r"/usr/sbin/* "$r/usr/bin/ubus" "$r/usr/bin/openssl" "$build/bin/gwtestapp" $tls) $tls \
        /lib/ld-linux-armhf.so.3; do
        case $l in
        "$build"/lib/*) arm-linux-gnueabihf-strip -o "$r/lib/$(basename "$l")" "$l" ;;
        *) cp -L "$l" "$r/lib/" ;;
        esac
    done
    for m in $KMODS; do
        f=$(find "$KERNEL_DIR/lib/modules" -name "$m.ko" | head -n 1)
        [ -n "$f" ] || vm_die "kernel module $m not in the kernel package"
        cp "$f" "$r/lib/modules/"
    done

    # The operator's servers: a test CA's certificate for the https server, which the gateway
    # trusts alone, and the sample app's package.
    sh "$src/scripts/make-test-ca.sh" "$work/tls" >/dev/null 2>&1 || vm_die "make-test-ca.sh failed"
    mkdir -p "$r/srv/tls"
    cp "$work/tls/server.pem" "$work/tls/server.key" "$r/srv/tls/"
    cp "$work/tls/ca.pem" "$r/etc/ssl/certs/vm-ca.pem"
    vm_app_package "$r/srv/www/app.ipk"
    cp "$g/inittab" "$r/etc/inittab"
}

# vm_app_package OUT: the sample app, a program publishing a bus object of its own name that
# answers "postmsg" with the message it got.
vm_app_package() {
    w=$work/pkg app=vmapp
    rm -rf "$w"
    mkdir -p "$w/control" "$w/data/$app/files" "$w/outer"
    printf '%s\n' "Package: $app" "Version: 1.0.0" "Architecture: armhf" "Maintainer: Gateway" \
        "Description: sample app answering messages on its own bus object" >"$w/control/control"
    arm-linux-gnueabihf-strip -o "$w/data/$app/files/$app" "$build/bin/gwtestapp"
    chmod 755 "$w/data/$app/files/$app"
    echo "obj /var/run/ubus/ubus.sock $app" >"$w/data/$app/files/mode"
    echo 2.0 >"$w/outer/debian-binary"
    tar -czf "$w/outer/control.tar.gz" -C "$w/control" --owner=0 --group=0 .
    tar -czf "$w/outer/data.tar.gz" -C "$w/data" --owner=0 --group=0 .
    tar -czf "$1" -C "$w/outer" --owner=0 --group=0 ./debian-binary ./control.tar.gz ./data.tar.gz
}

# vm_initramfs DIR OUT: DIR as an uncompressed cpio archive (the kernel unpacks it faster
# than it inflates one), every file owned by root.
vm_initramfs() {
    (cd "$1" && find . | sort | cpio -o -H newc -R 0:0 --quiet) >"$2"
}

# vm_disk OUT [MKFS OPTION...]: a fresh 64 MiB ext4 /data holding the data model of a gateway
# out of the box.
vm_disk() {
    out=$1
    shift
    d=$work/data
    rm -rf "$d"
    mkdir -p "$d"
    url=http://127.0.0.1:8080/ZDF/policy.conf
    printf '%s\n' log.level=Debug autoUpgrade.logLevel=Debug deviceInfo.modelName=GWVM \
        device.baseMac=00:11:22:33:44:55 time.status=Synchronized autoUpgrade.autoEnable=1 \
        autoUpgrade.forceUpEnable=1 autoUpgrade.dlPolicyHour=2 autoUpgrade.dlPolicyDuration=120 \
        "system.crondRestart=sh /usr/share/gateway/run-crond.sh" "autoUpgrade.policyUrl=$url" \
        "device.defaultPolicyUrl=$url" autoUpgrade.caBundle=/etc/ssl/certs/vm-ca.pem >"$d/mdm.conf"
    rm -f "$out"
    truncate -s 64M "$out"
    mkfs.ext4 -q -F -E root_owner=0:0 "$@" -d "$d" "$out" || vm_die "mkfs.ext4 failed"
}

# vm_disk_report IMAGE [NOTE]: what the run left on /data, with the times the gateway's kernel stamped
# on it (read from the disk here: the gateway's busybox cannot show times past 2038).
vm_disk_report() {
    for f in mdm.conf flash.img remote_upgrade_flag; do
        t=$(TZ=UTC debugfs -R "stat /$f" "$1" 2>/dev/null | sed -n 's/^ *mtime: [^-]*-- //p')
        [ -n "$t" ] && vm_say "/data/$f modified $t (guest clock, UTC${2:+; $2})"
    done
    return 0
}
