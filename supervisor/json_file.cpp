// JSON files and the lookups of their members.
#include "json_file.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Read with plain read(2), not through a stdio stream: the stream's buffer would grow the
// heap by a page that, freed or not, stays in the daemon's private memory for good. A file
// of more than MAX_SIZE bytes is not read.
cJSON* cjson_from_file(const char* path, size_t max_size)
{
    struct stat st = {};
    if (stat(path, &st) != 0 || st.st_size <= 0 || static_cast<uint64_t>(st.st_size) >= SIZE_MAX ||
        static_cast<uint64_t>(st.st_size) > max_size)
        return nullptr;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;

    size_t size = static_cast<size_t>(st.st_size);
    char* text = static_cast<char*>(malloc(size + 1));
    size_t got = 0;
    // A short read (the file shrank, or is no regular file) is no document.
    while (text && got < size) {
        ssize_t n = read(fd, text + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    cJSON* doc = nullptr;
    if (text && got == size) {
        text[size] = '\0';
        doc = cJSON_Parse(text);
    }
    close(fd);
    free(text);
    return doc;
}

const char* json_string_member(const cJSON* object, const char* key)
{
    const cJSON* item = cJSON_GetObjectItem(object, key);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

int json_int_member(const cJSON* object, const char* key)
{
    const cJSON* item = cJSON_GetObjectItem(object, key);
    return item ? item->valueint : 0;
}
