// The lock file read back: the directory line, and the exits of each watched name.
#include "exit_log.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

const char* const STAMP = "Tue Dec  8 20:29:37 2026";

// An unnamed file with TEXT, removed when closed.
struct LockFile {
    FILE* file;
    explicit LockFile(const std::string& text) : file(tmpfile())
    {
        fwrite(text.data(), 1, text.size(), file);
        fflush(file);
    }
    ~LockFile() { fclose(file); }
    int fd() const { return fileno(file); }
};

std::string line(const char* stamp, const char* name, int code, int exited_normally)
{
    char text[LOG_LINE_SIZE];
    return std::string(text,
                       format_exit_line(text, sizeof text, stamp, name, code, exited_normally));
}

struct Tally {
    int exits;
    bool last_known;
    int code;
    int normally;
    std::string at;
};

TEST(ExitLogRead, CountsTheLinesOfEachName)
{
    const std::string exited = line(STAMP, "a", 7, 1);
    const std::string killed = line("Wed Dec  9 01:02:03 2026", "a", 15, 0);
    const std::string long_line = std::string(300, 'x') + "\n";
    std::string filler;
    while (filler.size() < 1000)
        filler += line(STAMP, "b", 1, 1);
    const struct Case {
        std::string log;
        Tally a;   // of the name "a"
        Tally a_b; // of the name "a b"
    } cases[] = {
        {"", {0, false, 0, 0, ""}, {0, false, 0, 0, ""}},
        {exited, {1, true, 7, 1, STAMP}, {0, false, 0, 0, ""}},
        {exited + killed, {2, true, 15, 0, "Wed Dec  9 01:02:03 2026"}, {0, false, 0, 0, ""}},
        {line(STAMP, "a b", 1, 1), {0, false, 0, 0, ""}, {1, true, 1, 1, STAMP}},
        // A line without its time (the clock could not be read).
        {line("", "a", 2, 1), {1, true, 2, 1, ""}, {0, false, 0, 0, ""}},
        // Not as the daemon writes an exit of "a": the code spelled otherwise, another name,
        // text after the ending, no newline yet, a time longer than any.
        {STAMP + std::string(": a exited normally with code(07)\n") + STAMP +
             ": a exited normally with code(+7)\n" + STAMP + ": a exited normally with code()\n" +
             STAMP + ": a exited normally with code(7) \n" + STAMP + ": a killed by signal(9)x\n" +
             line(STAMP, "ab", 1, 1) + std::string(70, 'x') + ": a killed by signal(9)\n" + STAMP +
             ": a exited normally with code(7)",
         {0, false, 0, 0, ""},
         {0, false, 0, 0, ""}},
        // A line too long for an exit, then lines across the reads' chunks.
        {long_line + filler + exited, {1, true, 7, 1, STAMP}, {0, false, 0, 0, ""}},
    };
    static SupervisorState state;
    state.count = 2;
    snprintf(state.procs[0].name, sizeof state.procs[0].name, "a");
    snprintf(state.procs[1].name, sizeof state.procs[1].name, "a b");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        LockFile lock("/usr/sbin\n" + c.log);
        ExitTally tallies[MAX_WATCHED];
        memset(tallies, 0x5a, sizeof tallies);
        ASSERT_EQ(exit_log_read(lock.fd(), 10, state, tallies), 0);
        const Tally* expected[] = {&c.a, &c.a_b};
        for (int slot = 0; slot < MAX_WATCHED; slot++) {
            const ExitTally& t = tallies[slot];
            const Tally none = {0, false, 0, 0, ""};
            const Tally& e = slot < 2 ? *expected[slot] : none;
            EXPECT_EQ(t.exits, e.exits) << "slot " << slot;
            EXPECT_EQ(t.last_known, e.last_known) << "slot " << slot;
            if (e.last_known) {
                EXPECT_EQ(t.status_code, e.code);
                EXPECT_EQ(t.exited_normally, e.normally);
            }
            EXPECT_EQ(std::string(t.at), e.at) << "slot " << slot;
        }
    }
}

TEST(ExitLogRead, LineCutShortCountsWithoutItsEnding)
{
    static SupervisorState state;
    state.count = 1;
    std::string name(240, 'n');
    snprintf(state.procs[0].name, sizeof state.procs[0].name, "%s", name.c_str());
    const std::string cut = line(STAMP, name.c_str(), 3, 1);
    ASSERT_EQ(cut.size(), LOG_LINE_SIZE - 1);
    // The same bytes for a name that goes on otherwise are no exit of it.
    LockFile lock("/\n" + cut + cut);
    ExitTally tallies[MAX_WATCHED];
    ASSERT_EQ(exit_log_read(lock.fd(), 2, state, tallies), 0);
    EXPECT_EQ(tallies[0].exits, 2);
    EXPECT_FALSE(tallies[0].last_known);
    EXPECT_STREQ(tallies[0].at, STAMP);
    snprintf(state.procs[0].name, sizeof state.procs[0].name, "%s",
             (name.substr(0, 227) + "m").c_str());
    ASSERT_EQ(exit_log_read(lock.fd(), 2, state, tallies), 0);
    EXPECT_EQ(tallies[0].exits, 0);
}

TEST(LockFileDirectory, FirstLine)
{
    const std::string too_long(NAME_SIZE, 'd');
    const struct Case {
        std::string text;
        std::string dir;
        off_t log;
    } cases[] = {
        {"/usr/sbin\nrest\n", "/usr/sbin", 10},
        {"/usr/sbin\n", "/usr/sbin", 10},
        {"/usr/sb", "", 7},
        {"", "", 0},
        {too_long + "\nrest\n", "", NAME_SIZE + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20));
        LockFile lock(c.text);
        char dir[NAME_SIZE];
        EXPECT_EQ(lock_file_directory(lock.fd(), dir), c.log);
        EXPECT_EQ(std::string(dir), c.dir);
    }
}

} // namespace
