// Hand-built bus messages for tests that play a misbehaving peer.
#pragma once

#include <poll.h>
#include <string.h>
#include <unistd.h>
#include <vector>
#include <arpa/inet.h>

#include "ubus_internal.h"

// Builds bus messages as plain byte vectors and reads them back from a socket, with numbers in
// network byte order. Payloads from str() and u32() go into attr(), and joined attributes go into
// message(), which adds the 8-byte header and the 4-byte body length. Nothing is validated on the
// way, so tests can build or patch in any fault.
typedef std::vector<uint8_t> bytes;

inline void put32(bytes &v, uint32_t x)
{
    x = htonl(x);
    auto *p = reinterpret_cast<uint8_t *>(&x);
    v.insert(v.end(), p, p + 4);
}

// A plain attribute with its padding.
inline bytes attr(unsigned id, const bytes &payload)
{
    bytes v;
    // The length counts the attribute's header but not its padding: a payload of 2 bytes gives 6,
    // yet takes up 8.
    put32(v, (id << 24) | uint32_t(4 + payload.size()));
    v.insert(v.end(), payload.begin(), payload.end());
    while (v.size() % 4)
        v.push_back(0);
    return v;
}

inline bytes str(const char *s)
{
    return bytes(s, s + strlen(s) + 1);
}

inline bytes u32(uint32_t x)
{
    bytes v;
    put32(v, x);
    return v;
}

// Header plus body container around the given attributes.
inline bytes message(uint8_t type, uint16_t seq, uint32_t peer, const bytes &attrs)
{
    bytes v = {0, type, uint8_t(seq >> 8), uint8_t(seq)};
    put32(v, peer);
    put32(v, uint32_t(4 + attrs.size()));
    v.insert(v.end(), attrs.begin(), attrs.end());
    return v;
}

inline bool wire_read_exact(int fd, uint8_t *p, size_t n, int timeout_ms)
{
    size_t got = 0;
    while (got < n) {
        struct pollfd pf = {fd, POLLIN, 0};
        // The timeout applies to each wait, so data that trickles in can take longer in total.
        if (poll(&pf, 1, timeout_ms) <= 0)
            return false;
        ssize_t r = read(fd, p + got, n - got);
        if (r <= 0)
            return false;
        got += r;
    }
    return true;
}

// One whole message (header and body) into out.
inline bool wire_read_msg(int fd, bytes *out, int timeout_ms = 5000)
{
    out->assign(12, 0);
    if (!wire_read_exact(fd, out->data(), 12, timeout_ms))
        return false;
    uint32_t l;
    memcpy(&l, &(*out)[8], 4);
    size_t len = ntohl(l) & 0xffffff;
    // The length includes its own 4 bytes; anything less would make len - 4 below wrap around.
    if (len < 4)
        return false;
    out->resize(8 + len);
    return wire_read_exact(fd, out->data() + 12, len - 4, timeout_ms);
}

inline bool wire_send(int fd, const bytes &v)
{
    return write(fd, v.data(), v.size()) == ssize_t(v.size());
}

inline uint16_t wire_seq(const bytes &m)
{
    return uint16_t((m[2] << 8) | m[3]);
}

inline uint32_t wire_peer(const bytes &m)
{
    uint32_t p;
    memcpy(&p, &m[4], 4);
    return ntohl(p);
}

// Status of a reply message, -1 when it is not a lone STATUS.
inline int status_of(const bytes &m)
{
    // The value is read at a fixed place, after 12 bytes of headers and 4 of attribute header, so
    // STATUS must be the first attribute.
    if (m.size() < 20 || m[1] != UBUS_MSG_STATUS)
        return -1;
    uint32_t s;
    memcpy(&s, &m[16], 4);
    return int(ntohl(s));
}
