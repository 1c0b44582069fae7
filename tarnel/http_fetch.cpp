// The firmware image fetch: one HTTP/1.1 GET over one IPv4 TCP socket (with verified TLS over it
// for https addresses), the whole image held in memory, then the platform's image validation
// and flash write.
#include "http_fetch.h"
#include "clock.h"
#include "holders.h"
#include "text.h"
#include "paths.h"
#include "signals.h"
#include "tarnel.h"
#include "tls_conn.h"
#include "upgrade_record.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

const http_fetch_limits k_http_fetch_default_limits = {
    5000,  // connect_wait_ms
    10000, // head_read_wait_ms
    30000, // head_total_ms
    10000, // body_read_wait_ms
    400,   // request_pause_ms
    5,     // max_redirects
    10000, // handshake_ms
};
http_fetch_limits g_http_fetch_limits = k_http_fetch_default_limits;
char g_ca_bundle[256] = TARNEL_DEFAULT_CA_BUNDLE;

namespace
{

// Messages that belong to no named step go out under the fetch's own name; those of the
// connection step, split into helpers, under the step's.
const char UF[] = "Upgrade_Framework";
const char CONNECTING[] = "tobeconnecting";

enum {
    FETCH_SUCCESS = 0,
    FETCH_INVALID_IMAGE = 1,
    FETCH_DOWNLOAD_ERROR = 2,
    FETCH_SPACE_NOTENOUGH = 3,
};

const char *const k_status_words[] = {"success", "INVALID_IMAGE", "DOWNLOAD_ERROR",
                                      "SPACE_NOTENOUGH"};

const size_t k_head_size = 2048;
const size_t k_request_size = 2048;
const size_t k_status_size = 64;
// Images this short are never taken for a configuration file.
const uint32_t k_config_test_min = 64;

// Working storage of one round (one URL) of the fetch.
struct fetch_round {
    char host[256];
    char path[256];
    char head[k_head_size + 1]; // the terminator lets the head be logged as text
    size_t head_len;
    UINT16 port;
    bool tls; // an https address
};

void set_outcome(int *result, char *status, int outcome)
{
    *result = outcome;
    cmsUtl_strncpy(status, k_status_words[outcome], k_status_size);
}

// Bytes that would split or bend the request line and the Host header.
bool has_unsafe_byte(const char *text)
{
    for (const unsigned char *p = (const unsigned char *)text; *p != '\0'; ++p) {
        if (*p <= ' ' || *p == 0x7f)
            return true;
    }
    return false;
}

void chop_line_end(char *path)
{
    size_t n = strlen(path);
    if (n > 0 && path[n - 1] == '\n')
        path[--n] = '\0';
    if (n > 0 && path[n - 1] == '\r')
        path[--n] = '\0';
}

// The unsigned decimal number at the start of `text`, with its sign, as the C library reads
// it, but with an overflow that is reported instead of folded into the maximum.
http_length_kind read_length_value(std::string_view text, uint32_t *length)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\v' ||
                               text[i] == '\f' || text[i] == '\r' || text[i] == '\n'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (uint64_t)(text[i] - '0');
        if (value >= UINT32_MAX)
            return negative ? HTTP_LENGTH_NEGATIVE : HTTP_LENGTH_TOO_BIG;
    }
    if (negative && value != 0)
        return HTTP_LENGTH_NEGATIVE;
    *length = (uint32_t)value;
    return HTTP_LENGTH_OK;
}

// Checks and splits the URL into the round's host, port and path.
int downloadpasrehttpurl(const char *url, fetch_round *round)
{
    if (!tarnel_starts_with(url, "http://") && !tarnel_starts_with(url, "https://")) {
        TLOG_AS(UF, ERROR, "Protocol not supported\n");
        return -1;
    }
    UrlProto proto = URL_PROTO_HTTP;
    tarnel::platform_mem<char> host, path;
    UINT16 port = 0;
    if (cmsUtl_parseUrl(url, &proto, host.out(), &port, path.out()) != CMSRET_SUCCESS || !host) {
        TLOG_AS(UF, ERROR, "Protocol not supported\n");
        return -1;
    }
    if (proto != URL_PROTO_HTTP && proto != URL_PROTO_HTTPS) {
        TLOG(ERROR, "unsupported protocol urlProto=%d (default to port 80)", (int)proto);
        TLOG_AS(UF, ERROR, "Protocol not supported\n");
        return -1;
    }
    round->tls = proto == URL_PROTO_HTTPS;
    round->port = port != 0 ? port : round->tls ? 443 : 80;
    cmsUtl_strncpy(round->host, host.get(), sizeof round->host);
    const char *p = path && path.get()[0] != '\0' ? path.get() : "/";
    cmsUtl_strncpy(round->path, p, sizeof round->path);
    TLOG_AS(UF, DECISION, "host:%s uri:%s\n", round->host, round->path);
    chop_line_end(round->path);
    if (round->host[0] == '\0' || has_unsafe_byte(round->host) || has_unsafe_byte(round->path)) {
        TLOG_AS(UF, ERROR, "invalid character in url\n");
        return -1;
    }
    return 0;
}

int resolve_ipv4(const char *host, struct in_addr *addr)
{
    if (cmsUtl_isValidIpAddress(AF_INET, host) && inet_pton(AF_INET, host, addr) == 1)
        return 0;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *found = nullptr;
    int ret;
    while ((ret = getaddrinfo(host, nullptr, &hints, &found)) == EAI_SYSTEM && errno == EINTR) {
    }
    if (ret != 0 || found == nullptr) {
        TLOG_AS(CONNECTING, ERROR, "fail to resolve %s", host);
        return -1;
    }
    *addr = ((const struct sockaddr_in *)found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return 0;
}

// Waits for a started connection; a writable socket counts as connected. A signal does not
// restart the wait's limit.
int wait_connected(int fd)
{
    int n = fetch_wait(fd, POLLOUT, g_http_fetch_limits.connect_wait_ms);
    if (n > 0)
        return 0;
    if (n == 0)
        TLOG_AS(CONNECTING, ERROR, "timeout\n");
    else
        TLOG_AS(CONNECTING, ERROR, "socket connect failed,error[%s]\n", strerror(errno));
    return -1;
}

// A TLS socket stays non-blocking: its reads and writes wait through the TLS layer.
int open_socket(const struct sockaddr_in *to, bool tls, fetch_conn *conn)
{
    conn->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (conn->fd < 0) {
        TLOG_AS(CONNECTING, ERROR, "create socket failed,error[%s]\n", strerror(errno));
        return -1;
    }
    int flags = fcntl(conn->fd, F_GETFL);
    fcntl(conn->fd, F_SETFL, flags | O_NONBLOCK);
    int one = 1;
    if (setsockopt(conn->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        TLOG_AS(CONNECTING, ERROR, "setsockopt failed,error[%s]\n", strerror(errno));
        return -1;
    }
    (void)connect(conn->fd, (const struct sockaddr *)to, sizeof *to);
    if (wait_connected(conn->fd) != 0)
        return -1;
    if (!tls)
        fcntl(conn->fd, F_SETFL, flags);
    return 0;
}

int start_tls(const fetch_round *round, fetch_conn *conn)
{
    if (!round->tls)
        return 0;
    const std::string bundle = tarnel::root_path(g_ca_bundle);
    return tls_handshake(conn, round->host, bundle.c_str(), g_http_fetch_limits.handshake_ms);
}

int tobeconnecting(const fetch_round *round, fetch_conn *conn)
{
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(round->port);
    // The trust store is ready before anything is connected: a bundle that cannot be used
    // ends the fetch before the server is ever reached.
    if ((round->tls && tls_prepare(tarnel::root_path(g_ca_bundle).c_str()) != 0) ||
        resolve_ipv4(round->host, &to.sin_addr) != 0 || open_socket(&to, round->tls, conn) != 0 ||
        start_tls(round, conn) != 0) {
        conn->reset();
        TLOG_AS(UF, ERROR, "connect to remote server fail\n");
        return -1;
    }
    TLOG(TRACE, "socketfd:%d\n", conn->fd);
    return 0;
}

int downloadsend_http_request(const fetch_round *round, fetch_conn *conn)
{
    char request[k_request_size];
    int len = snprintf(request, sizeof request,
                       "GET %s HTTP/1.1\r\nHost: %s\r\nAccept: */*\r\nConnection: keep-alive\r\n"
                       "User-Agent: Tervalion/1.0\r\n\r\n",
                       round->path, round->host);
    if (len < 0 || (size_t)len >= sizeof request)
        return -1; // cannot happen with the widths of host and path
    TLOG(TRACE, "request:\n%s\n", request);
    const char *why = "";
    if (conn_write_all(conn, request, (size_t)len, g_http_fetch_limits.body_read_wait_ms, &why) !=
        0) {
        TLOG(ERROR, "send error!\n");
        TLOG_AS(UF, ERROR, "http_send failed,error[%s]\n", why);
        return -1;
    }
    TLOG(TRACE, "%d bytes send OK!\n", len);
    return 0;
}

bool head_complete(const fetch_round *round)
{
    size_t n = round->head_len;
    return n >= 6 && memcmp(round->head + n - 4, "\r\n\r\n", 4) == 0;
}

// Reads the head one byte at a time, so that no byte of the body is taken with it. Each wait
// and the whole head have a time limit: a server that trickles or stalls cannot hold the
// daemon.
int read_head(fetch_conn *conn, fetch_round *round)
{
    const long long deadline = tarnel_monotonic_ms() + g_http_fetch_limits.head_total_ms;
    while (round->head_len < k_head_size) {
        long long left = deadline - tarnel_monotonic_ms();
        int wait = left < g_http_fetch_limits.head_read_wait_ms
                       ? (int)(left > 0 ? left : 0)
                       : g_http_fetch_limits.head_read_wait_ms;
        const char *why = "";
        long n = wait > 0 ? conn_read(conn, round->head + round->head_len, 1, wait, &why)
                          : (long)CONN_IDLE;
        if (n == CONN_IDLE) {
            TLOG_AS(UF, ERROR, "get head timeout,head[%s]\n", round->head);
            return -1;
        }
        if (n <= 0)
            break;
        ++round->head_len;
        if (head_complete(round)) {
            TLOG_AS(UF, TRACE, "http head:%s\n", round->head);
            return 0;
        }
    }
    TLOG_AS(UF, ERROR, "get head failed,head[%s]\n", round->head);
    return -1;
}

// One request and its response head. The status code goes to `code`.
int fetch_head(const char *url, fetch_round *round, fetch_conn *conn, int *code)
{
    memset(round, 0, sizeof *round);
    if (downloadpasrehttpurl(url, round) != 0 || tobeconnecting(round, conn) != 0 ||
        downloadsend_http_request(round, conn) != 0)
        return -1;
    tarnel_pause_ms(static_cast<unsigned>(g_http_fetch_limits.request_pause_ms));
    if (read_head(conn, round) != 0)
        return -1;
    *code = get_http_status(std::string_view(round->head, round->head_len));
    TLOG_AS(UF, TRACE, "status[%d]\n", *code);
    return 0;
}

// Follows 302 answers up to the redirect limit; leaves the final answer's head in `round`.
int fetch_final_head(const char *url, fetch_round *round, fetch_conn *conn, int *code)
{
    std::string current = url;
    for (int redirects = 0;; ++redirects) {
        if (fetch_head(current.c_str(), round, conn, code) != 0)
            return -1;
        std::string_view location;
        if (*code != 302 ||
            !http_redirect_location(std::string_view(round->head, round->head_len), &location))
            return 0;
        if (redirects >= g_http_fetch_limits.max_redirects) {
            TLOG_AS(UF, ERROR, "too many redirects (more than %d)\n",
                    g_http_fetch_limits.max_redirects);
            return -1;
        }
        current.assign(location.data(), location.size());
        if (round->tls && !tarnel_starts_with(current.c_str(), "https://")) {
            TLOG_AS(UF, ERROR, "redirect from https to %s refused\n", current.c_str());
            return -1;
        }
        shutdown(conn->fd, SHUT_RDWR);
        conn->reset();
    }
}

// Reads exactly `length` body bytes into `buf` within g_dl_timeout seconds.
int rreadn(fetch_conn *conn, char *buf, uint32_t length)
{
    CmsTimestamp start;
    cmsTms_get(&start);
    uint32_t got = 0;
    while (got < length) {
        CmsTimestamp now, spent;
        cmsTms_get(&now);
        cmsTms_delta(&now, &start, &spent);
        if (spent.sec > g_dl_timeout) {
            TLOG(ERROR, "download timeout(>%d sec), exit!", (int)g_dl_timeout);
            return -1;
        }
        const char *why = "";
        long n =
            conn_read(conn, buf + got, length - got, g_http_fetch_limits.body_read_wait_ms, &why);
        if (n == CONN_IDLE)
            continue;
        if (n == CONN_ERROR) {
            TLOG(ERROR, "read error[%s], exit!", why);
            return -1;
        }
        if (n == CONN_END)
            return -1;
        got += (uint32_t)n;
    }
    return 0;
}

// 0 and the image format when the platform accepts the image; -1 otherwise.
int checkimageisvalidate(const char *buf, uint32_t length, CmsImageFormat *format)
{
    if (length > k_config_test_min && cmsImg_isConfigFileLikely(buf)) {
        TLOG_AS(UF, TRACE, "possible CMS XML config file format detected");
        return -1;
    }
    *format = cmsImg_validateImage(buf, length, msgHandle);
    bool refused = *format == CMS_IMAGE_FORMAT_INVALID || *format == CMS_IMAGE_FORMAT_XML_CFG;
    if (refused)
        TLOG(ERROR, "downloadComplete -- invalid image format");
    TLOG(TRACE, "===>imgformat=%d", (int)*format);
    TLOG_AS(UF, TRACE, "checkimageisvalidate:%d\n", refused ? -1 : 0);
    return refused ? -1 : 0;
}

int flashimage(char *buf, uint32_t length, CmsImageFormat format)
{
    TLOG(DECISION, "downloadComplete -- save flash image, len=%d, format=%d", (int)length,
         (int)format);
    tarnel_upgrade_flash_starting();
    CmsRet ret = cmsImg_writeValidatedImage_noReboot(buf, length, format, msgHandle);
    tarnel_upgrade_flash_done(ret == CMSRET_SUCCESS);
    if (ret != CMSRET_SUCCESS) {
        TLOG(ERROR, "write of validated image failed, ret=%d", (int)ret);
        return -1;
    }
    TLOG(TRACE, "image written");
    return 0;
}

// The outcome of an answer whose Content-Length reads as `kind`, or -1 when it is usable.
int refused_length_outcome(int code, http_length_kind kind, uint32_t length)
{
    if (code == 200 && kind == HTTP_LENGTH_TOO_BIG) {
        TLOG_AS(UF, ERROR, "internal error\n");
        return FETCH_SPACE_NOTENOUGH;
    }
    if (code == 200 && kind == HTTP_LENGTH_MISSING)
        TLOG_AS(UF, ERROR, "no Content-Length in the answer: the image buffer is sized from it\n");
    if (code != 200 || kind != HTTP_LENGTH_OK || length == 0) {
        TLOG_AS(UF, ERROR, "http server return error\n");
        return FETCH_DOWNLOAD_ERROR;
    }
    return -1;
}

} // namespace

int get_http_status(std::string_view head)
{
    int code = 0;
    size_t at = head.find("HTTP/");
    if (at != std::string_view::npos && at + 9 <= head.size()) {
        std::string_view rest = head.substr(at + 9);
        size_t i = 0;
        while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t'))
            ++i;
        for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && code < 100000; ++i)
            code = code * 10 + (rest[i] - '0');
    }
    TLOG(TRACE, "http status: %d\n", code);
    return code;
}

bool http_header_value(std::string_view head, std::string_view name, std::string_view *value)
{
    size_t line = head.find("\r\n");
    while (line != std::string_view::npos) {
        line += 2;
        size_t end = head.find("\r\n", line);
        if (end == std::string_view::npos)
            return false; // a header must end its line
        std::string_view field = head.substr(line, end - line);
        if (field.size() > name.size() && field[name.size()] == ':' &&
            strncasecmp(field.data(), name.data(), name.size()) == 0) {
            field.remove_prefix(name.size() + 1);
            size_t first = field.find_first_not_of(" \t");
            *value = field.substr(first == std::string_view::npos ? field.size() : first);
            return true;
        }
        line = end;
    }
    return false;
}

http_length_kind get_http_contentLength(std::string_view head, uint32_t *length)
{
    *length = 0;
    std::string_view value;
    if (!http_header_value(head, "Content-Length", &value))
        return HTTP_LENGTH_MISSING;
    http_length_kind kind = read_length_value(value, length);
    if (kind != HTTP_LENGTH_OK) {
        TLOG(ERROR, "Content-Length out of range: %.*s\n", (int)std::min<size_t>(value.size(), 40),
             value.data());
        return kind;
    }
    TLOG(TRACE, "Content-Length: %u\n", *length);
    return kind;
}

bool http_redirect_location(std::string_view head, std::string_view *location)
{
    std::string_view line;
    if (!http_header_value(head, "Location", &line))
        return false;
    size_t word_end = line.find_first_of(" \t");
    *location = line.substr(0, word_end == std::string_view::npos ? line.size() : word_end);
    return true;
}

void tarnel_set_ca_bundle(const char *path)
{
    if (path == nullptr || path[0] == '\0')
        path = TARNEL_DEFAULT_CA_BUNDLE;
    if (strlen(path) >= sizeof g_ca_bundle) {
        TLOG(ERROR, "ca bundle path too long, using %s", TARNEL_DEFAULT_CA_BUNDLE);
        path = TARNEL_DEFAULT_CA_BUNDLE;
    }
    cmsUtl_strncpy(g_ca_bundle, path, sizeof g_ca_bundle);
}

void Upgrade_Framework(const char *url, int *result, char *status)
{
    fetch_round round;
    fetch_conn conn;
    int code = 0;
    if (fetch_final_head(url != nullptr ? url : "", &round, &conn, &code) != 0) {
        set_outcome(result, status, FETCH_DOWNLOAD_ERROR);
        return;
    }
    uint32_t length = 0;
    http_length_kind kind =
        get_http_contentLength(std::string_view(round.head, round.head_len), &length);
    TLOG(TRACE, "content Length [%u]\n", length);
    TLOG(TRACE, "download time must<%d sec\n", (int)g_dl_timeout);
    int refused = refused_length_outcome(code, kind, length);
    if (refused >= 0) {
        set_outcome(result, status, refused);
        return;
    }

    tarnel::platform_mem<char> image((char *)cmsMem_alloc(length + 1, 0));
    if (!image) {
        TLOG(ERROR, "internal error\n");
        set_outcome(result, status, FETCH_SPACE_NOTENOUGH);
        return;
    }
    if (rreadn(&conn, image.get(), length) != 0) {
        TLOG(TRACE, "get_http_content:%d\n", -1);
        TLOG(ERROR, "download image fail\n");
        set_outcome(result, status, FETCH_DOWNLOAD_ERROR);
        return;
    }
    TLOG(TRACE, "get_http_content:%d\n", 0);
    image.get()[length] = '\0'; // the configuration-file test reads the image as text

    CmsImageFormat format = CMS_IMAGE_FORMAT_INVALID;
    if (checkimageisvalidate(image.get(), length, &format) != 0) {
        TLOG(ERROR, "invalid image\n");
        set_outcome(result, status, FETCH_INVALID_IMAGE);
        return;
    }
    TLOG(DECISION, "download successfully!!\n");
    // A write that fails leaves the old firmware in place: the caller must not go on as if the
    // new one were waiting, so it is reported like an image the gateway could not hold.
    set_outcome(result, status,
                flashimage(image.get(), length, format) == 0 ? FETCH_SUCCESS
                                                             : FETCH_SPACE_NOTENOUGH);
}
