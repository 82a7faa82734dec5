// Atomic replacement of a file (atomic_file.cpp): NAME.new is written, made durable and
// renamed over NAME.
#pragma once

#include "supervisor.h"

#include <cstddef>
#include <sys/types.h>

// The files that the daemon replaces lie in the data directory under short fixed names;
// a longer path is refused rather than cut. Kept small, the buffers keep the daemon's stack,
// and so its resident memory, shallow.
constexpr size_t FILE_PATH_SIZE = 256;

struct NewFile {
    char temp[FILE_PATH_SIZE + sizeof ".new"];
    const char* path;
    int fd;
};

int new_file_open(NewFile& file, const char* path, mode_t create_mode);
void new_file_abort(NewFile& file);
int new_file_commit(NewFile& file);
int write_all(int fd, const char* data, size_t length);
int save_text_file(const char* path, const char* text, size_t length);
void sync_data_dir(const char* dir);
