// Starting one watched program as a child of the daemon (launcher.cpp).
#pragma once

#include "supervisor.h"

void start_process(SupervisorState& state, int slot, int restart_code);
void default_signals();
// A program of the data directory, as plugin mode starts it: its path and argument 0.
void plugin_path(char (&path)[PLUGIN_PATH_SIZE], const char* name);

// For tests only.
struct ChildArgv {
    char code[12];
    char* argv[16];
};
int build_child_argv(ChildArgv& args, const char* path, int restart_code, int debug,
                     int plugin_mode);
