// Connections of the broker: accepting and identifying peers, framing their input, queueing
// their output, and dropping a peer that misbehaves.
#include "ubusd.h"

#include <errno.h>
#include <grp.h>
#include <map>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>
#include <sys/socket.h>

namespace
{

// A client whose unsent output would grow past this loses the new messages.
constexpr size_t kMaxQueued = UBUS_MAX_MSGLEN;
// Messages handled per wake-up, so one busy client cannot starve the others.
constexpr int kBurst = 16;

// A queued message in a single allocation, with its bytes right behind the struct. off counts the
// bytes already sent, so a partial send resumes at data + off.
struct out_msg {
    struct list_head list;
    size_t len;
    size_t off;
    uint8_t data[];
};

std::map<uint32_t, struct ubusd_client *> g_clients;

// Removing the objects sends messages to other clients and still looks at cl, so cl has to stay
// intact until that is over and is deleted last. The caller must not touch cl afterwards.
void drop_client(struct ubusd_client *cl)
{
    // Nothing more is queued for it, such as the announcements of its own objects leaving.
    cl->dead = true;
    ubusd_monitor_client_gone(cl);
    ubusd_remove_client_objects(cl);
    g_clients.erase(cl->id);
    uloop_fd_delete(&cl->sock);
    close(cl->sock.fd);
    struct out_msg *m, *tmp;
    list_for_each_entry_safe(m, tmp, &cl->out, list)
    {
        list_del(&m->list);
        free(m);
    }
    free(cl->body);
    delete cl;
}

// Sends from the head of the queue until it is empty or the socket takes no more; client_cb
// continues on a later ULOOP_WRITE. A failed send only marks the client dead, since callers
// further up may still be using cl.
void flush(struct ubusd_client *cl)
{
    while (!list_empty(&cl->out)) {
        auto *m = list_first_entry(&cl->out, struct out_msg, list);
        ssize_t n = send(cl->sock.fd, m->data + m->off, m->len - m->off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n < 0) {
            // The read side will see the hang-up and drop the client.
            cl->dead = true;
            return;
        }
        // If 60 bytes of a 100-byte message go out, off becomes 60 and the next send offers the
        // last 40. out_bytes falls by the full 100 only once the message is finished.
        m->off += n;
        if (m->off < m->len)
            continue;
        cl->out_bytes -= m->len;
        list_del(&m->list);
        free(m);
    }
    // Write events are requested only while something is queued; an idle socket is usually
    // writable and would keep waking the loop.
    unsigned int want = ULOOP_READ | (list_empty(&cl->out) ? 0 : ULOOP_WRITE);
    if ((cl->sock.flags & ULOOP_EVENT_MASK) != want)
        uloop_fd_add(&cl->sock, want);
}

// 1: a whole message is in; 0: more to come; -1: the client must go (reason logged).
int read_part(struct ubusd_client *cl, void *buf, size_t len, size_t *got)
{
    while (*got < len) {
        ssize_t n = read(cl->sock.fd, static_cast<char *>(buf) + *got, len - *got);
        if (n > 0) {
            *got += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        // End of file and hard read errors both land here. head_got stays above zero from the
        // first header byte until the message is complete, so a close between two messages is not
        // logged.
        if (cl->head_got > 0)
            ubusd_log("client %08x: connection closed in the middle of a message, dropping",
                      cl->id);
        return -1;
    }
    return 1;
}

int read_head(struct ubusd_client *cl)
{
    int r = read_part(cl, cl->head, sizeof(cl->head), &cl->head_got);
    if (r <= 0)
        return r;
    uint32_t id_len;
    memcpy(&id_len, cl->head + sizeof(struct ubus_msghdr), sizeof(id_len));
    size_t len = ubus_body_len(id_len);
    if (!len) {
        ubusd_log("client %08x: message length %u out of bounds, dropping", cl->id,
                  unsigned(be32_to_cpu(id_len) & BLOB_ATTR_LEN_MASK));
        return -1;
    }
    cl->body = static_cast<struct blob_attr *>(malloc((len + 3) & ~size_t(3)));
    if (!cl->body) {
        ubusd_log("client %08x: out of memory for a message, dropping", cl->id);
        return -1;
    }
    cl->body->id_len = id_len;
    cl->body_len = len;
    // The attribute header arrived as part of the head, so it counts as received; a body of just
    // that header is complete without another read.
    cl->body_got = sizeof(struct blob_attr);
    return 1;
}

// -1: drop the client; 0: nothing more now; 1: one message handled.
int read_msg(struct ubusd_client *cl)
{
    // A body left from an earlier wake-up means its head is already in, so reading goes on where
    // it stopped.
    if (!cl->body) {
        int r = read_head(cl);
        if (r <= 0)
            return r;
    }
    int r = read_part(cl, cl->body, cl->body_len, &cl->body_got);
    if (r <= 0)
        return r;
    struct ubus_msghdr hdr;
    memcpy(&hdr, cl->head, sizeof(hdr));
    hdr.seq = be16_to_cpu(hdr.seq);
    hdr.peer = be32_to_cpu(hdr.peer);
    struct blob_attr *body = cl->body;
    // The framing state is reset for the next message before this one is handled; from here the
    // local pointer owns the body, which is freed once below.
    cl->body = nullptr;
    cl->head_got = 0;
    ubusd_receive(cl, &hdr, body);
    free(body);
    return 1;
}

void client_cb(struct uloop_fd *u, unsigned int events)
{
    auto *cl = container_of(u, struct ubusd_client, sock);
    if (events & ULOOP_WRITE)
        flush(cl);
    int r = 1;
    for (int i = 0; i < kBurst && r > 0 && !cl->dead; i++)
        r = read_msg(cl);
    // This has to be the last step, since u is part of cl and goes with it. A client marked dead
    // by a failed send is also collected here.
    if (r < 0 || cl->dead || u->error)
        drop_client(cl);
}

bool identify(struct ubusd_client *cl, int fd)
{
    struct ucred cred;
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0)
        return false;
    char buf[4096];
    struct passwd pw, *pwp = nullptr;
    struct group gr, *grp = nullptr;
    if (getpwuid_r(cred.uid, &pw, buf, sizeof(buf), &pwp) != 0 || !pwp)
        return false;
    // The name is copied out now because the group lookup below reuses buf.
    cl->user = pwp->pw_name;
    if (getgrgid_r(cred.gid, &gr, buf, sizeof(buf), &grp) != 0 || !grp)
        return false;
    cl->group = grp->gr_name;
    cl->uid = cred.uid;
    return true;
}

void accept_one(int lfd)
{
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return;
    auto *cl = new ubusd_client();
    INIT_LIST_HEAD(&cl->out);
    // Here cl is in neither g_clients nor the loop yet, so closing and deleting is enough; later
    // failures go through drop_client.
    if (!identify(cl, fd)) {
        ubusd_log("refusing a peer without a user or group entry");
        close(fd);
        delete cl;
        return;
    }
    cl->id = ubusd_new_id();
    cl->sock.fd = fd;
    cl->sock.cb = client_cb;
    g_clients[cl->id] = cl;
    if (uloop_fd_add(&cl->sock, ULOOP_READ) < 0) {
        drop_client(cl);
        return;
    }
    ubusd_greet(cl);
}

} // namespace

void ubusd_accept_cb(struct uloop_fd *u, unsigned int events)
{
    (void)events;
    for (int i = 0; i < kBurst; i++)
        accept_one(u->fd);
}

struct ubusd_client *ubusd_find_client(uint32_t id)
{
    auto it = g_clients.find(id);
    return it == g_clients.end() ? nullptr : it->second;
}

// Copies header and body into a queued message, so the caller may reuse its buffer on return. The
// caller is not told when the message is lost to a dead client, a full queue or failed allocation.
void ubusd_send(struct ubusd_client *cl, int type, uint16_t seq, uint32_t peer,
                const struct blob_attr *body)
{
    size_t blen = blob_raw_len(body);
    size_t len = sizeof(struct ubus_msghdr) + blen;
    if (cl->dead)
        return;
    // A client that does not read its messages does not make the broker grow without limit.
    if (cl->out_bytes + len > kMaxQueued) {
        if (!cl->told_full)
            ubusd_log("client %08x: output queue full (%zu bytes); messages dropped", cl->id,
                      cl->out_bytes);
        cl->told_full = true;
        return;
    }
    ubusd_monitor_copy(cl, true, type, seq, peer, body);
    auto *m = static_cast<struct out_msg *>(malloc(sizeof(struct out_msg) + len));
    if (!m)
        return;
    struct ubus_msghdr hdr = {0, uint8_t(type), cpu_to_be16(seq), cpu_to_be32(peer)};
    memcpy(m->data, &hdr, sizeof(hdr));
    memcpy(m->data + sizeof(hdr), body, blen);
    m->len = len;
    m->off = 0;
    list_add_tail(&m->list, &cl->out);
    cl->out_bytes += len;
    flush(cl);
}

void ubusd_drop_all_clients(void)
{
    // drop_client erases the entry it is given, so taking begin() afresh each time ends the loop
    // and never uses a stale iterator.
    while (!g_clients.empty())
        drop_client(g_clients.begin()->second);
}
