// URL parsing and address checks.
#include "cms_internal.h"

#include <cstring>
#include <string_view>

#include <arpa/inet.h>

namespace
{

struct Scheme {
    const char *prefix;
    UrlProto proto;
};
const Scheme kSchemes[] = {
    {"http://", URL_PROTO_HTTP},
    {"https://", URL_PROTO_HTTPS},
    {"ftp://", URL_PROTO_FTP},
    {"tftp://", URL_PROTO_TFTP},
};

bool is_ctl(char c)
{
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
}

bool has_ctl(std::string_view s)
{
    for (char c : s) {
        if (is_ctl(c))
            return true;
    }
    return false;
}

// Port text: 1 to 65535, digits only.
bool parse_port(std::string_view s, UINT16 *port)
{
    if (s.empty() || s.size() > 5)
        return false;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v == 0 || v > 65535)
        return false;
    *port = static_cast<UINT16>(v);
    return true;
}

// A path may end in line-end characters (the caller trims them); anywhere else a control
// character would end up inside the request line, so it is refused.
bool path_ok(std::string_view path)
{
    size_t end = path.size();
    while (end > 0 && (path[end - 1] == '\n' || path[end - 1] == '\r'))
        end--;
    return !has_ctl(path.substr(0, end));
}

} // namespace

extern "C" {

// Accepted: SCHEME://HOST[:PORT][/PATH] with the schemes http, https, ftp and tftp (lower
// case). HOST is a name, a dotted IPv4 address or a bracketed IPv6 address, never empty.
// *port is 0 when the URL names none; *path starts with the first '/' after the host and is
// empty when there is none.
CmsRet cmsUtl_parseUrl(const char *url, UrlProto *proto, char **addr, UINT16 *port, char **path)
{
    if (url == nullptr || proto == nullptr || addr == nullptr || port == nullptr || path == nullptr)
        return CMSRET_INVALID_ARGUMENTS;
    *addr = nullptr;
    *path = nullptr;
    *port = 0;
    std::string_view rest(url);
    const Scheme *scheme = nullptr;
    for (const Scheme &s : kSchemes) {
        if (rest.compare(0, std::strlen(s.prefix), s.prefix) == 0)
            scheme = &s;
    }
    if (scheme == nullptr)
        return CMSRET_INVALID_ARGUMENTS;
    rest.remove_prefix(std::strlen(scheme->prefix));
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view tail =
        slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    std::string_view host = authority;
    std::string_view port_text;
    bool has_port = false;
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return CMSRET_INVALID_ARGUMENTS;
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after[0] != ':')
            return CMSRET_INVALID_ARGUMENTS;
        has_port = !after.empty();
        port_text = has_port ? after.substr(1) : std::string_view();
    } else {
        size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        has_port = colon != std::string_view::npos;
        port_text = has_port ? authority.substr(colon + 1) : std::string_view();
    }
    if (host.empty() || has_ctl(host) || host.find(' ') != std::string_view::npos)
        return CMSRET_INVALID_ARGUMENTS;
    UINT16 p = 0;
    if (has_port && !parse_port(port_text, &p))
        return CMSRET_INVALID_ARGUMENTS;
    if (!path_ok(tail))
        return CMSRET_INVALID_ARGUMENTS;
    std::string h(host), t(tail);
    *addr = cmsMem_strdup(h.c_str());
    *path = cmsMem_strdup(t.c_str());
    if (*addr == nullptr || *path == nullptr) {
        CMSMEM_FREE_BUF_AND_NULL_PTR(*addr);
        CMSMEM_FREE_BUF_AND_NULL_PTR(*path);
        return CMSRET_RESOURCE_EXCEEDED;
    }
    *proto = scheme->proto;
    *port = p;
    return CMSRET_SUCCESS;
}

UBOOL8 cmsUtl_isValidIpAddress(SINT32 af, const char *address)
{
    if (address == nullptr)
        return 0;
    unsigned char buf[16];
    if (af != AF_INET && af != AF_INET6)
        return 0;
    return inet_pton(af, address, buf) == 1;
}

} // extern "C"
