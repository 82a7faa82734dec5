// The supervision loop: cycles of kill, boot check and start, then reaping and the
// exit-status protocol of the watched programs.
#include "supervise.h"

#include "boot_record.h"
#include "exit_log.h"
#include "launcher.h"
#include "upgrade.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs a fixed shell script with one positional parameter and waits for it. The parameter
// reaches the script as "$1", so no character of it is ever read as shell syntax.
void run_script(const char* script, const char* arg)
{
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0)
        return;
    if (pid == 0) {
        default_signals();
        execl("/bin/sh", "sh", "-c", script, "sh", arg, static_cast<char*>(nullptr));
        _exit(127);
    }
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// A new cycle begins no sooner than a second after the previous one began, on the
// monotonic clock: a program that ends its cycle at once (exit 160, or an install
// without a package) costs one cycle a second, not a whole processor and an exit log
// that grows without end. One wait until that moment, which returns at once when it
// has passed.
void pace_cycle(const timespec& begun)
{
    timespec next = begun;
    next.tv_sec += 1;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
    }
}

// The instances of the cycle before that the daemon has not reaped are its own children,
// so their pids are still theirs: they are ended by pid, whatever their names, and even
// when no process can be forked for killall.
void kill_children(const SupervisorState& state)
{
    for (int i = 0; i < state.count; i++)
        if (state.procs[i].pid > 0)
            kill(state.procs[i].pid, SIGKILL);
}

// The name comes after "--": one that begins with "-" is a name, never an option.
void kill_watched(const SupervisorState& state)
{
    for (int i = 0; i < state.count; i++)
        run_script("killall -9 -- \"$1\" >/dev/null 2>&1", state.procs[i].name);
}

} // namespace

unsigned segv_delay(SupervisorState& state)
{
    uint32_t n = ++state.segv_restarts;
    return n < 4 ? 600 * n - 540 : 7200;
}

bool decode_wait_status(int status, int& status_code, int& exited_normally)
{
    uint32_t s = static_cast<uint32_t>(status);
    exited_normally = 0;
    if ((s & 0x7f) == 0) {
        status_code = static_cast<int>((s & 0xff00) >> 8);
        exited_normally = 1;
    } else if ((s & 0xffff) - 1 < 0xff) {
        status_code = static_cast<int>(s & 0x7f);
    } else if ((s & 0xff) == 0x7f && (s & 0xff00) != 0) {
        status_code = static_cast<int>((s & 0xff00) >> 8);
    } else {
        return false;
    }
    return true;
}

int find_and_decode(int pid, int status, const SupervisorState& state, int& status_code,
                    int& exited_normally)
{
    for (int i = 0; i < state.count; i++) {
        if (state.procs[i].pid == pid) {
            decode_wait_status(status, status_code, exited_normally);
            return i;
        }
    }
    printf("No such pid(%d) for reexec\n", pid);
    return state.count;
}

namespace {

[[nodiscard]] int wait_and_restart(SupervisorState& state, int& last_exit_code)
{
    int status = 0;
    int status_code = 0;
    int exited_normally = 0;
    for (;;) {
        int pid = waitpid(-1, &status, 0);
        if (pid < 0) {
            puts("failed to waitpid");
            return -1;
        }
        int slot = find_and_decode(pid, status, state, status_code, exited_normally);
        if (slot >= state.count)
            continue;
        state.procs[slot].pid = 0; // reaped: the pid may now be anybody's
        log_exit(status_code, exited_normally, state.procs[slot].name, state.lock_fd);

        if (exited_normally == 1) {
            last_exit_code = status_code;
            switch (status_code) {
            case EXIT_EXEC_FAILED:
                return -1;
            case EXIT_INSTALL_PLUGIN:
            case EXIT_INSTALL_INIT:
            case EXIT_INSTALL_SIGNATURE:
                switch (install_upgrade(state, status_code)) {
                case INSTALL_RECORDED:
                    state.record_stuck = false;
                    break;
                case INSTALL_RECORD_STUCK:
                    state.record_stuck = true;
                    break;
                case INSTALL_UNCHANGED:
                    break;
                }
                return 0;
            case EXIT_RESTART_ALL:
                return 0;
            default:
                break;
            }
        }

        unsigned delay = RESTART_DELAY;
        if (exited_normally == 0 && status_code == SIGSEGV) {
            delay = segv_delay(state);
            printf("Will restart segv prog after %d secs\n", static_cast<int>(delay));
        } else {
            printf("Will restart normal prog after %d secs\n", static_cast<int>(delay));
        }
        sleep(delay);

        start_process(state, slot, status_code);
    }
}

// The mode of a new cycle. A record that could not be removed is not trusted: the cycle
// runs in base mode, and the removal is tried again, until it succeeds.
int cycle_mode(SupervisorState& state)
{
    if (!state.record_stuck)
        return boot_record_check(state);
    if (boot_record_remove() >= 0)
        state.record_stuck = false;
    return 0;
}

} // namespace

void supervise(SupervisorState& state)
{
    int last_exit_code = 0;
    timespec begun = {};
    for (bool first = true;; first = false) {
        if (!first)
            pace_cycle(begun);
        clock_gettime(CLOCK_MONOTONIC, &begun);
        kill_children(state);
        kill_watched(state);
        state.plugin_installed = cycle_mode(state);
        for (int i = 0; i < state.count; i++)
            start_process(state, i, last_exit_code);
        if (wait_and_restart(state, last_exit_code) >= 0)
            continue;
        int removed = boot_record_remove();
        if (removed == 1) {
            puts("failed boot, then clean bootchk, and try again");
            continue;
        }
        // A plugin that failed under a record that stays (a read-only data directory) is
        // not tried again: base mode follows, as after a removal.
        if (removed < 0 && state.plugin_installed == 1) {
            report_record_stays();
            state.record_stuck = true;
            continue;
        }
        puts("failed for normal boot, exit");
        return;
    }
}
