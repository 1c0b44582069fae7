#pragma once
// The version order of the preinstall scan, worth checking on its own.

// Compares the first three dot-separated parts (seven characters each at most) of two version
// texts as byte strings, first to third. Returns 1 when `offered` is greater than `installed`
// (or nothing is installed, `installed` null), -1 when it is smaller, 0 when they are equal.
// As text, a part "10" sorts before a part "9".
int preinstall_version_order(const char *installed, const char *offered);
