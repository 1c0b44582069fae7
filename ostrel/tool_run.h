#pragma once
// One run of an external tool (package tool, wget, tar) with a time limit, an optional limit on
// the time between two pieces of output and an optional limit on the output's size. A run is
// driven either by the event loop (the daemon keeps serving while the tool works) or by a
// blocking wait (start-up, before the loop runs). Either way `done` is called once, at the end.
#include <cstdint>
#include <string>
#include <sys/types.h>

extern "C" {
#include <libubox/uloop.h>
}

enum tool_outcome {
    TOOL_DONE,       // the tool ended on its own
    TOOL_OVER_LIMIT, // more output than `limit`: the tool was killed
    TOOL_TIMEOUT,    // the run took longer than `time_ms`: killed
    TOOL_IDLE,       // no output for `idle_ms`: killed
    TOOL_FAILED,     // the tool could not be started, or its output could not be kept
};

// Standard error of the tool: the daemon's, or joined to the captured output.
const int TOOL_ERR_INHERIT = -1;
const int TOOL_ERR_MERGE = -2;

struct tool_run;
typedef void (*tool_done_fn)(struct tool_run *run);

// Event-loop members; kept in a plain record so that the callbacks can find their run.
struct tool_watch {
    struct uloop_process proc;
    struct uloop_fd out;
    struct uloop_timeout timer;
    struct tool_run *run;
};

struct tool_run {
    // Set by the caller before the start.
    bool capture = false;       // standard output on a pipe; else the daemon's
    int sink = -1;              // captured output goes to this descriptor; -1: into `text`
    int err = TOOL_ERR_INHERIT; // or a descriptor
    uint64_t limit = 0;         // most bytes of output; 0: no limit
    unsigned int time_ms = 0;   // longest run; 0: no limit
    unsigned int idle_ms = 0;   // longest wait for output; 0: no limit
    tool_done_fn done = nullptr;
    // Called once the tool runs, before any wait: the place to note its process group.
    void (*started)(pid_t pid) = nullptr;
    void *owner = nullptr;

    // Results, valid in `done`.
    tool_outcome outcome = TOOL_DONE;
    int status = -1; // wait status
    std::string text;

    // Inner state.
    pid_t pid = -1;
    int fd = -1;
    uint64_t total = 0;
    int64_t started_ms = 0;
    int64_t last_data_ms = 0;
    bool exited = false;
    bool finished = false;
    bool in_loop = false;
    struct tool_watch w {
    };
};

// Starts the tool. With `in_loop` the event loop drives the run and `done` comes later (or at
// once when the tool cannot be started); otherwise the call blocks and `done` has run when it
// returns. A run must not be started again before its `done`.
void tool_run_start(tool_run *r, const char *const argv[], bool in_loop);

// Kills a run of the event loop that has not finished and forgets it: `done` is not called.
void tool_run_abandon(tool_run *r);

// Whether the run is started and not yet finished.
bool tool_run_active(const tool_run *r);
