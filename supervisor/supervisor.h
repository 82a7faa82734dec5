// The supervisor daemon: its one state record, constants, exit statuses, and what main
// calls. What the units call of each other is in each unit's own header.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr const char RUNTIME_DIR[] = "/tmp/.uci/";
constexpr const char DATA_DIR[] = "/data/";
constexpr const char PLATFORM_ID[] = "solvarine_mt7526";
// Version written into new boot-check records, and the oldest one accepted.
constexpr const char RECORD_VERSION[] = "4.8.01.1";
constexpr const char DEFAULT_PROCESS[] = "velder-dpi-inner";
constexpr const char BOOT_RECORD_FILE[] = ".bootchk";
constexpr const char UPGRADE_PACKAGE_FILE[] = "ttupgrade.tgz";
constexpr const char LOADER_TOOL[] = "k93_load";
// Put first into a record that names a plugin while a new plugin is unpacked over it: the
// first member named "plugindata" in any letter case is then 0, which gives base mode.
constexpr const char PLUGIN_GUARD[] = "PLUGINDATA";

constexpr int MAX_WATCHED = 4;       // hard capacity of the process table
constexpr int NAME_SIZE = 4096;      // names and paths
constexpr int LONG_PATH_SIZE = 8192; // paths built from a directory and a name
// Exact sizes of "%s/%s" paths whose parts are known: the boot-check record, and a program
// of the data directory (a name has at most NAME_SIZE - 1 characters). Kept small, the
// buffers keep the daemon's stack shallow, and so its resident stack small.
constexpr int BOOT_RECORD_PATH_SIZE = sizeof DATA_DIR + sizeof BOOT_RECORD_FILE;
constexpr int PLUGIN_PATH_SIZE = sizeof DATA_DIR + NAME_SIZE;
constexpr unsigned RESTART_DELAY = 10;
// A boot-check record longer than this is not read: it counts as damaged (base mode, and
// an install writes a new one), so the daemon's memory does not grow with it.
constexpr size_t BOOT_RECORD_MAX = 65536;

// Exit statuses through which a watched program talks to the daemon.
enum ExitStatus : int {
    EXIT_EXEC_FAILED = 129,
    EXIT_INSTALL_PLUGIN = 130,
    EXIT_INSTALL_INIT = 131,
    EXIT_INSTALL_SIGNATURE = 132,
    EXIT_RESTART_ALL = 160,
};

// The pid comes first: it is written at every start, and so shares the page of the name's
// first bytes, the only ones written of the name.
struct WatchedProcess {
    int pid; // 0 before the first start, then the pid of the latest instance
    char name[NAME_SIZE];
};

// The daemon's one state record; main's is in state.cpp.
struct SupervisorState {
    char lock_path[NAME_SIZE];
    int debug;
    int plugin_installed;
    int lock_fd;
    int count;
    WatchedProcess procs[MAX_WATCHED];
    uint32_t segv_restarts;
    // The record could not be removed after a plugin failed: every cycle runs in base mode
    // until a removal or an install succeeds.
    bool record_stuck;
};

// Start-up and the single-instance lock (startup.cpp).
void open_standard_fds();
void close_inherited_fds(int first);
void format_lock_path(SupervisorState& state, const char* program);
void enter_program_dir(const char* path);
[[nodiscard]] int ensure_runtime_dir();
[[nodiscard]] int claim_instance(const char* program, SupervisorState& state);

// The watch configuration (watch_config.cpp).
[[nodiscard]] int load_watch_config(const char* path, SupervisorState& state);
void leave_out_own_name(SupervisorState& state, const char* program, bool report);

// The supervision loop (supervise.cpp); it returns only when the daemon is to end.
void supervise(SupervisorState& state);
