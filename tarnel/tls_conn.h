#pragma once
// The connection of one image fetch: a TCP socket, with TLS over it for https addresses. Every
// wait has a deadline that a signal neither ends nor lengthens.
#include <cstddef>
#include <string>

typedef struct ssl_st SSL;

struct fetch_conn {
    int fd = -1;
    SSL *tls = nullptr; // set by tls_handshake
    fetch_conn() = default;
    fetch_conn(const fetch_conn &) = delete;
    fetch_conn &operator=(const fetch_conn &) = delete;
    ~fetch_conn() { reset(); }
    void reset();
};

// Waits at most `wait_ms` for `events` on `fd`: >0 ready, 0 nothing came, -1 error (errno).
int fetch_wait(int fd, short events, int wait_ms);

// Makes the trust store of the CA bundle file ready: read once (a regular file of at most
// 2 MiB), kept until the bundle setting or the file changes. 0, or -1 (logged).
int tls_prepare(const char *bundle);
// The name a host goes by in TLS (server name and certificate check): without the final dot of
// an absolute name.
std::string tls_peer_name(const char *host);
// Speaks TLS 1.2 or 1.3 over the connected socket: the host as server name (without the final
// dot of an absolute name), the server's chain verified against the CA bundle file (at security
// level 2 at least), the host name checked against the certificate's alternative names (or the
// IPv4 address against its addresses), all within `limit_ms`. No bundle, no connection: nothing is
// ever accepted unverified. Failures are logged; 0 or -1.
int tls_handshake(fetch_conn *conn, const char *host, const char *bundle, int limit_ms);

enum {
    CONN_END = 0,    // the peer ended the stream
    CONN_ERROR = -1, // the reason is in *why
    CONN_IDLE = -2,  // nothing came within the wait
};
// Reads at most `n` bytes, waiting at most `wait_ms` for them: the count or a CONN_ value.
long conn_read(fetch_conn *conn, char *buf, size_t n, int wait_ms, const char **why);
// Sends all `n` bytes, each wait for room at most `wait_ms`; 0 or -1 with the reason in *why.
int conn_write_all(fetch_conn *conn, const char *buf, size_t n, int wait_ms, const char **why);
