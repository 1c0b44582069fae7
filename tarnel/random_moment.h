#pragma once
// The random moments of the timetable: the seed every draw starts from, and the draw. The
// pieces are pure functions of their inputs, so a model of a whole fleet can run them for
// any device.
#include <cstdint>

// The seed: `now` (seconds) mixed with the base MAC address (6 bytes) and one word of the
// system's random source. `mac` or `entropy` is null when the device could not read it; with
// both null the seed is the time alone.
uint32_t tarnel_random_seed(uint32_t now, const unsigned char *mac, const uint32_t *entropy);

// Seeds rand() with tarnel_random_seed of the timetable clock's now, the device's base MAC
// address and a word of /dev/urandom, so that gateways which start in the same second still
// draw different moments.
void tarnel_seed_random();

// The number of moments a window of `minutes` offers: one a second, the last two minutes left
// out; 0 for a window of two minutes or less (or one whose length in seconds does not fit).
uint32_t tarnel_window_span(uint32_t minutes);

// A moment of a window of `minutes` from rand()'s current state: seconds after the window
// opens, below tarnel_window_span; 0 when the window offers none.
uint32_t tarnel_window_draw(uint32_t minutes);

// Tests: take `*word` as the system's random source word; nullptr returns to /dev/urandom.
void tarnel_random_source_fix(const uint32_t *word);

// Tests and models: the system's random source cannot be read (tarnel_random_source_fix undoes it).
void tarnel_random_source_fail();

// Tests and models: take `mac` (6 bytes) as the device's base MAC address, or, when null, fail
// to read it; tarnel_base_mac_follow_platform() returns to the platform's address.
void tarnel_base_mac_fix(const unsigned char *mac);
void tarnel_base_mac_follow_platform();
