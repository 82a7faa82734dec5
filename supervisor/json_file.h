// JSON files: a whole file parsed into a cJSON tree, the tree's owner, and the lookups of
// a member by name (the first match, letter case ignored).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <cJSON.h>

struct JsonDelete {
    void operator()(cJSON* tree) const { cJSON_Delete(tree); }
};
using JsonTree = std::unique_ptr<cJSON, JsonDelete>;

[[nodiscard]] cJSON* cjson_from_file(const char* path, size_t max_size = SIZE_MAX);
const char* json_string_member(const cJSON* object, const char* key);
int json_int_member(const cJSON* object, const char* key);
