#!/bin/sh
# private_run.sh CMD...: runs CMD in a mount namespace of its own with an empty /run. Programs
# built on the system's bus libraries connect to /var/run/ubus/ubus.sock whatever the root
# directory; there they find the test's broker (lib_bus.sh links it) and never the machine's.
exec unshare -m sh -c 'mount -t tmpfs gwrun /run && GW_PRIVATE_RUN=1 exec "$@"' sh "$@"
