#include "preserve/earlier_backup.h"

#include <set>

#include "platform/access.h"
#include "platform/test_hooks.h"
#include "preserve/held_tree.h"
#include "preserve/path_parts.h"
#include "preserve/record.h"
#include "preserve/tree_copy.h"
#include "preserve/tree_walk.h"
#include "trace/trace.h"

namespace carryover {

namespace {

// The earlier versions never copied links, and a standard user may add entries to a folder an
// administrator made under C:\ProgramData: a link or an entry an untrusted account owns was put
// there since, by someone else, and what it holds is not the customer's data.
bool IsPlanted(const TreeEntry& entry, const std::wstring& holder) {
    return entry.link || !IsTrustedOwner(entry.path, holder);
}

// What the walk of the earlier backup found: the places left out of the copy, relative to it.
struct Walked {
    std::set<std::wstring> leftOut;
    std::optional<std::wstring> first; // the first left out, as the walk met it
};

// Holds each folder before listing it, and lists every entry, so that the copy's check finds
// whatever the copy took that the walk did not see. The folder where the walk stopped (one that
// cannot be held or listed), if any.
std::optional<std::wstring> Walk(const std::wstring& earlier, HeldTree& held, Walked& walked) {
    if (!held.Hold(earlier, L""))
        return earlier;
    const std::wstring holder = ParentOf(earlier);
    // A folder left out is never entered: its owner may have shut the tool out of it.
    auto entered = [&walked](const TreeEntry& entry) {
        return !walked.leftOut.contains(entry.relative);
    };
    return FirstOffendingEntry(
        earlier,
        [&](const TreeEntry& entry) {
            held.List(entry.relative);
            if (IsPlanted(entry, holder)) {
                walked.leftOut.insert(entry.relative);
                walked.first = walked.first.value_or(entry.path);
                return false;
            }
            return IsFolder(entry.attributes) && !held.Hold(entry.path, entry.relative);
        },
        entered);
}

} // namespace

EarlierCopy::EarlierCopy(const FolderRecord& record, const std::wstring& earlier)
    : record_(record), why_(Make(earlier)) {}

EarlierCopy::~EarlierCopy() {
    if (copy_ && !RemoveOwn(record_, copy_))
        TRACE("RestoreDataAtInstallEnd", WRN, L"Cannot remove the copy of the earlier backup: %s",
              copy_.path);
}

// Nothing once the copy is whole; else why there is none.
std::optional<std::wstring> EarlierCopy::Make(const std::wstring& earlier) {
    if (!RemoveEarlierCopy(record_))
        return L"a copy of the older backup a run cut short left cannot be removed";
    copy_ = MakeOwn(record_, kEarlierRole, earlier + L".earlier", true, kRestoreSite,
                    L"copy of the older backup");
    if (!copy_)
        return L"no folder for a copy of the older backup can be made";
    FillList(path_, copy_.path);
    HeldTree held;
    Walked walked;
    if (std::optional<std::wstring> stopped = Walk(earlier, held, walked)) {
        TRACE("RestoreDataAtInstallEnd", ERR, L"Cannot hold folder: %s", *stopped);
        return L"a folder of the older backup cannot be held: " + *stopped;
    }
    if (walked.first)
        TRACE("RestoreDataAtInstallEnd", WRN, L"Left out of the earlier backup: %s", *walked.first);
    AfterWalkForTest(earlier);
    PathList szEarlier;
    FillList(szEarlier, earlier);
    std::wstring amount;
    if (!CopyEntries(kRestoreSite, szEarlier, path_, amount, walked.leftOut, &held))
        return L"the copy of the older backup failed: " + amount;
    return std::nullopt;
}

// Whatever else stands at a recorded path is not the tool's, and needs no value of the record to
// keep it: the next copy's value takes its place.
bool RemoveEarlierCopy(const FolderRecord& record) {
    OwnFolder left = FindOwn(record, kEarlierRole, kRestoreSite);
    return !left || RemoveOwn(record, left);
}

} // namespace carryover
