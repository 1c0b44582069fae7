#pragma once
// The daemon's place on the bus kept through a broker restart: the apps keep running and
// supervised while the daemon finds its way back, trying again with a growing pause (100 ms,
// doubled after each failed try, at most 2 s) until its object is published again.
extern "C" {
#include <libubus.h>
#include <libubox/uloop.h>
}

// The first pause after the connection is lost and the longest one.
const int k_reconnect_first_ms = 100;
const int k_reconnect_max_ms = 2000;

// The pause that follows a failed try after a pause of `delay_ms`: twice as long, at most
// k_reconnect_max_ms.
int reconnect_next_delay(int delay_ms);

// Watches the connection ubus_ctx, on which `obj` is published: a lost connection is made
// again and `obj` published again.
void bus_link_start(struct ubus_object *obj);

// The object as the broker knows it after a reconnect. The library publishes again what it
// had published; an object that it could not publish then is published here. 0 or a bus status.
int republish();

// The connection is lost: the first try follows after k_reconnect_first_ms.
void connection_lost_cb(struct ubus_context *ctx);

// One try to be back on the bus; a failed one plans the next.
void reconnect_cb(struct uloop_timeout *t);

// One try: a new connection, watched, with the object published again; 0 or a bus status.
// Tests replace it.
extern int (*bus_rejoin)();

// The pending try's timer, for the tests.
extern struct uloop_timeout reconnect_timer;
