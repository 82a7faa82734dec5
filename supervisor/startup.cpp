// Start-up: descriptors, working directory, runtime directory and the instance lock.
#include "supervisor.h"

#include "startup.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// A descriptor 0, 1 or 2 that the parent left closed would be taken by the next file
// the daemon opens: the lock file would then receive the daemon's messages, or be
// passed to every watched program as its standard input or output. /dev/null fills the
// gaps; the first descriptor it gets above 2 is not needed.
void open_standard_fds()
{
    int fd;
    do
        fd = open("/dev/null", O_RDWR);
    while (fd >= 0 && fd <= 2);
    if (fd > 2)
        close(fd);
}

namespace {

// Closes every descriptor from START up that /proc/self/fd lists; -1 when it cannot be read.
int close_listed_fds(int start)
{
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return -1;
    const int own = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        char* end = nullptr;
        long fd = strtol(entry->d_name, &end, 10);
        if (*end == '\0' && fd >= start && fd != own)
            close(static_cast<int>(fd));
    }
    closedir(dir);
    return 0;
}

} // namespace

// Every descriptor from FIRST up, also those above the soft limit of open files, which a
// parent may have opened before it lowered the limit.
void close_inherited_fds(int first)
{
    int start = first > 0 ? first : 3;
#ifdef SYS_close_range
    if (syscall(SYS_close_range, start, ~0U, 0) == 0)
        return;
#endif
    if (close_listed_fds(start) == 0)
        return;
    long limit = sysconf(_SC_OPEN_MAX);
    for (long fd = start; fd < limit; fd++)
        close(static_cast<int>(fd));
}

// The basename of the program's path, "." for none, in memory of its own that the caller
// frees; nullptr when none can be allocated. POSIX basename and dirname may write into
// their argument, so both work on a copy of any length: an argv[0] longer than a path
// buffer is still handled.
char* program_name(const char* program)
{
    char* copy = strdup(program ? program : ".");
    char* name = copy ? strdup(basename(copy)) : nullptr;
    free(copy);
    return name;
}

void format_lock_path(SupervisorState& state, const char* program)
{
    char* name = program_name(program);
    snprintf(state.lock_path, sizeof state.lock_path, "%s%s.run", RUNTIME_DIR, name ? name : ".");
    free(name);
}

void enter_program_dir(const char* path)
{
    if (!path)
        return;
    char* copy = strdup(path);
    if (!copy)
        return;
    if (chdir(dirname(copy)) != 0) {
        // Stay where the daemon was started; "config" and the lock are then taken from there.
    }
    free(copy);
}

// What makes the runtime directory unfit for a daemon that runs as root, or nullptr. Only
// the daemon's own user may create or replace files in it: anybody else could plant the
// lock file or the upgrade package there. Checked at start-up and before every install,
// for a watched program may have removed the directory and another user made it anew.
const char* runtime_dir_fault()
{
    // Without its closing slash: through a trailing slash, lstat follows a symbolic link.
    char name[sizeof RUNTIME_DIR];
    snprintf(name, sizeof name, "%.*s", static_cast<int>(sizeof RUNTIME_DIR - 2), RUNTIME_DIR);
    struct stat st = {};
    if (lstat(name, &st) != 0)
        return strerror(errno);
    if (S_ISLNK(st.st_mode))
        return "is a symbolic link";
    if (!S_ISDIR(st.st_mode))
        return "is not a directory";
    if (st.st_uid != geteuid())
        return "is owned by another user";
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return "is writable by group or others";
    return nullptr;
}

int ensure_runtime_dir()
{
    // A descriptor rather than a directory stream: opendir's buffer would grow the heap by
    // a page that stays in the daemon's private memory.
    int dir = open(RUNTIME_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        close(dir);
    } else if (mkdir(RUNTIME_DIR, 0755) == 0) {
        // Made by the daemon: 0755 whatever the umask it inherited.
        if (chmod(RUNTIME_DIR, 0755) != 0) {
            // Checked below like any directory found.
        }
    } else {
        printf("mkdir (%s) error: %s", RUNTIME_DIR, strerror(errno));
        return -1;
    }
    const char* fault = runtime_dir_fault();
    if (fault) {
        printf("unsafe runtime dir (%s): %s\n", RUNTIME_DIR, fault);
        return -1;
    }
    return 0;
}

namespace {

[[nodiscard]] int open_locked_file(const char* path, const void* data, int length)
{
    if (!path) {
        puts("NULL file name");
        return -1;
    }
    // Never through a symbolic link: the daemon runs as root and truncates this file.
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        printf("failed to open %s\n", path);
        return -1;
    }
    // Private whatever the umask, and before the lock is taken: flock works on a
    // descriptor open for reading, so anybody who can open the file can hold the lock.
    if (fchmod(fd, 0600) != 0) {
        // Only the daemon's user can have made the file in its own directory.
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        printf("already in use for %s\n", path);
        close(fd);
        return -1;
    }
    if (ftruncate(fd, 0) != 0) {
        // A lock file that keeps old bytes still works as a lock.
    }
    if (length > 0 && write(fd, data, static_cast<size_t>(length)) < 0) {
        // The directory line is informative only.
    }
    return fd;
}

} // namespace

// The directory line is read into a page of its own that is given back at once: on the
// stack, a buffer of a path's length would keep a page of the daemon's private memory.
int claim_instance(const char* program, SupervisorState& state)
{
    void* page =
        mmap(nullptr, NAME_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    char* cwd = page != MAP_FAILED ? static_cast<char*>(page) : nullptr;
    if (!cwd || !getcwd(cwd, NAME_SIZE)) {
        puts("failed to get current dir");
        if (cwd)
            munmap(page, NAME_SIZE);
        return -1;
    }
    state.lock_fd = open_locked_file(state.lock_path, cwd, static_cast<int>(strlen(cwd)));
    munmap(page, NAME_SIZE);
    if (state.lock_fd < 0) {
        printf("process(%s) already run\n", program ? program : "");
        return -1;
    }
    if (write(state.lock_fd, "\n", 1) < 0) {
        // Ignored like the directory line itself.
    }
    return 0;
}
