// The output of supervisor-status: a line for the daemon, then one for each watched name
// in the order of the watch configuration; or the same as one JSON object, without the
// fields that are not known.
#include "report.h"

#include "json_file.h"

#include <cstdio>

namespace {

const char* mode_name(int mode)
{
    return mode == 1 ? "plugin" : "base";
}

void print_run(int pid, long long seconds)
{
    printf("run (pid %d) %lld s", pid, seconds);
}

void print_exits(const ExitTally& tally)
{
    printf("; %d exit%s logged", tally.exits, tally.exits == 1 ? "" : "s");
    // Nothing follows the count when there are no exits or when neither the last ending nor its
    // time is known: 3 exits with last_known false and an empty at print only "; 3 exits logged".
    if (tally.exits == 0 || (!tally.last_known && tally.at[0] == '\0'))
        return;
    fputs(", the last", stdout);
    if (tally.last_known) {
        char ending[ENDING_SIZE];
        exit_ending(ending, tally.status_code, tally.exited_normally);
        printf(": %s", ending);
    }
    if (tally.at[0] != '\0')
        printf(" at %s", tally.at);
}

// Members are added only to an object that exists, and each addition is checked: a tree
// that misses a member is never printed.
bool add_string(cJSON* object, const char* key, const char* value)
{
    return object && cJSON_AddStringToObject(object, key, value);
}

bool add_number(cJSON* object, const char* key, long long value)
{
    return object && cJSON_AddNumberToObject(object, key, static_cast<double>(value));
}

bool add_run(cJSON* object, int pid, long long seconds)
{
    // A down entry carries only its state; a running one also carries pid and seconds, as
    // print_run does in text.
    return add_string(object, "state", pid > 0 ? "run" : "down") &&
           (pid <= 0 || (add_number(object, "pid", pid) && add_number(object, "seconds", seconds)));
}

bool add_exits(cJSON* object, const ExitTally& tally)
{
    if (!add_number(object, "exits", tally.exits))
        return false;
    if (tally.exits == 0)
        return true;
    char ending[ENDING_SIZE];
    exit_ending(ending, tally.status_code, tally.exited_normally);
    // "last" is added only when the ending is known and "at" only when the time is not empty, so
    // the JSON leaves out what the text also leaves out.
    return (!tally.last_known || add_string(object, "last", ending)) &&
           (tally.at[0] == '\0' || add_string(object, "at", tally.at));
}

bool add_programs(cJSON* root, const StatusReport& report)
{
    cJSON* programs = cJSON_AddArrayToObject(root, "programs");
    // A failed array creation skips the loop, and the final return turns it into a failure.
    for (int i = 0; programs && i < report.watch->count; i++) {
        cJSON* program = cJSON_CreateObject();
        // An object that could not join the array is freed here; once added, cJSON's array owns
        // it, so the later failures return without freeing it.
        if (!program || !cJSON_AddItemToArray(programs, program)) {
            cJSON_Delete(program);
            return false;
        }
        if (!add_string(program, "name", report.watch->procs[i].name) ||
            !add_run(program, report.runs[i].pid, report.runs[i].seconds) ||
            (report.exits_known && !add_exits(program, report.exits[i])))
            return false;
    }
    return programs != nullptr;
}

} // namespace

void report_text(const StatusReport& report)
{
    // The daemon's line reads, for example, "supervisor: run (pid 812) 30 s; base mode", or
    // "supervisor: down".
    printf("%s: ", report.name);
    if (report.pid > 0) {
        print_run(report.pid, report.seconds);
        if (report.mode >= 0)
            printf("; %s mode", mode_name(report.mode));
        putchar('\n');
    } else {
        puts("down");
    }
    // Program lines appear only when the watch configuration was read, one for each name in its
    // order, with runs and exits at the same index.
    for (int i = 0; report.watch && i < report.watch->count; i++) {
        const ProgramRun& run = report.runs[i];
        printf("%s: ", report.watch->procs[i].name);
        if (run.pid > 0)
            print_run(run.pid, run.seconds);
        else
            fputs("down", stdout);
        if (report.exits_known)
            print_exits(report.exits[i]);
        else
            fputs("; exits unknown", stdout);
        putchar('\n');
    }
}

int report_json(const StatusReport& report)
{
    JsonTree root(cJSON_CreateObject());
    // When the root cannot be made, daemon stays null and add_run fails, so nothing is printed.
    cJSON* daemon = root ? cJSON_AddObjectToObject(root.get(), "daemon") : nullptr;
    // The mode is added only for a running daemon whose mode is known, and directory and programs
    // only when known.
    bool made = add_run(daemon, report.pid, report.seconds) &&
                (report.pid <= 0 || report.mode < 0 ||
                 add_string(daemon, "mode", mode_name(report.mode))) &&
                (!report.directory || add_string(daemon, "directory", report.directory)) &&
                (!report.watch || add_programs(root.get(), report));
    char* text = made ? cJSON_PrintUnformatted(root.get()) : nullptr;
    if (!text)
        return -1;
    puts(text);
    cJSON_free(text);
    return 0;
}
