// Fuzz target: the lock file read back as supervisor-status reads it, its directory line
// and the exits of each watched name. The input's first line holds the names, separated
// by "|" (at most four); the rest is the lock file. What the reader finds is compared with
// a model written independently on whole strings; then an exit of each name, formed as
// the daemon forms it, is appended and must be read back as the newest exit of its name.
#include "exit_log.h"
#include "fuzz_support.h"

#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const char* const WORDS[] = {"killed by signal(", "exited normally with code("};

struct Model {
    int exits = 0;
    bool last_known = false;
    int code = 0;
    int normally = 0;
    std::string at;
};

bool starts_with(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// A code as %d prints an int.
bool canonical_code(const std::string& digits, int& code)
{
    const size_t sign = !digits.empty() && digits[0] == '-' ? 1 : 0;
    if (digits.size() == sign || digits.size() > sign + 10 ||
        digits.find_first_not_of("0123456789", sign) != std::string::npos ||
        (digits[sign] == '0' && digits.size() > sign + 1) || digits == "-0")
        return false;
    const long long value = std::stoll(digits);
    if (value < INT_MIN || value > INT_MAX)
        return false;
    code = static_cast<int>(value);
    return true;
}

// What is left of "NAME ENDING" in a line cut short.
bool cut_fits(const std::string& rest, const std::string& name)
{
    if (rest.size() <= name.size())
        return starts_with(name, rest);
    if (!starts_with(rest, name + " "))
        return false;
    const std::string tail = rest.substr(name.size() + 1);
    for (const std::string words : WORDS) {
        if (tail.size() <= words.size()) {
            if (starts_with(words, tail))
                return true;
        } else if (starts_with(tail, words)) {
            const size_t digits = words.size() + (tail[words.size()] == '-' ? 1 : 0);
            if (tail.find_first_not_of("0123456789", digits) == std::string::npos)
                return true;
        }
    }
    return false;
}

void model_line(const std::string& line, const std::string& name, Model& model)
{
    const size_t colon = line.find(": ");
    if (line.size() > LOG_LINE_SIZE || colon == std::string::npos || colon >= TIMESTAMP_SIZE)
        return;
    const std::string rest = line.substr(colon + 2);
    bool whole = false;
    int code = 0;
    int normally = 0;
    if (starts_with(rest, name + " ") && rest.back() == ')') {
        const std::string ending = rest.substr(name.size() + 1);
        for (int kind = 0; kind < 2 && !whole; kind++) {
            const std::string words = WORDS[kind];
            if (starts_with(ending, words) && ending.size() > words.size() &&
                canonical_code(ending.substr(words.size(), ending.size() - words.size() - 1),
                               code)) {
                whole = true;
                normally = kind;
            }
        }
    }
    if (!whole && !(line.size() == LOG_LINE_SIZE - 2 && cut_fits(rest, name)))
        return;
    model.exits++;
    model.last_known = whole;
    model.code = whole ? code : 0;
    model.normally = whole ? normally : 0;
    model.at = line.substr(0, colon);
}

// Reads FILE as supervisor-status does and checks it against the model; the tallies.
void read_and_check(const std::string& path, const std::string& text, const SupervisorState& state,
                    ExitTally (&tallies)[MAX_WATCHED])
{
    const int fd = open(path.c_str(), O_RDONLY);
    FUZZ_CHECK(fd >= 0);
    static char dir[NAME_SIZE];
    const off_t log = lock_file_directory(fd, dir);
    FUZZ_CHECK(exit_log_read(fd, log, state, tallies) == 0);
    close(fd);

    const size_t newline = text.find('\n');
    const std::string first = newline == std::string::npos ? "" : text.substr(0, newline);
    FUZZ_CHECK(log == static_cast<off_t>(newline == std::string::npos ? text.size() : newline + 1));
    FUZZ_CHECK(memchr(dir, '\0', sizeof dir) != nullptr);
    FUZZ_CHECK(std::string(dir) ==
               (first.size() < NAME_SIZE ? first.substr(0, first.find('\0')) : std::string()));

    std::vector<std::string> lines;
    for (size_t at = log, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    for (int slot = 0; slot < MAX_WATCHED; slot++) {
        Model model;
        for (const std::string& line : lines)
            if (slot < state.count)
                model_line(line, state.procs[slot].name, model);
        const ExitTally& t = tallies[slot];
        FUZZ_CHECK(t.exits == model.exits && t.last_known == model.last_known);
        FUZZ_CHECK(t.status_code == model.code && t.exited_normally == model.normally);
        FUZZ_CHECK(memchr(t.at, '\0', sizeof t.at) != nullptr);
        FUZZ_CHECK(std::string(t.at) == model.at.substr(0, model.at.find('\0')));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = fuzz_root() + "/uci/supervisor.run";
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\n');
    const std::string names = input.substr(0, split);
    std::string text = split == std::string::npos ? "" : input.substr(split + 1);

    static SupervisorState state;
    state.count = 0;
    for (size_t at = 0; state.count < MAX_WATCHED; state.count++) {
        const size_t bar = names.find('|', at);
        const std::string name = names.substr(at, bar == std::string::npos ? bar : bar - at);
        snprintf(state.procs[state.count].name, sizeof state.procs[0].name, "%s", name.c_str());
        if (bar == std::string::npos) {
            state.count++;
            break;
        }
        at = bar + 1;
    }
    ExitTally tallies[MAX_WATCHED];
    fuzz_write_file(path, text.data(), text.size());
    read_and_check(path, text, state, tallies);

    // An exit of each name as the daemon logs it, once every line is whole.
    if (text.empty() || text.back() != '\n') {
        text += '\n';
        fuzz_write_file(path, text.data(), text.size());
        read_and_check(path, text, state, tallies);
    }
    const int code = static_cast<int>(size % 300) - 20;
    for (int slot = 0; slot < state.count; slot++) {
        const char* name = state.procs[slot].name;
        if (strchr(name, '\n'))
            continue;
        const char* stamp = slot % 2 ? "" : "Sun Dec 13 04:20:16 2026";
        const int normally = (size + slot) % 2 ? 1 : 0;
        char line[LOG_LINE_SIZE];
        text.append(line, format_exit_line(line, sizeof line, stamp, name, code, normally));
        // The whole line would have taken this many bytes: more than fit are cut.
        const size_t whole = strlen(stamp) + strlen(name) + strlen(WORDS[normally]) +
                             std::to_string(code).size() + 5;
        const int before = tallies[slot].exits;
        fuzz_write_file(path, text.data(), text.size());
        read_and_check(path, text, state, tallies);
        const ExitTally& t = tallies[slot];
        FUZZ_CHECK(t.exits == before + 1 && strcmp(t.at, stamp) == 0);
        FUZZ_CHECK(!t.last_known || (t.status_code == code && t.exited_normally == normally));
        FUZZ_CHECK(t.last_known == (whole < LOG_LINE_SIZE));
    }
    return 0;
}
