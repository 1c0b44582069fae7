// smd: the host stand-in of the system management daemon. It accepts peers on a Unix-domain
// socket under the root, identifies each by the entity id of its first message, relays
// messages by destination, keeps event-interest registrations, forwards events to the peers
// that registered for them and records reboot requests.
//
//   smd [-r]     -r: refuse every event-interest registration
//
// Log lines go to standard error, one per event, each starting with "smd: ".
#include "cms_internal.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace
{

struct Peer {
    int fd;
    CmsEntityId eid; // 0 until identified
    std::set<UINT32> interests;
};

std::vector<Peer> g_peers;
bool g_refuse_interest = false;
volatile sig_atomic_t g_stop = 0;

void on_signal(int)
{
    g_stop = 1;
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

Peer *find_peer(CmsEntityId eid)
{
    for (Peer &p : g_peers) {
        if (p.eid == eid)
            return &p;
    }
    return nullptr;
}

void reply(int fd, const CmsMsgHeader *req, UINT32 status)
{
    CmsMsgHeader r;
    std::memset(&r, 0, sizeof r);
    r.type = req->type;
    r.src = req->dst; // on behalf of the destination, so the sender matches it
    r.dst = req->src;
    r.flags = CMS_MSG_FLAG_RESPONSE;
    r.sequenceNumber = req->sequenceNumber;
    r.wordData = status;
    cms::write_message(fd, &r);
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
        reply(p.fd, m, CMSRET_REQUEST_DENIED);
        return false;
    }
    p.eid = m->src;
    reply(p.fd, m, CMSRET_SUCCESS);
    say("peer %u connected", p.eid);
    return true;
}

void record_reboot(const CmsMsgHeader *m)
{
    say("reboot requested by %u", m->src);
    std::string line = "reboot requested by " + std::to_string(m->src) + " at " +
                       std::to_string(static_cast<long long>(time(nullptr)));
    if (cms::append_line(cms::root_path(CMS_REBOOT_FILE), line) != 0)
        say("cannot record the reboot in %s", CMS_REBOOT_FILE);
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
        if (cms::write_message(p.fd, e) == 0)
            n++;
    }
    say("event 0x%x (word %u) from %u forwarded to %d peer(s)", m->type, m->wordData, m->src, n);
}

// Messages addressed to smd itself.
void handle_own(Peer &p, const CmsMsgHeader *m)
{
    UINT32 status = CMSRET_SUCCESS;
    if (m->type == CMS_MSG_REGISTER_EVENT_INTEREST) {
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
        record_reboot(m);
    } else if ((m->flags & CMS_MSG_FLAG_EVENT) || m->type == CMS_MSG_TIME_STATE_CHANGED) {
        publish_event(m);
    } else {
        say("message 0x%x from %u not handled", m->type, p.eid);
        status = CMSRET_METHOD_NOT_SUPPORTED;
    }
    if (wants_reply(m))
        reply(p.fd, m, status);
}

void relay(Peer &from, const CmsMsgHeader *m)
{
    Peer *to = find_peer(m->dst);
    if (to == nullptr) {
        say("no peer %u for message 0x%x from %u", m->dst, m->type, m->src);
        if (wants_reply(m))
            reply(from.fd, m, CMSRET_OBJECT_NOT_FOUND);
        return;
    }
    say("relay 0x%x (word %u, flags 0x%x) from %u to %u", m->type, m->wordData, m->flags, m->src,
        m->dst);
    if (cms::write_message(to->fd, m) != 0)
        say("relay to %u failed", m->dst);
}

// One message from a peer; false drops the peer.
bool serve(Peer &p)
{
    CmsMsgHeader *m = nullptr;
    int rc = cms::read_message(p.fd, &m);
    if (rc != 0)
        return false;
    bool keep = true;
    if (p.eid == 0) {
        keep = identify(p, m);
    } else {
        m->src = p.eid; // a peer speaks only for itself
        if (m->dst == EID_SMD)
            handle_own(p, m);
        else
            relay(p, m);
    }
    cmsMem_free(m);
    return keep;
}

int listen_on(const std::string &path)
{
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path || cms::make_parent_dirs(path) != 0)
        return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    cms::Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.fd < 0)
        return -1;
    unlink(path.c_str());
    if (bind(fd.fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(fd.fd, 16) != 0)
        return -1;
    return fd.release();
}

void drop_peer(size_t i)
{
    if (g_peers[i].eid != 0)
        say("peer %u left", g_peers[i].eid);
    close(g_peers[i].fd);
    g_peers.erase(g_peers.begin() + static_cast<long>(i));
}

void run(int lfd)
{
    while (!g_stop) {
        std::vector<struct pollfd> fds;
        fds.push_back({lfd, POLLIN, 0});
        for (const Peer &p : g_peers)
            fds.push_back({p.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            say("poll failed: %s", std::strerror(errno));
            return;
        }
        // Peers first, from the back, so that dropping one keeps the other indexes valid.
        for (size_t i = fds.size() - 1; i >= 1; i--) {
            if (fds[i].revents != 0 && !serve(g_peers[i - 1]))
                drop_peer(i - 1);
        }
        if (fds[0].revents & POLLIN) {
            int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0)
                g_peers.push_back({c, 0, {}});
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "-r") == 0) {
            g_refuse_interest = true;
        } else {
            std::fprintf(stderr, "usage: smd [-r]\n");
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    std::string path = cms::root_path(CMS_SMD_SOCKET);
    int lfd = listen_on(path);
    if (lfd < 0) {
        say("cannot listen on %s: %s", path.c_str(), std::strerror(errno));
        return 1;
    }
    say("listening on %s%s", path.c_str(), g_refuse_interest ? " (refusing event interest)" : "");
    run(lfd);
    for (size_t i = g_peers.size(); i > 0; i--)
        drop_peer(i - 1);
    close(lfd);
    unlink(path.c_str());
    say("stopped");
    return 0;
}
