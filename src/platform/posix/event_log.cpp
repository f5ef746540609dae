// The stand-in's Application log: a file of the stand-in machine, appended to one event at a time
// in a single write, so that events of processes running at once never interleave; through the
// disk layer, like every other change the stand-in makes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/posix/disk.h"
#include "platform/posix/machine.h"
#include "platform/posix/winapi.h"

using carryover::posix::ToUtf8;

namespace {

// What an event log HANDLE points to: made by RegisterEventSourceW, owned by the caller and freed
// by DeregisterEventSource.
struct EventSource {
    std::string name;
};

std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// One event is one JSON object on one line; Quoted escapes line breaks inside the strings, so the
// last newline is the only one. With a count of 0, strings is not read and the list is empty.
std::string EventLine(const EventSource& source, WORD type, DWORD id, WORD count,
                      LPCWSTR* strings) {
    std::string line = "{\"source\": " + Quoted(source.name) +
                       ", \"type\": " + std::to_string(type) + ", \"id\": " + std::to_string(id) +
                       ", \"strings\": [";
    for (WORD i = 0; i < count; ++i)
        line += (i ? ", " : "") + Quoted(ToUtf8(strings[i] ? strings[i] : L""));
    return line + "]}\n";
}

} // namespace

HANDLE RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName) {
    // A server name would mean another machine's log, so it is refused.
    if (lpUNCServerName || !lpSourceName)
        return nullptr;
    return new EventSource{ToUtf8(lpSourceName)};
}

// The unnamed parameters are ignored and do not reach the log.
BOOL ReportEventW(HANDLE hEventLog, WORD wType, WORD, DWORD dwEventID, void*, WORD wNumStrings,
                  DWORD, LPCWSTR* lpStrings, void*) {
    if (!hEventLog)
        return FALSE;
    std::string line =
        EventLine(*static_cast<EventSource*>(hEventLog), wType, dwEventID, wNumStrings, lpStrings);
    std::string path = carryover::posix::MachineRoot() + "/events.jsonl";
    int fd = carryover::posix::disk::Open(AT_FDCWD, path.c_str(),
                                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return FALSE;
    // A short write is reported as failure and not continued, since a second write could land
    // behind another process's event.
    bool whole = carryover::posix::disk::Write(fd, line.data(), line.size()) ==
                 static_cast<ssize_t>(line.size());
    close(fd);
    return whole ? TRUE : FALSE;
}

BOOL DeregisterEventSource(HANDLE hEventLog) {
    // Deleting null does nothing, so a null handle only yields FALSE.
    delete static_cast<EventSource*>(hEventLog);
    return hEventLog ? TRUE : FALSE;
}
