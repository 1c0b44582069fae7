// The bus broker: clients on a Unix stream socket, the objects they publish, and the routing
// of calls and replies between them.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string>
#include <sys/types.h>

#include "ubus_internal.h"

struct ubusd_client {
    uint32_t id;
    struct uloop_fd sock;
    uid_t uid;
    std::string user;
    std::string group;
    // message being received: header plus container word, then the body
    uint8_t head[sizeof(struct ubus_msghdr) + sizeof(struct blob_attr)];
    size_t head_got;
    struct blob_attr *body;
    size_t body_len;
    size_t body_got;
    // unsent output, oldest first
    struct list_head out;
    size_t out_bytes;
    bool dead;
    // a malformed request was logged already (one line per client, not one per message)
    bool told_malformed;
    // a message dropped for a full output queue was logged already
    bool told_full;
};

struct ubusd_type {
    uint32_t id;
    struct blob_attr *signature;
    int refs;
};

struct ubusd_object {
    uint32_t id;
    std::string path;
    struct ubusd_client *owner;
    struct ubusd_type *type;
};

void ubusd_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// ubusd_client.cpp
void ubusd_accept_cb(struct uloop_fd *u, unsigned int events);
void ubusd_send(struct ubusd_client *cl, int type, uint16_t seq, uint32_t peer,
                const struct blob_attr *body);
struct ubusd_client *ubusd_find_client(uint32_t id);
void ubusd_drop_all_clients(void);

// ubusd_obj.cpp
uint32_t ubusd_new_id(void);
bool ubusd_id_in_use(uint32_t id);
struct ubusd_object *ubusd_find_object(uint32_t id);
struct ubusd_object *ubusd_find_path(const std::string &path);
struct ubusd_object *ubusd_add_object(struct ubusd_client *owner, const char *path,
                                      struct ubusd_type *type);
// true when the object's type went away with it
bool ubusd_remove_object(struct ubusd_object *obj);
void ubusd_remove_client_objects(struct ubusd_client *cl);
struct ubusd_type *ubusd_new_type(const struct blob_attr *signature);
struct ubusd_type *ubusd_find_type(uint32_t id);

// ubusd_event.cpp: calls to the event broker object, and the announcements of objects
int ubusd_event_invoke(struct ubusd_client *cl, const char *method, struct blob_attr *data);
void ubusd_event_object_added(const struct ubusd_object *obj);
// Also forgets the object's event registrations.
void ubusd_event_object_removed(const struct ubusd_object *obj);

// ubusd_subscribe.cpp: SUBSCRIBE, UNSUBSCRIBE and NOTIFY; each returns a status for the
// sender, or -1 when it has answered itself
int ubusd_subscribe(struct ubusd_client *cl, struct blob_attr **tb);
int ubusd_unsubscribe(struct ubusd_client *cl, struct blob_attr **tb);
int ubusd_notify(struct ubusd_client *cl, struct ubus_msghdr *hdr, struct blob_attr **tb);
// Ends the object's subscriptions, as watcher and as target.
void ubusd_subscribe_object_removed(const struct ubusd_object *obj);

// ubusd_acl.cpp: what clients that are not root may do, from the access-list directory
enum ubusd_acl_kind {
    UBUSD_ACL_ACCESS,
    UBUSD_ACL_PUBLISH,
    UBUSD_ACL_SUBSCRIBE,
    UBUSD_ACL_LISTEN,
    UBUSD_ACL_SEND,
};
void ubusd_acl_load(const char *dir);
// name: the object, event or event pattern; method: for UBUSD_ACL_ACCESS
bool ubusd_acl_allows(const struct ubusd_client *cl, const char *name, const char *method,
                      enum ubusd_acl_kind kind);

// ubusd_monitor.cpp: calls to the monitor object, and the copies of the traffic for monitors
int ubusd_monitor_invoke(struct ubusd_client *cl, const char *method);
void ubusd_monitor_client_gone(const struct ubusd_client *cl);
// send: the broker sends the message to cl (else it received it from cl)
void ubusd_monitor_copy(const struct ubusd_client *cl, bool send, int type, uint16_t seq,
                        uint32_t peer, const struct blob_attr *body);

// ubusd_proto.cpp
void ubusd_receive(struct ubusd_client *cl, struct ubus_msghdr *hdr, struct blob_attr *body);
void ubusd_greet(struct ubusd_client *cl);

#include "ubusd_match.h"
