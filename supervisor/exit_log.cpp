// The exit log: one line per exit of a watched program, appended to the lock file behind
// its directory line. The file stays within EXIT_LOG_CAP bytes and keeps its newest whole
// lines, also when the file system under it is full.
#include "exit_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

constexpr size_t LOG_LINE_SIZE = 256;
constexpr size_t TIMESTAMP_SIZE = 64;
// The lock file never grows past EXIT_LOG_CAP bytes; when it would, the oldest exit-log
// lines go until the rest of the log takes at most EXIT_LOG_KEEP bytes.
constexpr off_t EXIT_LOG_CAP = 65536;
constexpr off_t EXIT_LOG_KEEP = 32768;
constexpr size_t LOG_CHUNK = 1024;

// Bytes of the lock file to read at AT, at most a chunk, none from END on.
size_t chunk(off_t at, off_t end)
{
    return end - at < static_cast<off_t>(LOG_CHUNK) ? static_cast<size_t>(end - at) : LOG_CHUNK;
}

// Offset just past the first newline at or after AT, or END when there is none.
off_t line_end(int fd, off_t at, off_t end, char (&buffer)[LOG_CHUNK])
{
    while (at < end) {
        ssize_t n = pread(fd, buffer, chunk(at, end), at);
        if (n <= 0)
            return end;
        const void* newline = memchr(buffer, '\n', static_cast<size_t>(n));
        if (newline)
            return at + (static_cast<const char*>(newline) - buffer) + 1;
        at += n;
    }
    return end;
}

// Ends the lock file at AT, where the next line is then written.
void cut_log(int fd, off_t at)
{
    if (ftruncate(fd, at) != 0) {
        // Cannot fail on the daemon's own regular file, opened for writing.
    }
    lseek(fd, at, SEEK_SET);
}

// Keeps the newest whole lines of the log that END closes, at most KEEP bytes of them:
// they are moved forward behind the directory line, in place through the locked
// descriptor (no block more is needed), and the file is cut behind them. Returns the
// position at which the next line goes.
off_t keep_newest(int fd, off_t end, off_t keep)
{
    char buffer[LOG_CHUNK];
    off_t head = line_end(fd, 0, end, buffer);
    off_t from = end - keep > head ? line_end(fd, end - keep - 1, end, buffer) : head;
    off_t to = head;
    while (from < end) {
        ssize_t n = pread(fd, buffer, chunk(from, end), from);
        if (n <= 0 || pwrite(fd, buffer, static_cast<size_t>(n), to) != n) {
            to = head; // a part moved would leave a cut line: drop the whole log instead
            break;
        }
        from += n;
        to += n;
    }
    cut_log(fd, to);
    return to;
}

// Writes the line at AT, the end of the log. A line cut short is taken back, so that no
// later line runs into it. Returns 0 when the whole line is written.
int append_line(int fd, off_t at, const char* line, size_t length)
{
    ssize_t n = write(fd, line, length);
    if (n >= 0 && static_cast<size_t>(n) == length)
        return 0;
    int error = n < 0 ? errno : ENOSPC;
    cut_log(fd, at);
    errno = error;
    return -1;
}

} // namespace

// A line that does not fit is cut but keeps its newline, so that the next line starts
// on a line of its own.
size_t format_exit_line(char* line, size_t size, const char* timestamp, const char* name,
                        int status_code, int exited_normally)
{
    const char* format = exited_normally == 1 ? "%s: %s exited normally with code(%d)\n"
                                              : "%s: %s killed by signal(%d)\n";
    int n = snprintf(line, size, format, timestamp, name, status_code);
    if (n < 0)
        return 0;
    if (static_cast<size_t>(n) < size)
        return static_cast<size_t>(n);
    line[size - 2] = '\n';
    return size - 1;
}

void log_exit(int status_code, int exited_normally, const char* name, int fd)
{
    if (fd <= 0)
        return;
    // The layout of asctime ("Tue Dec  8 20:29:37 2026"), without its newline and without
    // its overflow for years past 9999; the daemon never sets a locale, so names are English.
    char timestamp[TIMESTAMP_SIZE] = "";
    time_t now = time(nullptr);
    struct tm local = {};
    if (!localtime_r(&now, &local) ||
        strftime(timestamp, sizeof timestamp, "%a %b %e %H:%M:%S %Y", &local) == 0)
        timestamp[0] = '\0';
    char line[LOG_LINE_SIZE];
    size_t len = format_exit_line(line, sizeof line, timestamp, name, status_code, exited_normally);

    off_t end = lseek(fd, 0, SEEK_CUR);
    if (end < 0)
        return;
    if (end + static_cast<off_t>(len) > EXIT_LOG_CAP)
        end = keep_newest(fd, end, EXIT_LOG_KEEP);
    // The exit log is best effort; supervision goes on. On a full file system the older
    // half of the log makes room for the newest line, which is tried once more.
    if (append_line(fd, end, line, len) != 0 && (errno == ENOSPC || errno == EDQUOT)) {
        char buffer[LOG_CHUNK];
        off_t head = line_end(fd, 0, end, buffer);
        end = keep_newest(fd, end, (end - head) / 2);
        append_line(fd, end, line, len);
    }
}
