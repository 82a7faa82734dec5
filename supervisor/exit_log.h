// The exit log of the watched programs (exit_log.cpp).
#pragma once

#include <cstddef>

void log_exit(int status_code, int exited_normally, const char* name, int fd);

// For tests only.
size_t format_exit_line(char* line, size_t size, const char* timestamp, const char* name,
                        int status_code, int exited_normally);
