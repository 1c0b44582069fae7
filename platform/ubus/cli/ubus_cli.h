// Pieces of the command-line client shared by its files.
#pragma once

extern "C" {
#include <libubus.h>
}

// Serves the bus until the loop is ended, or for at most ms when ms >= 0.
void cli_run_loop(struct ubus_context *ctx, int ms);

// monitor: -m TYPE and -M r|t; false for a type or direction that does not exist.
bool cli_monitor_type(const char *name);
bool cli_monitor_direction(const char *dir);
int cli_monitor(struct ubus_context *ctx, int argc, char **argv);
