// For tests: a standard user acting between two calls of the run, through the stand-in's own
// calls so that the run's holds bind them as Windows' would.
//
//   CARRYOVER_CALLS=<file>         writes the number of calls the run made into the stand-in
//                                  (each call that changes the disk, each folder held, listed,
//                                  tested or whose access is read) when the process ends
//   CARRYOVER_MOVE_AT=<k>          at the k-th such call, the move below is made
//   CARRYOVER_MOVE=<verb>|<path>|<argument>   the move, host paths (see Move)
//   CARRYOVER_MOVER_UID=<uid>      the account that makes it
//
// The verb "hold" holds a file for <argument> seconds: the stand-in keeps no sharing of files, so
// an open of it by the run waits that long, as one waits on an opportunistic lock whose holder
// does not acknowledge its break.
//
// The move runs on a thread of the run whose file-system identity (setfsuid, a per-thread
// identity on Linux) is the mover's for the length of the move; the run then goes on.
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/posix/access_model.h"
#include "platform/posix/held.h"
#include "platform/posix/machine.h"
#include "platform/posix/mover.h"
#include "platform/posix/winapi.h"

namespace carryover::posix {

namespace {

struct Plan {
    unsigned long at = 0;
    std::string verb, path, argument;
    uid_t uid = 0;
    const char* countFile = nullptr;
};

Plan ReadPlan() {
    Plan plan;
    plan.countFile = std::getenv("CARRYOVER_CALLS");
    const char* at = std::getenv("CARRYOVER_MOVE_AT");
    const char* move = std::getenv("CARRYOVER_MOVE");
    const char* uid = std::getenv("CARRYOVER_MOVER_UID");
    if (!at || !move || !uid)
        return plan;
    const std::string_view text = move;
    const std::size_t first = text.find('|'), second = text.find('|', first + 1);
    plan.verb = text.substr(0, first);
    plan.path = text.substr(first + 1, second == text.npos ? text.npos : second - first - 1);
    if (second != text.npos)
        plan.argument = text.substr(second + 1);
    plan.at = std::strtoul(at, nullptr, 10);
    plan.uid = static_cast<uid_t>(std::strtoul(uid, nullptr, 10));
    return plan;
}

const Plan& GetPlan() {
    static const Plan plan = ReadPlan();
    return plan;
}

// The access of the data folder is read on a thread of its own beside the copy: both count.
std::atomic<unsigned long> calls{0};
thread_local bool moving = false;

struct CountReport {
    ~CountReport() {
        if (GetPlan().countFile)
            std::ofstream(GetPlan().countFile) << calls.load() << "\n";
    }
} report;

using Clock = std::chrono::steady_clock;

struct Holds {
    std::mutex mutex;
    std::map<std::pair<dev_t, ino_t>, Clock::time_point> until;
};

Holds& FileHolds() {
    static Holds holds;
    return holds;
}

void Hold(const std::string& path, const std::string& seconds) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    const std::lock_guard lock(FileHolds().mutex);
    FileHolds().until[{st.st_dev, st.st_ino}] =
        Clock::now() + std::chrono::seconds(std::strtoul(seconds.c_str(), nullptr, 10));
}

std::wstring Wide(const std::string& host) {
    return FromUtf8(host);
}

// A hard link to a file the user may not write: Windows lets a user make one (it needs no access
// to the file), Linux refuses it to any but its owner (fs.protected_hardlinks), so this one link
// is made with the run's own identity.
void HardLink(const std::string& victim, const std::string& path) {
    const uid_t was = static_cast<uid_t>(setfsuid(0));
    link(victim.c_str(), path.c_str());
    setfsuid(was);
}

// Whether the folder's list lets the user add or remove its entries: an entry that allows their
// account, the Users, Everyone or the Authenticated Users full control, modify or writing. A
// list of no entries at all is one the stand-in never set: the folder's mode decides.
enum class Grant { kYes, kNo, kByMode };

Grant ListLetsUserWrite(const std::string& folder, uid_t uid) {
    const std::wstring list = EffectiveList(folder);
    if (list.find(L'(') == std::wstring::npos)
        return Grant::kByMode;
    const std::wstring own = L";;;S-1-5-21-0-0-0-" + std::to_wstring(uid) + L")";
    for (std::size_t at = list.find(L"(A;"); at != std::wstring::npos;
         at = list.find(L"(A;", at + 1)) {
        const std::wstring entry = list.substr(at, list.find(L')', at) + 1 - at);
        const std::size_t rights = entry.find(L';', 3) + 1;
        const std::wstring mask = entry.substr(rights, entry.find(L';', rights) - rights);
        const bool writes =
            mask == L"FA" || mask == L"GA" || mask == L"GW" ||
            (mask.starts_with(L"0x") && (std::wcstoul(mask.c_str(), nullptr, 16) & 0x2));
        const bool user = entry.ends_with(L";;;BU)") || entry.ends_with(L";;;WD)") ||
                          entry.ends_with(L";;;AU)") || entry.ends_with(own);
        if (writes && user)
            return Grant::kYes;
    }
    return Grant::kNo;
}

// A list that grants the user writing is what Windows checks, where the stand-in's modes would
// refuse: the move is then made with the run's own file-system identity (the holds still bind
// it); elsewhere with the user's, and the modes decide. Windows lets every account pass through
// folders it may not list, so only the folder the move changes is asked, with the run's identity.
bool MayChange(const std::string& folder, uid_t uid) {
    const Grant grant = ListLetsUserWrite(folder, uid);
    if (grant == Grant::kByMode) {
        setfsgid(uid);
        setfsuid(uid);
    }
    return grant != Grant::kNo;
}

std::string Parent(const std::string& path) {
    return path.substr(0, path.find_last_of('/'));
}

// Each verb is a move a standard user can make on Windows in a folder they may write.
void Move(const Plan& plan) {
    if (plan.verb == "close") { // only the owner may change a folder's list
        struct stat st {};
        if (lstat(plan.path.c_str(), &st) != 0 || st.st_uid != plan.uid)
            return;
    }
    // A hold changes nothing: reading the file is all it takes, which the data folder's list
    // passes down to the users.
    if (plan.verb != "hold" &&
        !MayChange(plan.verb == "to-link" ? plan.path : Parent(plan.path), plan.uid))
        return;
    const std::string& path = plan.path;
    const std::string& argument = plan.argument;
    if (plan.verb == "swap-link") { // a folder swapped for a link
        if (MoveFileW(Wide(path).c_str(), Wide(path + ".away").c_str()))
            symlink(argument.c_str(), path.c_str());
    } else if (plan.verb == "swap-hardlink") { // a file swapped for a hard link to a victim
        if (unlink(path.c_str()) == 0)
            HardLink(argument, path);
    } else if (plan.verb == "link") { // a link planted
        symlink(argument.c_str(), path.c_str());
    } else if (plan.verb == "hardlink") { // a hard link planted
        HardLink(argument, path);
    } else if (plan.verb == "close") { // a folder of the user's closed to everyone else
        chmod(path.c_str(), 0);
    } else if (plan.verb == "to-link") { // an empty folder turned into a link where it stands
        SetReparsePointOnFolder(path, argument);
    } else if (plan.verb == "folder") {
        CreateDirectoryW(Wide(path).c_str(), nullptr);
    } else if (plan.verb == "file") {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 && write(fd, "planted\n", 8) >= 0)
            close(fd);
    } else if (plan.verb == "rename") {
        MoveFileW(Wide(path).c_str(), Wide(argument).c_str());
    } else if (plan.verb == "hold") { // held without sharing past the stall limit
        Hold(path, argument);
    } else if (plan.verb == "remove") {
        if (!RemoveDirectoryW(Wide(path).c_str()))
            unlink(path.c_str());
    }
}

} // namespace

void WaitWhileHeldByAnother(int fd) {
    struct stat st {};
    if (GetPlan().at == 0 || fstat(fd, &st) != 0)
        return;
    for (;;) {
        Clock::time_point until;
        {
            const std::lock_guard lock(FileHolds().mutex);
            const auto held = FileHolds().until.find({st.st_dev, st.st_ino});
            if (held == FileHolds().until.end() || held->second <= Clock::now())
                return;
            until = held->second;
        }
        std::this_thread::sleep_until(
            std::min(until, Clock::now() + std::chrono::milliseconds(100)));
    }
}

void AtPlatformCall() {
    const Plan& plan = GetPlan();
    if (moving || (!plan.countFile && plan.at == 0))
        return;
    if (++calls != plan.at)
        return;
    std::thread([&plan] {
        moving = true;
        Move(plan);
    }).join();
}

} // namespace carryover::posix
