// smd: the host stand-in of the system management daemon. It accepts peers on a Unix-domain
// socket under the root, identifies each by the entity id of its first message, relays
// messages by destination, keeps event-interest registrations, forwards events to the peers
// that registered for them and records reboot requests.
//
//   smd [-r] [-d MS] [-R CMD]
//                      -r: refuse every event-interest registration
//                      -d: answer registrations and reboot requests MS ms late (a busy daemon)
//                      -R: run CMD with /bin/sh once a reboot request is recorded and answered
//                          (on a machine of its own: "reboot")
//
// Every peer is served without waiting on another: sockets are non-blocking, a message must
// arrive whole within kMessageLimitMs of its first byte, and what a peer does not read is held
// for it up to kOutputLimit bytes. A peer that stalls, garbles or does not read is dropped.
// Log lines go to standard error, one per event, each starting with "smd: ".
#include "cms_internal.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <set>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace
{

const uint64_t kMessageLimitMs = 2000;
const size_t kOutputLimit = 1024 * 1024;
// What one peer may hand in per turn, so that a flood does not starve the others.
const size_t kReadPerTurn = 256 * 1024;

struct Peer {
    int fd;
    unsigned id;     // never reused, for the replies answered late
    CmsEntityId eid; // 0 until identified
    std::set<UINT32> interests;
    std::string in;    // bytes of messages not yet complete
    uint64_t in_since; // when the first byte of the message under way came; 0: none
    std::string out;   // bytes the peer's socket did not take yet
    bool dropped;      // closed at the end of the turn
};

// A reply answered late (-d).
struct Later {
    uint64_t due;
    unsigned peer;
    CmsMsgHeader reply;
};

std::list<Peer> g_peers;
std::vector<Later> g_later;
unsigned g_next_id = 1;
bool g_refuse_interest = false;
const char *g_reboot_cmd = nullptr;
uint64_t g_reply_delay_ms = 0;
volatile sig_atomic_t g_stop = 0;

void on_signal(int)
{
    g_stop = 1;
}

uint64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::fputs("smd: ", stderr);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    va_end(ap);
    std::fflush(stderr);
}

std::string name_of(const Peer &p)
{
    return p.eid != 0 ? "peer " + std::to_string(p.eid) : "unidentified peer";
}

// Marks the peer for closing at the end of the turn; `why`, when given, is logged.
void drop_later(Peer &p, const char *why)
{
    if (p.dropped)
        return;
    p.dropped = true;
    if (why != nullptr)
        say("dropped %s: %s", name_of(p).c_str(), why);
}

Peer *find_peer(CmsEntityId eid)
{
    for (Peer &p : g_peers) {
        if (p.eid == eid && !p.dropped)
            return &p;
    }
    return nullptr;
}

Peer *find_peer_id(unsigned id)
{
    for (Peer &p : g_peers) {
        if (p.id == id && !p.dropped)
            return &p;
    }
    return nullptr;
}

// Hands as much of the held output to the socket as it takes.
void flush(Peer &p)
{
    while (!p.out.empty() && !p.dropped) {
        ssize_t n = send(p.fd, p.out.data(), p.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            drop_later(p, "cannot be written to");
            return;
        }
        p.out.erase(0, static_cast<size_t>(n));
    }
}

// Queues one message for `to`; false when the peer is gone or does not read its messages.
bool deliver(Peer &to, const CmsMsgHeader *m)
{
    if (to.dropped)
        return false;
    if (to.out.size() + sizeof *m + m->dataLength > kOutputLimit) {
        drop_later(to, "does not read its messages");
        return false;
    }
    to.out.append(reinterpret_cast<const char *>(m), sizeof *m + m->dataLength);
    flush(to);
    return !to.dropped;
}

CmsMsgHeader reply_to(const CmsMsgHeader *req, UINT32 status)
{
    CmsMsgHeader r;
    std::memset(&r, 0, sizeof r);
    r.type = req->type;
    r.src = req->dst; // on behalf of the destination, so the sender matches it
    r.dst = req->src;
    r.flags = CMS_MSG_FLAG_RESPONSE;
    r.sequenceNumber = req->sequenceNumber;
    r.wordData = status;
    return r;
}

void reply(Peer &p, const CmsMsgHeader *req, UINT32 status)
{
    CmsMsgHeader r = reply_to(req, status);
    deliver(p, &r);
}

void reply_late(Peer &p, const CmsMsgHeader *req, UINT32 status)
{
    if (g_reply_delay_ms == 0) {
        reply(p, req, status);
        return;
    }
    g_later.push_back({now_ms() + g_reply_delay_ms, p.id, reply_to(req, status)});
}

void send_due_replies(uint64_t now)
{
    for (size_t i = g_later.size(); i > 0; i--) {
        Later &l = g_later[i - 1];
        if (l.due > now)
            continue;
        if (Peer *p = find_peer_id(l.peer))
            deliver(*p, &l.reply);
        g_later.erase(g_later.begin() + static_cast<long>(i - 1));
    }
}

bool wants_reply(const CmsMsgHeader *m)
{
    return (m->flags & CMS_MSG_FLAG_REQUEST) && !(m->flags & CMS_MSG_FLAG_RESPONSE);
}

// First message of a peer: its identification. false drops the peer.
bool identify(Peer &p, const CmsMsgHeader *m)
{
    if (m->type != CMS_MSG_HELLO || m->src == 0 || m->src == EID_SMD) {
        say("refused unidentified peer (first message 0x%x)", m->type);
        return false;
    }
    if (find_peer(m->src) != nullptr) {
        say("refused peer %u: already connected", m->src);
        reply(p, m, CMSRET_REQUEST_DENIED);
        flush(p);
        return false;
    }
    p.eid = m->src;
    reply(p, m, CMSRET_SUCCESS);
    say("peer %u connected", p.eid);
    return true;
}

// The gateway goes down on the first request; until it is back up (which clears the record),
// a request made again, by a peer that did not see the answer, changes nothing. Whether this
// request was the first.
bool record_reboot(const CmsMsgHeader *m)
{
    const std::string path = cms::root_path(CMS_REBOOT_FILE);
    std::string recorded;
    if (cms::read_file(path, recorded) == 0 && !recorded.empty()) {
        say("reboot requested again by %u, already under way", m->src);
        return false;
    }
    say("reboot requested by %u", m->src);
    std::string line = "reboot requested by " + std::to_string(m->src) + " at " +
                       std::to_string(static_cast<long long>(time(nullptr)));
    if (cms::append_line(path, line) != 0)
        say("cannot record the reboot in %s", CMS_REBOOT_FILE);
    return true;
}

void publish_event(const CmsMsgHeader *m)
{
    int n = 0;
    for (Peer &p : g_peers) {
        if (p.eid == 0 || p.interests.count(m->type) == 0)
            continue;
        std::vector<char> copy(sizeof *m + m->dataLength);
        std::memcpy(copy.data(), m, copy.size());
        auto *e = reinterpret_cast<CmsMsgHeader *>(copy.data());
        e->dst = p.eid;
        e->flags = CMS_MSG_FLAG_EVENT;
        if (deliver(p, e))
            n++;
    }
    say("event 0x%x (word %u) from %u forwarded to %d peer(s)", m->type, m->wordData, m->src, n);
}

// The machine's own reboot: the answer goes out first (a late one is not waited for).
void reboot_now(Peer &p)
{
    flush(p);
    say("rebooting: %s", g_reboot_cmd);
    rut_doSystemAction("reboot", g_reboot_cmd);
}

// Messages addressed to smd itself.
void handle_own(Peer &p, const CmsMsgHeader *m)
{
    UINT32 status = CMSRET_SUCCESS;
    bool late = false;
    bool reboot = false;
    if (m->type == CMS_MSG_REGISTER_EVENT_INTEREST) {
        late = true;
        if (g_refuse_interest) {
            status = CMSRET_REQUEST_DENIED;
            say("refused event interest of %u in 0x%x", p.eid, m->wordData);
        } else {
            p.interests.insert(m->wordData);
            say("%u registered for event 0x%x", p.eid, m->wordData);
        }
    } else if (m->type == CMS_MSG_UNREGISTER_EVENT_INTEREST) {
        p.interests.erase(m->wordData);
        say("%u unregistered from event 0x%x", p.eid, m->wordData);
    } else if (m->type == CMS_MSG_REBOOT_SYSTEM) {
        late = true;
        reboot = record_reboot(m);
    } else if ((m->flags & CMS_MSG_FLAG_EVENT) || m->type == CMS_MSG_TIME_STATE_CHANGED) {
        publish_event(m);
    } else {
        say("message 0x%x from %u not handled", m->type, p.eid);
        status = CMSRET_METHOD_NOT_SUPPORTED;
    }
    if (wants_reply(m)) {
        if (late)
            reply_late(p, m, status);
        else
            reply(p, m, status);
    }
    if (reboot && g_reboot_cmd != nullptr)
        reboot_now(p);
}

void relay(Peer &from, const CmsMsgHeader *m)
{
    Peer *to = find_peer(m->dst);
    if (to == nullptr) {
        say("no peer %u for message 0x%x from %u", m->dst, m->type, m->src);
        if (wants_reply(m))
            reply(from, m, CMSRET_OBJECT_NOT_FOUND);
        return;
    }
    if (m->type != CMS_MSG_WAKE || m->dst != m->src)
        say("relay 0x%x (word %u, flags 0x%x) from %u to %u", m->type, m->wordData, m->flags,
            m->src, m->dst);
    if (!deliver(*to, m))
        say("relay to %u failed", m->dst);
}

void dispatch(Peer &p, CmsMsgHeader *m)
{
    if (p.eid == 0) {
        if (!identify(p, m))
            drop_later(p, nullptr);
        return;
    }
    m->src = p.eid; // a peer speaks only for itself
    if (m->dst == EID_SMD)
        handle_own(p, m);
    else
        relay(p, m);
}

// Serves every whole message in the peer's input; false when the input is garbled.
bool serve_input(Peer &p, uint64_t now)
{
    bool served = false;
    while (p.in.size() >= sizeof(CmsMsgHeader) && !p.dropped) {
        CmsMsgHeader head;
        std::memcpy(&head, p.in.data(), sizeof head);
        if (head.dataLength > CMS_MSG_MAX_DATA) {
            say("dropped %s: garbled message (type 0x%x, %u bytes of data announced)",
                name_of(p).c_str(), head.type, head.dataLength);
            return false;
        }
        const size_t len = sizeof head + head.dataLength;
        if (p.in.size() < len)
            break;
        auto *m = static_cast<CmsMsgHeader *>(cmsMem_alloc(len, 0));
        if (m == nullptr)
            return false;
        std::memcpy(m, p.in.data(), len);
        p.in.erase(0, len);
        dispatch(p, m);
        cmsMem_free(m);
        served = true;
    }
    // The limit runs from the first byte of the message under way.
    if (p.in.empty())
        p.in_since = 0;
    else if (served)
        p.in_since = now;
    return true;
}

// Takes what the peer's socket holds, without waiting for more.
void read_peer(Peer &p, uint64_t now)
{
    char buf[16384];
    size_t taken = 0;
    while (taken < kReadPerTurn && !p.dropped) {
        ssize_t n = recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0) {
            drop_later(p, p.in.empty() ? nullptr : "left in the middle of a message");
            return;
        }
        if (p.in.empty())
            p.in_since = now;
        p.in.append(buf, static_cast<size_t>(n));
        taken += static_cast<size_t>(n);
        // Served as they come: the identification decides whether the rest is taken at all.
        if (!serve_input(p, now))
            drop_later(p, nullptr);
    }
}

void drop_stalled(uint64_t now)
{
    for (Peer &p : g_peers) {
        if (p.in_since == 0 || p.dropped || now - p.in_since < kMessageLimitMs)
            continue;
        say("dropped %s: message incomplete after %llu ms (%zu bytes)", name_of(p).c_str(),
            static_cast<unsigned long long>(now - p.in_since), p.in.size());
        drop_later(p, nullptr);
    }
}

// Milliseconds until the next message limit or late reply; -1: none.
int next_deadline(uint64_t now)
{
    uint64_t first = UINT64_MAX;
    for (const Peer &p : g_peers) {
        if (p.in_since != 0)
            first = std::min(first, p.in_since + kMessageLimitMs);
    }
    for (const Later &l : g_later)
        first = std::min(first, l.due);
    if (first == UINT64_MAX)
        return -1;
    uint64_t left = first > now ? first - now : 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

void drop_marked()
{
    for (auto it = g_peers.begin(); it != g_peers.end();) {
        if (!it->dropped) {
            ++it;
            continue;
        }
        if (it->eid != 0)
            say("peer %u left", it->eid);
        close(it->fd);
        it = g_peers.erase(it);
    }
}

// The socket is bound under a temporary name and renamed into place once it listens, so that
// a peer that finds the path can always connect (no refusal between bind and listen).
int listen_on(const std::string &path)
{
    const std::string tmp = path + ".new";
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (tmp.size() >= sizeof addr.sun_path || cms::make_parent_dirs(path) != 0)
        return -1;
    std::memcpy(addr.sun_path, tmp.c_str(), tmp.size() + 1);
    cms::Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.fd < 0)
        return -1;
    unlink(tmp.c_str());
    if (bind(fd.fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(fd.fd, 64) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return -1;
    }
    return fd.release();
}

void accept_peers(int lfd)
{
    for (;;) {
        int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0)
            return;
        g_peers.push_back({c, g_next_id++, 0, {}, std::string(), 0, std::string(), false});
    }
}

void run(int lfd)
{
    while (!g_stop) {
        std::vector<struct pollfd> fds;
        std::vector<Peer *> who;
        fds.push_back({lfd, POLLIN, 0});
        for (Peer &p : g_peers) {
            fds.push_back({p.fd, static_cast<short>(POLLIN | (p.out.empty() ? 0 : POLLOUT)), 0});
            who.push_back(&p);
        }
        if (poll(fds.data(), fds.size(), next_deadline(now_ms())) < 0) {
            if (errno == EINTR)
                continue;
            say("poll failed: %s", std::strerror(errno));
            return;
        }
        const uint64_t now = now_ms();
        for (size_t i = 1; i < fds.size(); i++) {
            if (fds[i].revents & POLLOUT)
                flush(*who[i - 1]);
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
                read_peer(*who[i - 1], now);
        }
        send_due_replies(now);
        drop_stalled(now);
        drop_marked();
        if (fds[0].revents & POLLIN)
            accept_peers(lfd);
    }
}

bool parse_args(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "-r") == 0) {
            g_refuse_interest = true;
        } else if (std::strcmp(argv[i], "-d") == 0 && i + 1 < argc) {
            char *end = nullptr;
            g_reply_delay_ms = std::strtoull(argv[++i], &end, 10);
            if (*end != '\0')
                return false;
        } else if (std::strcmp(argv[i], "-R") == 0 && i + 1 < argc) {
            g_reboot_cmd = argv[++i];
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (!parse_args(argc, argv)) {
        std::fprintf(stderr, "usage: smd [-r] [-d MS] [-R CMD]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    if (int n = cms::remove_platform_stale_temps())
        say("removed %d stale temporary file(s) of the data model and the flash", n);
    std::string path = cms::root_path(CMS_SMD_SOCKET);
    int lfd = listen_on(path);
    if (lfd < 0) {
        say("cannot listen on %s: %s", path.c_str(), std::strerror(errno));
        return 1;
    }
    say("listening on %s%s", path.c_str(), g_refuse_interest ? " (refusing event interest)" : "");
    run(lfd);
    for (Peer &p : g_peers)
        drop_later(p, nullptr);
    drop_marked();
    close(lfd);
    unlink(path.c_str());
    say("stopped");
    return 0;
}
