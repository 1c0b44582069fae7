// The image fetch's connection: plain reads and writes on the socket, or TLS over it through
// the system's TLS library. A TLS socket stays non-blocking, so that a peer that stops in the
// middle of a record cannot hold a read beyond its wait.
#include "tls_conn.h"
#include "holders.h"
#include "tarnel.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tls_lib.h"

// TLS failures belong to the connection step.
static const char CONNECTING[] = "tobeconnecting";

namespace
{

int ms_left(long long deadline)
{
    long long left = deadline - fetch_clock_ms();
    return left > 0 ? (int)left : 0;
}

// The context goes when the handshake's set-up is done: the session keeps its own reference.
struct ssl_ctx_traits {
    using handle = SSL_CTX *;
    static SSL_CTX *none() { return nullptr; }
    static void close(SSL_CTX *ctx) { tls_lib().SSL_CTX_free(ctx); }
};

// A client context that trusts exactly the certificates of `bundle`.
SSL_CTX *client_context(const char *bundle)
{
    SSL_CTX *ctx = tls_lib().SSL_CTX_new(tls_lib().TLS_client_method());
    if (ctx == nullptr)
        return nullptr;
    tls_lib().ctx_set_min_proto_version(ctx, TLS1_2_VERSION);
    tls_lib().SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    tls_lib().ctx_set_read_ahead(ctx, 1);
    if (tls_lib().SSL_CTX_load_verify_locations(ctx, bundle, nullptr) != 1) {
        tls_lib().SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// Server name and the name the certificate must carry: a DNS name, or an IPv4 address, which
// is never sent as a server name.
int set_peer_name(SSL *ssl, const char *host)
{
    X509_VERIFY_PARAM *param = tls_lib().SSL_get0_param(ssl);
    if (cmsUtl_isValidIpAddress(AF_INET, host))
        return tls_lib().X509_VERIFY_PARAM_set1_ip_asc(param, host) == 1 ? 0 : -1;
    tls_lib().X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (tls_lib().set_tlsext_host_name(ssl, host) != 1 || tls_lib().SSL_set1_host(ssl, host) != 1)
        return -1;
    return 0;
}

// What failed in the TLS library, as text; `ret` is the failed call's return value.
const char *tls_reason(SSL *ssl, int ret, int saved_errno)
{
    int err = tls_lib().SSL_get_error(ssl, ret);
    unsigned long e = tls_lib().ERR_peek_error();
    if (err == SSL_ERROR_SSL && e != 0) {
        const char *r = tls_lib().ERR_reason_error_string(e);
        return r != nullptr ? r : "tls error";
    }
    if (err == SSL_ERROR_SYSCALL && saved_errno != 0)
        return strerror(saved_errno);
    if (err == SSL_ERROR_ZERO_RETURN || err == SSL_ERROR_SYSCALL)
        return "connection closed";
    return "tls error";
}

bool is_unexpected_eof(SSL *ssl, int ret)
{
    return tls_lib().SSL_get_error(ssl, ret) == SSL_ERROR_SSL &&
           ERR_GET_REASON(tls_lib().ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// Waits for what the TLS library asked for after a call returned `ret`: 1 to call again,
// 0 when the wait ran out, -1 when the call failed for good.
int tls_wait(SSL *ssl, int fd, int ret, long long deadline)
{
    int err = tls_lib().SSL_get_error(ssl, ret);
    if (err == SSL_ERROR_SYSCALL && errno == EINTR)
        return 1;
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
        return -1;
    int ready = fetch_wait(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, ms_left(deadline));
    return ready > 0 ? 1 : ready == 0 ? 0 : -1;
}

void log_handshake_failure(SSL *ssl, const char *host, int ret, int saved_errno)
{
    long verify = tls_lib().SSL_get_verify_result(ssl);
    if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH)
        TLOG_AS(CONNECTING, ERROR, "host name %s does not match the server certificate\n", host);
    else if (verify != X509_V_OK)
        TLOG_AS(CONNECTING, ERROR, "server certificate refused,error[%s]\n",
                tls_lib().X509_verify_cert_error_string(verify));
    else
        TLOG_AS(CONNECTING, ERROR, "tls handshake failed,error[%s]\n",
                tls_reason(ssl, ret, saved_errno));
}

int run_handshake(SSL *ssl, int fd, const char *host, long long deadline)
{
    for (;;) {
        tls_lib().ERR_clear_error();
        errno = 0;
        int ret = tls_lib().SSL_connect(ssl);
        if (ret == 1)
            return 0;
        int saved_errno = errno;
        int again = tls_wait(ssl, fd, ret, deadline);
        if (again == 0) {
            TLOG_AS(CONNECTING, ERROR, "tls handshake timeout\n");
            return -1;
        }
        if (again < 0) {
            log_handshake_failure(ssl, host, ret, saved_errno);
            return -1;
        }
    }
}

long plain_read(int fd, char *buf, size_t n, int wait_ms, const char **why)
{
    const long long deadline = fetch_clock_ms() + wait_ms;
    for (;;) {
        int ready = fetch_wait(fd, POLLIN, ms_left(deadline));
        if (ready == 0)
            return CONN_IDLE;
        ssize_t got = ready < 0 ? -1 : read(fd, buf, n);
        if (got >= 0)
            return (long)got;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return CONN_IDLE;
        *why = strerror(errno);
        return CONN_ERROR;
    }
}

long tls_read(SSL *ssl, int fd, char *buf, size_t n, int wait_ms, const char **why)
{
    const long long deadline = fetch_clock_ms() + wait_ms;
    for (;;) {
        tls_lib().ERR_clear_error();
        errno = 0;
        int got = tls_lib().SSL_read(ssl, buf, n > INT32_MAX ? INT32_MAX : (int)n);
        if (got > 0)
            return got;
        int saved_errno = errno;
        // A peer that closes without the TLS closing message ends the stream like a plain
        // one: the body's length tells whether anything is missing.
        if (tls_lib().SSL_get_error(ssl, got) == SSL_ERROR_ZERO_RETURN ||
            is_unexpected_eof(ssl, got))
            return CONN_END;
        int again = tls_wait(ssl, fd, got, deadline);
        if (again == 0)
            return CONN_IDLE;
        if (again < 0) {
            *why = tls_reason(ssl, got, saved_errno);
            return CONN_ERROR;
        }
    }
}

int plain_write_all(int fd, const char *buf, size_t n, const char **why)
{
    for (size_t sent = 0; sent < n;) {
        ssize_t k = send(fd, buf + sent, n - sent, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0) {
            *why = strerror(k < 0 ? errno : EPIPE);
            return -1;
        }
        sent += (size_t)k;
    }
    return 0;
}

int tls_write_all(SSL *ssl, int fd, const char *buf, size_t n, int wait_ms, const char **why)
{
    for (size_t sent = 0; sent < n;) {
        const long long deadline = fetch_clock_ms() + wait_ms;
        tls_lib().ERR_clear_error();
        errno = 0;
        int k = tls_lib().SSL_write(ssl, buf + sent, (int)(n - sent));
        if (k > 0) {
            sent += (size_t)k;
            continue;
        }
        int saved_errno = errno;
        int again = tls_wait(ssl, fd, k, deadline);
        if (again <= 0) {
            *why = again == 0 ? strerror(ETIMEDOUT) : tls_reason(ssl, k, saved_errno);
            return -1;
        }
    }
    return 0;
}

} // namespace

long long fetch_clock_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void fetch_conn::reset()
{
    if (tls != nullptr)
        tls_lib().SSL_free(tls);
    tls = nullptr;
    if (tls_lib_loaded())
        tls_lib().ERR_clear_error();
    if (fd >= 0)
        close(fd);
    fd = -1;
}

int fetch_wait(int fd, short events, int wait_ms)
{
    const long long deadline = fetch_clock_ms() + wait_ms;
    for (;;) {
        struct pollfd p = {fd, events, 0};
        int n = poll(&p, 1, ms_left(deadline));
        if (n >= 0 || (errno != EINTR && errno != EAGAIN))
            return n;
    }
}

int tls_handshake(fetch_conn *conn, const char *host, const char *bundle, int limit_ms)
{
    if (!tls_lib_load())
        return -1;
    tarnel::holder<ssl_ctx_traits> ctx(client_context(bundle));
    if (!ctx) {
        TLOG_AS(CONNECTING, ERROR, "cannot load CA bundle %s, https refused\n", bundle);
        tls_lib().ERR_clear_error();
        return -1;
    }
    SSL *ssl = tls_lib().SSL_new(ctx.get());
    if (ssl == nullptr || set_peer_name(ssl, host) != 0 ||
        tls_lib().SSL_set_fd(ssl, conn->fd) != 1) {
        TLOG_AS(CONNECTING, ERROR, "tls handshake failed,error[%s]\n", "set-up");
        tls_lib().SSL_free(ssl);
        tls_lib().ERR_clear_error();
        return -1;
    }
    conn->tls = ssl;
    int ret = run_handshake(ssl, conn->fd, host, fetch_clock_ms() + limit_ms);
    tls_lib().ERR_clear_error();
    if (ret == 0)
        TLOG_AS(CONNECTING, TRACE, "%s %s, server certificate verified for %s\n",
                tls_lib().SSL_get_version(ssl), tls_lib().get_cipher_name(ssl), host);
    return ret;
}

long conn_read(fetch_conn *conn, char *buf, size_t n, int wait_ms, const char **why)
{
    if (conn->tls != nullptr)
        return tls_read(conn->tls, conn->fd, buf, n, wait_ms, why);
    return plain_read(conn->fd, buf, n, wait_ms, why);
}

int conn_write_all(fetch_conn *conn, const char *buf, size_t n, int wait_ms, const char **why)
{
    if (conn->tls != nullptr)
        return tls_write_all(conn->tls, conn->fd, buf, n, wait_ms, why);
    return plain_write_all(conn->fd, buf, n, why);
}
