// What the kernel's /proc tells of processes (proc_view.cpp): who holds the lock on a file,
// a process's parent, start and argument 0, and the time since boot. Any user may read it.
#pragma once

#include <cstddef>
#include <sys/stat.h>

struct ProcStat {
    char state; // 'Z' for a zombie
    int ppid;
    unsigned long long start; // in clock ticks after boot
};

// 1 when a process holds a flock on FILE (its device and inode), with its pid, which is 0
// when the process lies outside this PID namespace; 0 when none holds one; -1 (errno set)
// when /proc/locks cannot be read.
[[nodiscard]] int lock_holder(const struct stat& file, int& pid);
[[nodiscard]] bool proc_stat(int pid, ProcStat& stat);
// Argument 0 of process PID, at most SIZE - 1 bytes of it; false for none (a zombie, a
// kernel thread, a process gone).
[[nodiscard]] bool proc_argv0(int pid, char* text, size_t size);
// The clock ticks since boot, -1 when /proc/uptime cannot be read.
[[nodiscard]] long long proc_uptime();
// The whole seconds that a process started at START has run by UPTIME.
long long proc_seconds(unsigned long long start, long long uptime);
