#pragma once
#include <string>

namespace tarnel
{
// `text` as one single-quoted shell word: the shell takes every character of it literally,
// quotes, "$(...)", back-quotes and line feeds included.
std::string shell_quote(const char *text);
} // namespace tarnel

// Seeds rand() so that gateways which start in the same second still draw different moments:
// the current time mixed with the base MAC address and the system's random source.
void tarnel_seed_random();
