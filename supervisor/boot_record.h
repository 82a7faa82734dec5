// The boot-check record and the version gate that guards it (boot_record.cpp).
#pragma once

#include "supervisor.h"

#include <cstdint>

#include <cJSON.h>

// The mode of a cycle: 1 when a record not older than RECORD_VERSION claims a plugin, else
// 0 (base mode). An older record is removed.
[[nodiscard]] int boot_record_check(const SupervisorState& state);
// The same mode, the record left as it is; OLDER tells whether it is older than
// RECORD_VERSION, which boot_record_check removes.
[[nodiscard]] int boot_record_mode(bool& older);
void boot_record_path(char (&path)[BOOT_RECORD_PATH_SIZE]);
[[nodiscard]] cJSON* boot_record_load();
int boot_record_remove();
void report_record_stays();
bool record_claims_plugin(const cJSON* record);

// For tests only.
uint32_t version_pack(const char* text);
int32_t version_compare(const char* a, const char* b);
