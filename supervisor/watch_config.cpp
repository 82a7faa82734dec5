// The watch configuration "config": the table of watched programs.
#include "supervisor.h"

#include "json_file.h"
#include "startup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void use_default_process(SupervisorState& state)
{
    state.count = 1;
    snprintf(state.procs[0].name, sizeof state.procs[0].name, "%s", DEFAULT_PROCESS);
}

} // namespace

// killall would end the daemon itself with a program of its own name: such a name is left
// out of the table, and said so when REPORT is set.
void leave_out_own_name(SupervisorState& state, const char* program, bool report)
{
    char* own = program_name(program);
    if (!own)
        return;
    int kept = 0;
    for (int i = 0; i < state.count; i++) {
        const char* slash = strrchr(state.procs[i].name, '/');
        if (strcmp(slash ? slash + 1 : state.procs[i].name, own) == 0) {
            if (report)
                printf("watched name (%s) is the daemon's own, left out\n", state.procs[i].name);
            continue;
        }
        if (kept != i)
            state.procs[kept] = state.procs[i];
        kept++;
    }
    free(own);
    state.count = kept;
    if (kept == 0)
        use_default_process(state);
}

int load_watch_config(const char* path, SupervisorState& state)
{
    JsonTree doc(cjson_from_file(path));
    if (!doc)
        return -1;

    const cJSON* watch = cJSON_GetObjectItem(doc.get(), "__watch");
    const cJSON* list = watch ? cJSON_GetObjectItem(watch, "processes") : nullptr;
    int n = list ? cJSON_GetArraySize(list) : 0;
    if (n == 0) {
        use_default_process(state);
        return 0;
    }
    if (n > MAX_WATCHED)
        return -1; // the table has four slots; more programs is a bad configuration

    state.count = n;
    for (int i = 0; i < n; i++) {
        const cJSON* element = cJSON_GetArrayItem(list, i);
        const char* base = element ? json_string_member(element, "base") : nullptr;
        if (!base)
            return -1;
        snprintf(state.procs[i].name, sizeof state.procs[i].name, "%s", base);
        state.procs[i].pid = 0;
    }
    return 0;
}
