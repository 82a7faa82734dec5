// What supervisor-status found, and its output as text or JSON (report.cpp).
#pragma once

#include "exit_log.h"
#include "supervisor.h"

// A watched program that runs: the daemon's newest child with its argument 0.
struct ProgramRun {
    int pid; // 0 when none runs
    unsigned long long start;
    long long seconds;
    int mode; // 1 when started from the data directory (plugin mode), 0 from the daemon's
};

struct StatusReport {
    const char* name; // the daemon's program name, the first word of the daemon's line
    int pid;          // the daemon's, 0 when none runs
    long long seconds;
    int mode;                     // 1 plugin, 0 base, -1 unknown
    const char* directory;        // the daemon's, from its lock file; nullptr when unknown
    const SupervisorState* watch; // the watched names; nullptr when they are unknown
    ProgramRun runs[MAX_WATCHED];
    bool exits_known;
    ExitTally exits[MAX_WATCHED];
};

void report_text(const StatusReport& report);
// 0, or -1 when the JSON text could not be made.
[[nodiscard]] int report_json(const StatusReport& report);
