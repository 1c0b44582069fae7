#pragma once
// The image fetch's own limits and its head readers, shared with its tests.
#include <cstdint>
#include <string_view>

// Waits of one fetch, in milliseconds; tests shorten them.
struct http_fetch_limits {
    int connect_wait_ms;   // each wait for the connection to come up
    int head_read_wait_ms; // each wait for a byte of the response head
    int head_total_ms;     // the whole response head
    int body_read_wait_ms; // each wait for body data
    int request_pause_ms;  // pause between the request and the response head
    int max_redirects;     // redirects followed by one call
    int handshake_ms;      // the whole TLS handshake of an https connection
};
extern http_fetch_limits g_http_fetch_limits;
// The limits a running daemon uses.
extern const http_fetch_limits k_http_fetch_default_limits;

// The CA bundle that https servers are verified against (a path on the gateway, resolved
// against the root directory); set from the configuration at start-up.
extern char g_ca_bundle[256];
#define TARNEL_DEFAULT_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt"
// Takes the configured bundle path; empty or missing gives the default, a path too long for
// the setting is refused (logged) in favour of the default.
void tarnel_set_ca_bundle(const char *path);

// How the Content-Length value of a head reads.
enum http_length_kind {
    HTTP_LENGTH_OK = 0,   // a length (0 when the value holds no digits)
    HTTP_LENGTH_MISSING,  // no Content-Length header
    HTTP_LENGTH_NEGATIVE, // a minus sign before non-zero digits
    HTTP_LENGTH_TOO_BIG,  // length plus one byte does not fit the allocator's size
};

// The status code of the first "HTTP/" status line of `head`; 0 without one.
int get_http_status(std::string_view head);
// The value of the header `name` of `head`, the first of that name: matched without case at
// the start of a header line, followed by ':', the blanks after it skipped, up to its line
// end. False when there is none.
bool http_header_value(std::string_view head, std::string_view name, std::string_view *value);
// Reads the Content-Length header of `head` into `length` (0 when absent).
http_length_kind get_http_contentLength(std::string_view head, uint32_t *length);
// The first word of the Location header of `head`; false when the header or its line end is
// missing.
bool http_redirect_location(std::string_view head, std::string_view *location);
