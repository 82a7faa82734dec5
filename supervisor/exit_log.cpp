// The exit log: one line per exit of a watched program, appended to the lock file behind
// its directory line. The file stays within EXIT_LOG_CAP bytes and keeps its newest whole
// lines, also when the file system under it is full. Read back line by line, as the daemon
// wrote it.
#include "exit_log.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace {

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

// The words of an ending before its code, which closes it with ")".
const char* ending_words(int exited_normally)
{
    return exited_normally == 1 ? "exited normally with code(" : "killed by signal(";
}

} // namespace

void exit_ending(char (&text)[ENDING_SIZE], int status_code, int exited_normally)
{
    snprintf(text, sizeof text, "%s%d)", ending_words(exited_normally), status_code);
}

// A line that does not fit is cut but keeps its newline, so that the next line starts
// on a line of its own.
size_t format_exit_line(char* line, size_t size, const char* timestamp, const char* name,
                        int status_code, int exited_normally)
{
    int n = snprintf(line, size, "%s: %s %s%d)\n", timestamp, name, ending_words(exited_normally),
                     status_code);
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

namespace {

// The ending TEXT (LENGTH bytes) as the daemon writes it, code included: the code is taken
// only when writing it again gives the same bytes.
bool read_ending(const char* text, size_t length, int& status_code, int& exited_normally)
{
    for (int normally = 1; normally >= 0; normally--) {
        const char* words = ending_words(normally);
        const size_t w = strlen(words);
        char number[16];
        if (length <= w + 1 || length - w - 1 >= sizeof number || memcmp(text, words, w) != 0)
            continue;
        memcpy(number, text + w, length - w - 1);
        number[length - w - 1] = '\0';
        char* stop = nullptr;
        const long value = strtol(number, &stop, 10);
        if (stop == number || value < INT_MIN || value > INT_MAX)
            continue;
        char again[ENDING_SIZE];
        exit_ending(again, static_cast<int>(value), normally);
        if (strlen(again) == length && memcmp(again, text, length) == 0) {
            status_code = static_cast<int>(value);
            exited_normally = normally;
            return true;
        }
    }
    return false;
}

// What is left of "NAME ENDING" (REST, LENGTH bytes) in a line that the daemon cut short:
// the beginning of NAME, or NAME and the beginning of either ending, with the sign and the
// digits of a code.
bool fits_cut_line(const char* rest, size_t length, const char* name, size_t name_length)
{
    if (length <= name_length)
        return memcmp(rest, name, length) == 0;
    if (memcmp(rest, name, name_length) != 0 || rest[name_length] != ' ')
        return false;
    const char* tail = rest + name_length + 1;
    const size_t tail_length = length - name_length - 1;
    for (int normally = 1; normally >= 0; normally--) {
        const char* words = ending_words(normally);
        const size_t w = strlen(words);
        if (tail_length <= w) {
            if (memcmp(tail, words, tail_length) == 0)
                return true;
            continue;
        }
        if (memcmp(tail, words, w) != 0)
            continue;
        size_t i = tail[w] == '-' ? w + 1 : w;
        while (i < tail_length && tail[i] >= '0' && tail[i] <= '9')
            i++;
        if (i == tail_length)
            return true;
    }
    return false;
}

// Counts LINE (LENGTH bytes, without its newline) into TALLY when it is an exit of NAME:
// "TIME: NAME ENDING", or such a line that the daemon cut short at its line size, whose
// ending is then unknown. TIME is what comes before the first ": ", which no time holds.
void count_exit_line(const char* line, size_t length, const char* name, ExitTally& tally)
{
    size_t stamp = 0;
    while (stamp + 1 < length && !(line[stamp] == ':' && line[stamp + 1] == ' '))
        stamp++;
    if (stamp + 1 >= length || stamp >= sizeof tally.at)
        return;
    const char* rest = line + stamp + 2;
    const size_t rest_length = length - stamp - 2;
    const size_t name_length = strlen(name);
    int status_code = 0;
    int exited_normally = 0;
    const bool whole = rest_length > name_length && memcmp(rest, name, name_length) == 0 &&
                       rest[name_length] == ' ' &&
                       read_ending(rest + name_length + 1, rest_length - name_length - 1,
                                   status_code, exited_normally);
    if (!whole &&
        !(length == LOG_LINE_SIZE - 2 && fits_cut_line(rest, rest_length, name, name_length)))
        return;
    tally.exits++;
    tally.last_known = whole;
    tally.status_code = status_code;
    tally.exited_normally = exited_normally;
    memcpy(tally.at, line, stamp);
    tally.at[stamp] = '\0';
}

} // namespace

off_t lock_file_directory(int fd, char (&dir)[NAME_SIZE])
{
    ssize_t n;
    while ((n = pread(fd, dir, sizeof dir, 0)) < 0 && errno == EINTR) {
    }
    const void* newline = n > 0 ? memchr(dir, '\n', static_cast<size_t>(n)) : nullptr;
    if (newline) {
        const off_t length = static_cast<const char*>(newline) - dir;
        dir[length] = '\0';
        return length + 1;
    }
    dir[0] = '\0';
    struct stat st = {};
    if (n < 0 || fstat(fd, &st) != 0)
        return -1;
    // No directory could be this long: the log begins behind the first newline, as the
    // daemon takes it when it trims the log.
    char buffer[LOG_CHUNK];
    return line_end(fd, 0, st.st_size, buffer);
}

int exit_log_read(int fd, off_t from, const SupervisorState& state,
                  ExitTally (&tallies)[MAX_WATCHED])
{
    for (ExitTally& tally : tallies)
        tally = ExitTally {};
    // A line longer than the daemon writes is no exit line.
    char line[LOG_LINE_SIZE];
    size_t length = 0;
    bool too_long = false;
    char buffer[LOG_CHUNK];
    for (off_t at = from;;) {
        const ssize_t n = pread(fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? -1 : 0;
        at += n;
        for (ssize_t i = 0; i < n; i++) {
            if (buffer[i] != '\n') {
                too_long = too_long || length == sizeof line;
                if (!too_long)
                    line[length++] = buffer[i];
                continue;
            }
            for (int slot = 0; !too_long && slot < state.count && slot < MAX_WATCHED; slot++)
                count_exit_line(line, length, state.procs[slot].name, tallies[slot]);
            length = 0;
            too_long = false;
        }
    }
}
