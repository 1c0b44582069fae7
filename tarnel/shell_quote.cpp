/*
 * Closes and reopens the quoting around each inner quote: a'b becomes 'a'\''b', and null becomes
 * ''.
 */
#include "shell_quote.h"

namespace tarnel
{
std::string shell_quote(const char *text)
{
    std::string out = "'";
    for (const char *p = text ? text : ""; *p != '\0'; ++p) {
        if (*p == '\'')
            out += "'\\''";
        else
            out += *p;
    }
    out += '\'';
    return out;
}
} // namespace tarnel
