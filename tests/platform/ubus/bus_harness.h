// A broker and test objects in a temporary directory, for the bus tests.
#pragma once

#include <string>
#include <sys/types.h>

struct bus_harness {
    std::string dir;
    std::string sock;
    std::string log;
    pid_t broker = -1;
};

// Makes a temporary directory and starts ubusd on dir/ubus.sock (the program GW_UBUSD names,
// when set); false when it never answers.
bool harness_start(struct bus_harness *h);
// Starts the broker again on the same socket (after harness_kill_broker).
bool harness_start_broker(struct bus_harness *h);
void harness_kill_broker(struct bus_harness *h);
void harness_stop(struct bus_harness *h);

// Starts bus_testobj with the given object paths and waits for it to be published; -1 on failure.
pid_t harness_start_object(struct bus_harness *h, const char *path1, const char *path2 = nullptr);
void harness_kill(pid_t pid);

// Runs argv (searched in PATH) to its end; its exit status, 128+signal, or -1.
int harness_run(const char *const argv[]);

// Whether the broker process is still alive.
bool harness_broker_alive(struct bus_harness *h);
std::string harness_read_log(struct bus_harness *h);

// Copies the test object and the build's libraries into dir/nobody, where a user other than
// root can run them whatever the permissions above the build; returns that folder.
std::string harness_copy_for_nobody(struct bus_harness *h);
