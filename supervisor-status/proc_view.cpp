// What the kernel's /proc tells of processes.
#include "proc_view.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// The words of /proc/locks that a lock's line has: "1: FLOCK  ADVISORY  WRITE 812
// fe:00:4711 0 EOF", and the pid's word; a waiter's line has "->" before the type.
constexpr int LOCK_WORDS = 6;
constexpr int LOCK_PID_WORD = 4;
// Fields of /proc/PID/stat after the command's closing parenthesis: the state, the parent,
// and the start as the 20th.
constexpr int STAT_START_FIELD = 19;

// Reads the small file PATH into TEXT, at most SIZE - 1 bytes, and ends it with a NUL: the
// bytes read, -1 when it cannot be read.
ssize_t read_small(const char* path, char* text, size_t size)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t got = 0;
    ssize_t n = 0;
    while (got < size - 1) {
        n = read(fd, text + got, size - 1 - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    text[got] = '\0';
    return n < 0 ? -1 : static_cast<ssize_t>(got);
}

// Splits TEXT at blanks into at most MAX words; the number of words.
int split_words(char* text, char** words, int max)
{
    int n = 0;
    char* save = nullptr;
    for (char* word = strtok_r(text, " \t\n", &save); word && n < max;
         word = strtok_r(nullptr, " \t\n", &save))
        words[n++] = word;
    return n;
}

// NUMBER in BASE up to the character STOP, and where it stopped in END; false for no digits.
bool read_number(const char* text, int base, char stop, unsigned long long& number, char*& end)
{
    errno = 0;
    number = strtoull(text, &end, base);
    return end != text && *end == stop && errno == 0 && text[0] != '-';
}

// "MAJOR:MINOR:INODE", the numbers of the device in hexadecimal, as /proc/locks names a file.
bool same_file(const char* word, const struct stat& file)
{
    unsigned long long major_id = 0;
    unsigned long long minor_id = 0;
    unsigned long long inode = 0;
    char* end = nullptr;
    return read_number(word, 16, ':', major_id, end) &&
           read_number(end + 1, 16, ':', minor_id, end) &&
           read_number(end + 1, 10, '\0', inode, end) && major_id == major(file.st_dev) &&
           minor_id == minor(file.st_dev) && inode == static_cast<unsigned long long>(file.st_ino);
}

} // namespace

int lock_holder(const struct stat& file, int& pid)
{
    FILE* locks = fopen("/proc/locks", "r");
    if (!locks)
        return -1;
    int held = 0;
    char line[256];
    while (!held && fgets(line, sizeof line, locks)) {
        char* words[LOCK_WORDS];
        unsigned long long holder = 0;
        char* end = nullptr;
        if (split_words(line, words, LOCK_WORDS) == LOCK_WORDS && strcmp(words[1], "FLOCK") == 0 &&
            same_file(words[5], file) && read_number(words[LOCK_PID_WORD], 10, '\0', holder, end)) {
            pid = static_cast<int>(holder);
            held = 1;
        }
    }
    const int error = ferror(locks) ? errno : 0;
    fclose(locks);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return held;
}

bool proc_stat(int pid, ProcStat& stat)
{
    char path[32];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    char text[1024];
    if (read_small(path, text, sizeof text) <= 0)
        return false;
    // The command may hold blanks and parentheses: the fields follow its last ")".
    char* close = strrchr(text, ')');
    char* fields[STAT_START_FIELD + 1];
    if (!close || split_words(close + 1, fields, STAT_START_FIELD + 1) != STAT_START_FIELD + 1)
        return false;
    unsigned long long ppid = 0;
    char* end = nullptr;
    if (!read_number(fields[1], 10, '\0', ppid, end) ||
        !read_number(fields[STAT_START_FIELD], 10, '\0', stat.start, end))
        return false;
    stat.state = fields[0][0];
    stat.ppid = static_cast<int>(ppid);
    return true;
}

bool proc_argv0(int pid, char* text, size_t size)
{
    char path[32];
    snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
    return read_small(path, text, size) > 0 && text[0] != '\0';
}

long long proc_uptime()
{
    char text[64];
    if (read_small("/proc/uptime", text, sizeof text) <= 0)
        return -1;
    // "SECONDS.HH IDLE": seconds and hundredths.
    unsigned long long seconds = 0;
    unsigned long long hundredths = 0;
    char* end = nullptr;
    if (!read_number(text, 10, '.', seconds, end) ||
        !read_number(end + 1, 10, ' ', hundredths, end))
        return -1;
    const long long hz = sysconf(_SC_CLK_TCK);
    return static_cast<long long>(seconds) * hz + static_cast<long long>(hundredths) * hz / 100;
}

long long proc_seconds(unsigned long long start, long long uptime)
{
    const long long hz = sysconf(_SC_CLK_TCK);
    const long long ticks = uptime - static_cast<long long>(start);
    return ticks > 0 && hz > 0 ? ticks / hz : 0;
}
