#pragma once
// Policy file reader helpers shared by the reader and the eligibility decision.
#include <cstdint>
#include <cstdio>

#include "text.h"

// One scan of the open policy file for `key` inside the section named `model`. For the MAC
// list lookup ("MACLIST") `size` is the number of leading characters compared with `mac` and
// `out` must hold size + 1 bytes; for every other lookup `size` is the width of `out`.
void tarnel_findKeyValue(FILE *file, const char *model, const char *key, const char *mac, int count,
                         char *out, int size);

// Logs every line of the open policy file that is too long to be read (the lookups pass over
// such a line as if it were not there).
void tarnel_report_long_lines(FILE *file);

// Decimal text as an unsigned value, saturated at UINT32_MAX; `text` must be decimal.
uint32_t tarnel_decimal_value(const char *text);

// Leading white space, an optional sign, then digits up to the first other character; no
// digits give 0. Values beyond the 32-bit range saturate instead of wrapping.
int32_t tarnel_text_to_int(const char *text);

// Copies the policy settings that g_policy_file carries into g_up_mdm and g_dl_timeout; a
// value outside its accepted range is ignored.
void tarnel_apply_policy_settings();
