#pragma once
// The earlier policy reader (plain_reader.cpp), the reference of the fuzz comparison.
#include <cstdio>

// One scan as the earlier reader made it; the arguments are those of tarnel_findKeyValue.
void plain_find(FILE *file, const char *model, const char *key, const char *mac, int count,
                char *out, int size);
