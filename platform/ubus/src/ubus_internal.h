// Pieces shared by the bus library, the broker and the command-line client; not installed.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {
#include <libubus.h>
}

// Path of the default socket under $GATEWAY_ROOT ("/" or unset: the plain default).
const char *ubus_default_socket_path(void);

// Fills tb[UBUS_ATTR_MAX] from a message body container (header already length-checked).
// False when the attribute chain or one of the known attributes is malformed.
bool ubus_msg_parse(const struct blob_attr *body, struct blob_attr **tb);

// True when len bytes at data form a well-formed sequence of blobmsg attributes,
// nested containers included.
bool ubus_blobmsg_valid(const void *data, size_t len, bool named);

// Length of a message body as announced in its container header; 0 when out of bounds.
size_t ubus_body_len(uint32_t id_len_be);

// Library internals.
struct ubus_pending_msg {
    struct list_head list;
    struct ubus_msghdr hdr;
    struct blob_attr *data;
};

extern struct blob_buf ubus_b;

int ubus_send_msg(struct ubus_context *ctx, uint16_t seq, struct blob_attr *body, int type,
                  uint32_t peer);
void ubus_process_msg(struct ubus_context *ctx, struct ubus_msghdr *hdr, struct blob_attr *data);
void ubus_process_invoke(struct ubus_context *ctx, struct ubus_msghdr *hdr, struct blob_attr *data);
void ubus_process_pending(struct ubus_context *ctx);
// NOTIFY (watchers came or went) and UNSUBSCRIBE (a watched object went away) from the broker.
void ubus_process_watch(struct ubus_context *ctx, struct ubus_msghdr *hdr, struct blob_attr *data);
// Notifications collecting answers: which party (0 the broker, i subscriber id[i]) a reply
// with this peer comes from, -1 none; and a status from party idx, true when the request is
// complete with *status.
int ubus_notify_index(struct ubus_request *req, uint32_t peer);
bool ubus_process_notify_status(struct ubus_request *req, int idx, struct blob_attr **tb,
                                int *status);
void ubus_request_init(struct ubus_context *ctx, struct ubus_request *req, uint32_t peer);
int ubus_request_send(struct ubus_context *ctx, struct ubus_request *req, int type);
void ubus_handle_eof(struct ubus_context *ctx);
int ubus_poll_socket(struct ubus_context *ctx, int timeout_ms);
void ubus_io_init(struct ubus_context *ctx);
void ubus_objects_init(struct ubus_context *ctx);
int ubus_readd_objects(struct ubus_context *ctx);
