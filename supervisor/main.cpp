// supervisor: keeps the watched programs of "config" running.
#include "supervisor.h"

#include <csignal>
#include <cstdio>

extern SupervisorState supervisor_state; // state.cpp

int main(int argc, char** argv)
{
    // Line-buffered even into a file or a pipe, so that the daemon's lines and those of
    // its children appear in the order they were written, each in one piece (a line of
    // more than a kilobyte, which only a name that long makes, in several). The size is
    // given: with 0, uClibc-ng drops the stream's buffer, and every printf then reaches
    // the file in pieces between which another process's output can fall. A kilobyte
    // keeps the buffer within the heap's first page.
    setvbuf(stdout, nullptr, _IOLBF, 1024);
    open_standard_fds();
    close_inherited_fds(3);

    SupervisorState& state = supervisor_state;

    const char* program = argc > 0 ? argv[0] : nullptr;
    format_lock_path(state, program);
    enter_program_dir(program);
    if (argc > 1)
        state.debug = 1;

    if (ensure_runtime_dir() < 0)
        return 0;
    if (load_watch_config("config", state) != 0) {
        puts("failed to init daemon");
        return 0;
    }
    if (claim_instance(program, state) != 0)
        return 0;
    leave_out_own_name(state, program, true);

    signal(SIGCHLD, SIG_DFL);
    // A standard output that nobody reads any more (a pipe whose reader has ended) costs
    // the daemon's messages, never the daemon and its watched programs. The children start
    // with every signal at its default action again.
    signal(SIGPIPE, SIG_IGN);
    supervise(state);
    return 0;
}
