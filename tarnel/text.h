#pragma once
// Small tests on text that several concerns make.
#include <cstring>

// True when `text` is non-empty and holds only the digits 0 to 9.
inline bool tarnel_is_decimal(const char *text)
{
    if (text == nullptr || text[0] == '\0')
        return false;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return false;
    }
    return true;
}

// True when `text` begins with `prefix`.
inline bool tarnel_starts_with(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}
