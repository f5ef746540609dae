#include "platform/test_hooks.h"

#include <cstdlib>
#include <fstream>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/machine.h"
#include "platform/posix/winapi.h"

namespace carryover {

namespace {

struct Action {
    std::string verb, relative, argument;
};

// "verb:relative=argument", the relative path below the data folder with either slash.
Action Parse(std::string_view text) {
    Action action;
    const std::size_t colon = text.find(':'), equals = text.find('=');
    action.verb = text.substr(0, colon);
    action.relative = text.substr(colon + 1, equals == text.npos ? text.npos : equals - colon - 1);
    if (equals != text.npos)
        action.argument = text.substr(equals + 1);
    for (char& c : action.relative)
        if (c == '/')
            c = '\\';
    return action;
}

// A file may stand at the link's place: a user may replace a file the walk listed.
void MakeLinkAt(const std::string& host, const std::string& target) {
    unlink(host.c_str());
    symlink(target.c_str(), host.c_str());
}

// The rename goes through the stand-in's own, which refuses a folder this process holds, as
// Windows refuses another user's rename of a folder the tool holds.
void Swap(const std::wstring& path, const std::string& target) {
    if (MoveFileW(path.c_str(), (path + L".away").c_str()))
        MakeLinkAt(posix::HostPath(path), target);
}

void Run(const std::wstring& dataFolder, const Action& action) {
    const std::wstring path = dataFolder + L"\\" + posix::FromUtf8(action.relative);
    const std::string host = posix::HostPath(path);
    if (action.verb == "link")
        MakeLinkAt(host, action.argument);
    else if (action.verb == "swap")
        Swap(path, action.argument);
    else if (action.verb == "file")
        std::ofstream(host, std::ios::binary) << action.argument;
    else if (action.verb == "folder")
        mkdir(host.c_str(), 0777);
    else if (action.verb == "remove")
        unlink(host.c_str());
}

// The actions in the variable `name`, in order.
void RunActions(const char* name, const std::wstring& dataFolder) {
    const char* actions = std::getenv(name);
    if (!actions)
        return;
    std::string_view rest = actions;
    while (!rest.empty()) {
        const std::size_t end = rest.find(';');
        Run(dataFolder, Parse(rest.substr(0, end)));
        rest = end == rest.npos ? std::string_view() : rest.substr(end + 1);
    }
}

} // namespace

// For tests: CARRYOVER_AFTER_WALK=<action>[;<action>...], each "link:<relative>=<host target>"
// (a symbolic link to a folder outside the data folder), "swap:<relative>=<host target>" (the
// folder renamed away and such a link put in its place), "file:<relative>=<text>" (a file the
// running product writes), "folder:<relative>" (a folder it makes) or "remove:<relative>" (a file
// it deletes). Actions run in order.
void AfterWalkForTest(const std::wstring& dataFolder) {
    RunAfterWalkStepForTest(dataFolder);
    RunActions("CARRYOVER_AFTER_WALK", dataFolder);
}

// For tests: CARRYOVER_DURING_PUT_BACK, the same actions, below the restored data folder.
void DuringPutBackForTest(const std::wstring& dataFolder) {
    RunActions("CARRYOVER_DURING_PUT_BACK", dataFolder);
}

// For tests: CARRYOVER_LOCK_WAIT=<milliseconds>, so that a run gives up on another's lock soon.
unsigned LockWaitForTest(unsigned normal) {
    if (const char* wait = std::getenv("CARRYOVER_LOCK_WAIT"); wait && *wait)
        return static_cast<unsigned>(std::strtoul(wait, nullptr, 10));
    return LockWaitSetForTest(normal);
}

} // namespace carryover
