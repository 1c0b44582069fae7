#pragma once
#include <string>

namespace tarnel
{
// `text` as one single-quoted shell word: the shell takes every character of it literally,
// quotes, "$(...)", back-quotes and line feeds included.
std::string shell_quote(const char *text);
} // namespace tarnel
