// The upgrade installer (upgrade.cpp): exit statuses 130, 131 and 132 install the package
// left in the runtime directory.
#pragma once

#include "json_file.h"
#include "supervisor.h"

// What an install did to the boot-check record.
enum InstallResult : int {
    INSTALL_RECORDED,     // the record holds the install
    INSTALL_UNCHANGED,    // nothing installed, or the record could not be written
    INSTALL_RECORD_STUCK, // a plugin was unpacked, and its record neither written nor removed
};

InstallResult install_upgrade(const SupervisorState& state, int status);

// For tests only.
JsonTree record_after_install(cJSON* old_record, const char* member);
JsonTree record_with_guard(const cJSON* record);
int copy_file_raw(const char* source, const char* destination);
