// NULL-tolerant string helpers: a NULL text counts as empty.
#include "cms_internal.h"

#include <cstring>

extern "C" {

// Wraps the C string calls so that callers need not test their pointers first. The copy here has
// no bound, so dest must have room for src and its terminator.
void cmsUtl_strcpy(char *dest, const char *src)
{
    if (dest == nullptr)
        return;
    if (src == nullptr) {
        dest[0] = '\0';
        return;
    }
    std::strcpy(dest, src);
}

char *cmsUtl_strncpy(char *dest, const char *src, SINT32 dlen)
{
    if (dest == nullptr || dlen <= 0)
        return dest;
    if (src == nullptr) {
        dest[0] = '\0';
        return dest;
    }
    // One byte is kept for the terminator: dlen 4 turns "abcdef" into "abc".
    size_t max = static_cast<size_t>(dlen) - 1;
    size_t n = strnlen(src, max);
    std::memcpy(dest, src, n);
    dest[n] = '\0';
    return dest;
}

SINT32 cmsUtl_strcmp(const char *s1, const char *s2)
{
    return std::strcmp(s1 != nullptr ? s1 : "", s2 != nullptr ? s2 : "");
}

SINT32 cmsUtl_strncmp(const char *s1, const char *s2, SINT32 n)
{
    if (n <= 0)
        return 0;
    return std::strncmp(s1 != nullptr ? s1 : "", s2 != nullptr ? s2 : "", static_cast<size_t>(n));
}

char *cmsUtl_strstr(const char *s1, const char *s2)
{
    // Either NULL means no match; taken as empty, a NULL s2 would match at the start of s1.
    if (s1 == nullptr || s2 == nullptr)
        return nullptr;
    return const_cast<char *>(std::strstr(s1, s2));
}

SINT32 cmsUtl_strlen(const char *src)
{
    return src == nullptr ? 0 : static_cast<SINT32>(std::strlen(src));
}

} // extern "C"
