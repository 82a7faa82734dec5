// Start-up and the instance lock (startup.cpp): what the other units use. The steps of
// start-up that main takes are declared in supervisor.h.
#pragma once

[[nodiscard]] char* program_name(const char* program);
const char* runtime_dir_fault();
