// The supervision loop (supervise.cpp). supervise itself, which main calls, is declared in
// supervisor.h.
#pragma once

#include "supervisor.h"

// For tests only.
bool decode_wait_status(int status, int& status_code, int& exited_normally);
int find_and_decode(int pid, int status, const SupervisorState& state, int& status_code,
                    int& exited_normally);
unsigned segv_delay(SupervisorState& state);
