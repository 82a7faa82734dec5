// The exit log of the watched programs (exit_log.cpp): written by the daemon into its lock
// file, read back by supervisor-status.
#pragma once

#include "supervisor.h"

#include <cstddef>
#include <sys/types.h>

constexpr size_t LOG_LINE_SIZE = 256;
constexpr size_t TIMESTAMP_SIZE = 64;
// "exited normally with code(N)" or "killed by signal(N)".
constexpr size_t ENDING_SIZE = 48;

// What the exit log holds of one watched program.
struct ExitTally {
    int exits;       // its lines
    bool last_known; // how the last one ended can be read: its line was not cut short
    int status_code; // of the last exit
    int exited_normally;
    char at[TIMESTAMP_SIZE]; // its time as the log gives it, "" for none
};

void log_exit(int status_code, int exited_normally, const char* name, int fd);
// How an exit ended, in the words of the log.
void exit_ending(char (&text)[ENDING_SIZE], int status_code, int exited_normally);
// Reads the first line of the lock file open on FD, the directory the daemon runs in, into
// DIR ("" when there is no whole line or it is too long). Returns the offset of the exit
// log behind it, -1 when the file cannot be read.
[[nodiscard]] off_t lock_file_directory(int fd, char (&dir)[NAME_SIZE]);
// Counts the exits of every watched program of STATE in the exit log that begins at FROM,
// into the slot of its name. -1 when the file cannot be read.
[[nodiscard]] int exit_log_read(int fd, off_t from, const SupervisorState& state,
                                ExitTally (&tallies)[MAX_WATCHED]);

// For tests only.
size_t format_exit_line(char* line, size_t size, const char* timestamp, const char* name,
                        int status_code, int exited_normally);
