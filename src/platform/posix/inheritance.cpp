// Lists passed down, after "ACE Inheritance Rules" and "Automatic Propagation of Inheritable
// ACEs": a list set on a folder reaches every entry below it that is not protected, and the
// entries passed down are stored with each entry that stores a list, where a rename keeps them.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <vector>

#include "platform/posix/access_model.h"
#include "platform/posix/disk.h"
#include "platform/posix/machine.h"

namespace carryover::posix {

namespace {

std::atomic<std::uint64_t> writes{0};

// Writes the count out when the process ends, for a benchmark or a test to read.
struct WritesReport {
    ~WritesReport() {
        if (const char* file = std::getenv("CARRYOVER_SECURITY_WRITES"); file && *file)
            std::ofstream(file) << writes.load() << "\n";
    }
} report;

std::vector<std::wstring> EntriesOf(const std::wstring& list) {
    std::vector<std::wstring> entries;
    for (std::size_t at = list.find(L'('); at != std::wstring::npos;) {
        const std::size_t end = list.find(L')', at);
        if (end == std::wstring::npos)
            break;
        entries.push_back(list.substr(at, end + 1 - at));
        at = list.find(L'(', end);
    }
    return entries;
}

// An entry's second field holds its flags, two letters each.
struct Entry {
    std::wstring type, flags, rest;

    explicit Entry(const std::wstring& text) {
        const std::size_t first = text.find(L';');
        const std::size_t second = text.find(L';', first + 1);
        type = text.substr(1, first - 1);
        flags = text.substr(first + 1, second - first - 1);
        rest = text.substr(second + 1, text.size() - second - 2);
    }
    bool Has(const wchar_t* flag) const {
        for (std::size_t i = 0; i + 1 < flags.size(); i += 2)
            if (flags.compare(i, 2, flag) == 0)
                return true;
        return false;
    }
    std::wstring With(const std::wstring& newFlags) const {
        return L"(" + type + L";" + newFlags + L";" + rest + L")";
    }
};

bool Protected(const std::wstring& list) {
    const std::size_t at = list.find(L'(');
    return list.substr(0, at).find(L'P') != std::wstring::npos;
}

// The machine's own folder stands for no entry of Windows: nothing above a drive passes anything
// down.
std::string ParentOf(const std::string& host) {
    const std::size_t slash = host.find_last_of('/');
    if (slash == std::string::npos || slash == 0)
        return {};
    std::string parent = host.substr(0, slash);
    return parent == MachineRoot() ? std::string() : parent;
}

bool IsFolder(const std::string& host) {
    struct stat st {};
    return lstat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The flags of the list, its own entries (not flagged ID) and what `passed` adds.
std::wstring Joined(const std::wstring& own, const std::wstring& passed) {
    std::wstring list = own.substr(0, own.find(L'('));
    for (const std::wstring& entry : EntriesOf(own))
        if (!Entry(entry).Has(L"ID"))
            list += entry;
    return Protected(own) ? list : list + passed;
}

// The stand-in keeps no list on links: SetSecurityInfo's walk does not follow them either.
void PassDownBelow(const std::string& folder, const std::wstring& list) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
    while (dirent* found = dir ? readdir(dir.get()) : nullptr) {
        if (IsDotOrDotDot(found->d_name))
            continue;
        const std::string child = folder + "/" + found->d_name;
        struct stat st {};
        if (lstat(child.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
            continue;
        const std::optional<std::wstring> stored = StoredListText(child);
        if (stored && Protected(*stored))
            continue;
        const std::wstring passed = PassedDown(list, S_ISDIR(st.st_mode));
        const std::wstring now = stored ? Joined(*stored, passed) : L"D:" + passed;
        if (stored && now != *stored)
            disk::SetAttribute(child.c_str(), kListName, ToUtf8(now));
        CountSecurityDescriptorWrite();
        if (S_ISDIR(st.st_mode))
            PassDownBelow(child, now);
    }
}

} // namespace

std::wstring PassedDown(const std::wstring& list, bool toFolder) {
    std::wstring passed;
    for (const std::wstring& text : EntriesOf(list)) {
        const Entry entry(text);
        const bool object = entry.Has(L"OI"), container = entry.Has(L"CI");
        const bool once = entry.Has(L"NP");
        if (!toFolder && object)
            passed += entry.With(L"ID");
        else if (toFolder && container)
            passed += entry.With(once ? L"ID" : (object ? L"OICIID" : L"CIID"));
        else if (toFolder && object && !once)
            passed += entry.With(L"OIIOID");
    }
    return passed;
}

std::optional<std::wstring> StoredListText(const std::string& host) {
    std::vector<char> text(4096);
    for (;;) {
        const ssize_t size = lgetxattr(host.c_str(), kListName, text.data(), text.size());
        if (size >= 0)
            return FromUtf8(std::string_view(text.data(), static_cast<std::size_t>(size)));
        if (errno != ERANGE)
            return std::nullopt;
        text.resize(text.size() * 2);
    }
}

// Walks up to the first entry that stores a list; the machine's top stores none and passes
// nothing down.
std::wstring EffectiveList(const std::string& host) {
    if (std::optional<std::wstring> stored = StoredListText(host))
        return *stored;
    const std::string parent = ParentOf(host);
    return L"D:" + (parent.empty() ? L"" : PassedDown(EffectiveList(parent), IsFolder(host)));
}

bool StoreAndPassDown(const std::string& host, int fd, const std::wstring& own) {
    const std::string parent = ParentOf(host);
    const std::wstring passed =
        parent.empty() ? L"" : PassedDown(EffectiveList(parent), IsFolder(host));
    const std::string list = ToUtf8(Joined(own, passed));
    if ((fd >= 0 ? disk::SetAttributeOf(fd, kListName, list)
                 : disk::SetAttribute(host.c_str(), kListName, list)) != 0)
        return false;
    CountSecurityDescriptorWrite();
    if (IsFolder(host))
        PassDownBelow(host, FromUtf8(list));
    return true;
}

std::uint64_t SecurityDescriptorWrites() {
    return writes.load();
}

void CountSecurityDescriptorWrite() {
    ++writes;
}

} // namespace carryover::posix
