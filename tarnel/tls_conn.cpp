// The image fetch's connection: plain reads and writes on the socket, or TLS over it through
// the system's TLS library. A TLS socket stays non-blocking, so that a peer that stops in the
// middle of a record cannot hold a read beyond its wait.
#include "tls_conn.h"
#include "clock.h"
#include "holders.h"
#include "tarnel.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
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
    long long left = deadline - tarnel_monotonic_ms();
    return left > 0 ? (int)left : 0;
}

// CA bundles beyond this size are refused: a system bundle holds a few hundred KiB, and a
// bundle is read whole.
const off_t kBundleMax = 2 * 1024 * 1024;

// The client context with the trust store of the bundle it was read from: read once and kept
// until the bundle setting names another file or the file changes.
struct trust_cache {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    struct timespec mtime = {0, 0};
    SSL_CTX *ctx = nullptr;

    bool holds(const std::string &p, const struct stat &st) const
    {
        return ctx != nullptr && p == path && st.st_dev == dev && st.st_ino == ino &&
               st.st_size == size && st.st_mtim.tv_sec == mtime.tv_sec &&
               st.st_mtim.tv_nsec == mtime.tv_nsec;
    }
    void drop()
    {
        if (ctx != nullptr)
            tls_lib().SSL_CTX_free(ctx);
        ctx = nullptr;
        path.clear();
    }
};
trust_cache g_trust;

// The bundle's text: a regular file, read whole, of at most kBundleMax bytes; false (logged)
// otherwise. A FIFO or a device is never waited on.
bool read_bundle(const char *bundle, std::string *text, struct stat *st)
{
    tarnel::unique_fd fd(open(bundle, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd || fstat(fd.get(), st) != 0) {
        TLOG_AS(CONNECTING, ERROR, "cannot load CA bundle %s, https refused\n", bundle);
        return false;
    }
    if (!S_ISREG(st->st_mode)) {
        TLOG_AS(CONNECTING, ERROR, "CA bundle %s is not a regular file, https refused\n", bundle);
        return false;
    }
    if (st->st_size > kBundleMax) {
        TLOG_AS(CONNECTING, ERROR, "CA bundle %s is larger than %ld bytes, https refused\n", bundle,
                (long)kBundleMax);
        return false;
    }
    text->resize((size_t)st->st_size);
    size_t got = 0;
    while (got < text->size()) {
        ssize_t n = read(fd.get(), &(*text)[got], text->size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    text->resize(got);
    return true;
}

// Adds every certificate of the PEM text to the context's trust store; their number.
int add_certificates(SSL_CTX *ctx, const std::string &text)
{
    BIO *bio = tls_lib().BIO_new_mem_buf(text.data(), (int)text.size());
    if (bio == nullptr)
        return 0;
    X509_STORE *store = tls_lib().SSL_CTX_get_cert_store(ctx);
    int n = 0;
    while (X509 *cert = tls_lib().PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        n += tls_lib().X509_STORE_add_cert(store, cert) == 1;
        tls_lib().X509_free(cert);
    }
    tls_lib().BIO_free(bio);
    tls_lib().ERR_clear_error(); // the read that found no further certificate
    return n;
}

// A client context that trusts exactly the certificates of `text`: TLS 1.2 or newer, the
// peer verified, and at least security level 2 (2048-bit RSA keys, SHA-256 signatures)
// whatever the system's configuration allows.
SSL_CTX *client_context(const char *bundle, const std::string &text)
{
    SSL_CTX *ctx = tls_lib().SSL_CTX_new(tls_lib().TLS_client_method());
    if (ctx == nullptr)
        return nullptr;
    tls_lib().ctx_set_min_proto_version(ctx, TLS1_2_VERSION);
    tls_lib().SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    tls_lib().ctx_set_read_ahead(ctx, 1);
    if (tls_lib().SSL_CTX_get_security_level(ctx) < 2)
        tls_lib().SSL_CTX_set_security_level(ctx, 2);
    if (add_certificates(ctx, text) == 0) {
        TLOG_AS(CONNECTING, ERROR, "cannot load CA bundle %s, https refused\n", bundle);
        tls_lib().SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// Server name and the name the certificate must carry: a DNS name, checked against the
// certificate's alternative names only, or an IPv4 address, which is never sent as a server
// name.
int set_peer_name(SSL *ssl, const char *host)
{
    X509_VERIFY_PARAM *param = tls_lib().SSL_get0_param(ssl);
    if (cmsUtl_isValidIpAddress(AF_INET, host))
        return tls_lib().X509_VERIFY_PARAM_set1_ip_asc(param, host) == 1 ? 0 : -1;
    tls_lib().X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS |
                                                         X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    const std::string name = tls_peer_name(host);
    if (tls_lib().set_tlsext_host_name(ssl, name.c_str()) != 1 ||
        tls_lib().SSL_set1_host(ssl, name.c_str()) != 1)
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
    const long long deadline = tarnel_monotonic_ms() + wait_ms;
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
    const long long deadline = tarnel_monotonic_ms() + wait_ms;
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
        const long long deadline = tarnel_monotonic_ms() + wait_ms;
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
    const long long deadline = tarnel_monotonic_ms() + wait_ms;
    for (;;) {
        struct pollfd p = {fd, events, 0};
        int n = poll(&p, 1, ms_left(deadline));
        if (n >= 0 || (errno != EINTR && errno != EAGAIN))
            return n;
    }
}

std::string tls_peer_name(const char *host)
{
    std::string name(host);
    if (name.size() > 1 && name.back() == '.')
        name.pop_back();
    return name;
}

int tls_prepare(const char *bundle)
{
    if (!tls_lib_load())
        return -1;
    struct stat st;
    if (stat(bundle, &st) == 0 && g_trust.holds(bundle, st))
        return 0;
    g_trust.drop();
    std::string text;
    if (!read_bundle(bundle, &text, &st))
        return -1;
    SSL_CTX *ctx = client_context(bundle, text);
    if (ctx == nullptr) {
        tls_lib().ERR_clear_error();
        return -1;
    }
    g_trust.ctx = ctx;
    g_trust.path = bundle;
    g_trust.dev = st.st_dev;
    g_trust.ino = st.st_ino;
    g_trust.size = st.st_size;
    g_trust.mtime = st.st_mtim;
    TLOG_AS(CONNECTING, TRACE, "CA bundle %s loaded\n", bundle);
    return 0;
}

int tls_handshake(fetch_conn *conn, const char *host, const char *bundle, int limit_ms)
{
    if (tls_prepare(bundle) != 0)
        return -1;
    SSL *ssl = tls_lib().SSL_new(g_trust.ctx);
    if (ssl == nullptr || set_peer_name(ssl, host) != 0 ||
        tls_lib().SSL_set_fd(ssl, conn->fd) != 1) {
        TLOG_AS(CONNECTING, ERROR, "tls handshake failed,error[%s]\n", "set-up");
        tls_lib().SSL_free(ssl);
        tls_lib().ERR_clear_error();
        return -1;
    }
    conn->tls = ssl;
    int ret = run_handshake(ssl, conn->fd, host, tarnel_monotonic_ms() + limit_ms);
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
