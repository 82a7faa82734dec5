// supervisor-status [--json] [NAME]: what the supervisor daemon NAME ("supervisor") and its
// watched programs are doing, from the daemon's lock file, the kernel's /proc, the watch
// configuration and the boot-check record. It only reads, once, and never waits. Its exit
// status is an init script's status: 0 the daemon and every watched program run, 1 the
// daemon runs and a program does not, 3 the daemon does not run, 4 the status cannot be
// known (with one line on standard error that says why).
#include "boot_record.h"
#include "exit_log.h"
#include "launcher.h"
#include "proc_view.h"
#include "report.h"
#include "startup.h"
#include "supervisor.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum StatusExit : int {
    STATUS_RUNNING = 0,
    STATUS_PROGRAM_DOWN = 1,
    STATUS_NOT_RUNNING = 3,
    STATUS_UNKNOWN = 4,
};

constexpr char CONFIG_FILE[] = "config";

struct Options {
    bool json;
    const char* name;
};

[[nodiscard]] int parse_options(int argc, char** argv, Options& options)
{
    options = {false, "supervisor"};
    bool named = false;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--json") == 0) {
            options.json = true;
        } else if (argv[i][0] == '-' || named) {
            return -1;
        } else {
            options.name = argv[i];
            named = true;
        }
    }
    return 0;
}

// Says why the status cannot be known; -1.
int cannot(const char* what, const char* detail)
{
    fprintf(stderr, "supervisor-status: %s: %s\n", what, detail);
    return -1;
}

// The daemon is the process that holds the lock on its lock file. It never opens that file
// through a symbolic link, so nobody holds the lock of one there. 0, or -1 when the status
// cannot be known.
int find_daemon(const char* lock_path, StatusReport& report, long long& uptime)
{
    struct stat st = {};
    if (lstat(lock_path, &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    int pid = 0;
    const int held = lock_holder(st, pid);
    if (held < 0)
        return cannot("cannot read /proc/locks", strerror(errno));
    if (held == 0)
        return 0;
    if (pid <= 0)
        return cannot(lock_path, "locked by a process outside this PID namespace");
    ProcStat stat = {};
    uptime = proc_uptime();
    if (uptime < 0)
        return cannot("cannot read /proc/uptime", strerror(errno));
    if (!proc_stat(pid, stat))
        return cannot("cannot read the daemon's /proc entry", strerror(errno));
    report.pid = pid;
    report.seconds = proc_seconds(stat.start, uptime);
    return 0;
}

// The watch configuration: "config" in the daemon's directory, which the lock file's first
// line names; without that line (no lock file, or one this user may not read), the one
// beside this program, which is installed beside the daemon.
bool config_path(const char* directory, char (&path)[LONG_PATH_SIZE])
{
    if (directory) {
        snprintf(path, sizeof path, "%s/%s", directory, CONFIG_FILE);
        return true;
    }
    char self[NAME_SIZE];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return false;
    self[n] = '\0';
    char* slash = strrchr(self, '/');
    if (!slash)
        return false;
    *slash = '\0';
    snprintf(path, sizeof path, "%s/%s", self, CONFIG_FILE);
    return true;
}

// 0 when ARGV0 starts NAME in base mode, 1 in plugin mode, -1 when it is another program.
int mode_of(const char* argv0, const char* name)
{
    if (strcmp(argv0, name) == 0)
        return 0;
    char path[PLUGIN_PATH_SIZE];
    plugin_path(path, name);
    return strcmp(argv0, path) == 0 ? 1 : -1;
}

// The watched programs among the daemon's children, by argument 0; of two instances of a
// name (an old one not yet reaped), the newer. One pass over /proc. 0, or -1 when /proc
// cannot be listed.
int find_programs(const SupervisorState& watch, long long uptime, StatusReport& report)
{
    DIR* proc = opendir("/proc");
    if (!proc)
        return cannot("cannot list /proc", strerror(errno));
    // One byte more than the longest argument 0 of a watched program: a longer one, cut
    // to this size, matches none.
    char argv0[PLUGIN_PATH_SIZE + 1];
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = strtol(entry->d_name, &end, 10);
        ProcStat stat = {};
        if (*end != '\0' || pid <= 0 || !proc_stat(static_cast<int>(pid), stat) ||
            stat.ppid != report.pid || stat.state == 'Z' ||
            !proc_argv0(static_cast<int>(pid), argv0, sizeof argv0))
            continue;
        for (int i = 0; i < watch.count; i++) {
            ProgramRun& run = report.runs[i];
            const int mode = mode_of(argv0, watch.procs[i].name);
            if (mode < 0 || (run.pid > 0 && stat.start < run.start))
                continue;
            run = {static_cast<int>(pid), stat.start, proc_seconds(stat.start, uptime), mode};
        }
    }
    closedir(proc);
    return 0;
}

// The mode when no watched program shows it: the boot-check record's, read as the daemon
// reads it when a cycle begins but left as it is (an older one too); unknown when this
// user may not read it.
int record_mode()
{
    char path[BOOT_RECORD_PATH_SIZE];
    boot_record_path(path);
    if (access(path, F_OK) == 0 && access(path, R_OK) != 0)
        return -1;
    bool older = false;
    return boot_record_mode(older);
}

int daemon_mode(const StatusReport& report)
{
    for (int i = 0; report.watch && i < report.watch->count; i++)
        if (report.runs[i].pid > 0)
            return report.runs[i].mode;
    return record_mode();
}

int exit_status(const StatusReport& report)
{
    if (report.pid <= 0)
        return STATUS_NOT_RUNNING;
    if (!report.watch)
        return STATUS_UNKNOWN;
    for (int i = 0; i < report.watch->count; i++)
        if (report.runs[i].pid <= 0)
            return STATUS_PROGRAM_DOWN;
    return STATUS_RUNNING;
}

int status(const Options& options, const char* name)
{
    // Static: the table of names and the report take some 40 kB.
    static SupervisorState watch;
    static StatusReport report;
    static char directory[NAME_SIZE];
    report.name = name;
    report.mode = -1;
    format_lock_path(watch, options.name);

    long long uptime = 0;
    if (find_daemon(watch.lock_path, report, uptime) != 0)
        return STATUS_UNKNOWN;

    // A lock file this user may not read leaves the directory and the exits unknown.
    const int fd = open(watch.lock_path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    const off_t log = fd >= 0 ? lock_file_directory(fd, directory) : -1;
    if (log >= 0 && directory[0] != '\0')
        report.directory = directory;

    // The names by the daemon's rules; a name that is the daemon's own is left out silently.
    char path[LONG_PATH_SIZE] = "";
    if (!config_path(report.directory, path))
        cannot("cannot find the watch configuration", strerror(errno));
    else if (load_watch_config(path, watch) != 0)
        cannot("cannot read the watch configuration", path);
    else
        report.watch = &watch;
    if (report.watch) {
        leave_out_own_name(watch, options.name, false);
        report.exits_known = log >= 0 && exit_log_read(fd, log, watch, report.exits) == 0;
    }
    if (fd >= 0)
        close(fd);

    if (report.pid > 0) {
        if (report.watch && find_programs(watch, uptime, report) != 0)
            return STATUS_UNKNOWN;
        report.mode = daemon_mode(report);
    }
    if (!options.json) {
        report_text(report);
    } else if (report_json(report) != 0) {
        cannot("cannot make the JSON text", strerror(ENOMEM));
        return STATUS_UNKNOWN;
    }
    return exit_status(report);
}

} // namespace

int main(int argc, char** argv)
{
    Options options = {};
    if (parse_options(argc, argv, options) != 0) {
        fputs("usage: supervisor-status [--json] [NAME]\n", stderr);
        return STATUS_UNKNOWN;
    }
    // The first word of every line: the name as the daemon forms it from its argument 0.
    char* name = program_name(options.name);
    if (!name) {
        cannot("cannot start", strerror(ENOMEM));
        return STATUS_UNKNOWN;
    }
    const int result = status(options, name);
    free(name);
    return result;
}
