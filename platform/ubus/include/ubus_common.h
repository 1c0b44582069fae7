/* Constants shared by the bus library, the broker and the command-line client. */
#ifndef GW_UBUS_COMMON_H
#define GW_UBUS_COMMON_H

/* Default socket path, resolved against $GATEWAY_ROOT at run time. */
#define UBUS_UNIX_SOCKET "/var/run/ubus/ubus.sock"

#ifndef ARRAY_SIZE
#define ARRAY_SIZE(x) (sizeof(x) / sizeof((x)[0]))
#endif

#endif
