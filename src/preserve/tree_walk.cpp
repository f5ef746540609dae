/*
 * Walks folder trees depth first, one tree alone or a source beside its copy, and returns the path
 * where the walk stopped, or nothing when it reached the end. The single walk alternates between
 * WalkEntry, which judges an entry, and WalkFolder, which lists a folder and hands each entry
 * back. The paired walk takes names out of the copy's listing as the source's entries claim them,
 * so what remains is what only the copy holds. A folder that cannot be listed stops a walk just as
 * an offending entry does. Links are shown to the callbacks but never entered.
 */
#include "preserve/tree_walk.h"

#include <cwchar>
#include <unordered_map>

#include "platform/find_handle.h"

namespace carryover {

namespace {

unsigned long long Size(DWORD high, DWORD low) {
    // The cast comes before the shift, since shifting a 32-bit value by 32 is undefined. High 1
    // and low 5 give 4294967301.
    return (static_cast<unsigned long long>(high) << 32) | low;
}

unsigned long long Ticks(const FILETIME& time) {
    return Size(time.dwHighDateTime, time.dwLowDateTime);
}

// Entering these would list the same folder again without end, or climb out of the tree.
bool IsDotEntry(const wchar_t* name) {
    return std::wcscmp(name, L".") == 0 || std::wcscmp(name, L"..") == 0;
}

// Calls `each` with every entry of `folder` but "." and ".." until it returns false; false when
// the folder cannot be listed (even an empty folder lists "." and "..").
template <class Each> bool ForEachListed(const std::wstring& folder, Each each) {
    WIN32_FIND_DATAW found{};
    FindHandle listing((folder + L"\\*").c_str(), found);
    if (!listing.Found())
        return false;
    // Opening the listing has already filled in the first entry, so the next one is asked for only
    // after the body has run. A callback that stops early still yields true below, because the
    // folder could be listed.
    for (bool more = true; more; more = listing.Next(found))
        if (!IsDotEntry(found.cFileName) && !each(found))
            break;
    return true;
}

EntryInfo Info(const WIN32_FIND_DATAW& found) {
    // The find data's reserved field holds the reparse tag only where the reparse attribute is
    // set, so both go to the link test together.
    return {found.dwFileAttributes, Size(found.nFileSizeHigh, found.nFileSizeLow),
            Ticks(found.ftLastWriteTime), IsLink(found.dwFileAttributes, found.dwReserved0)};
}

TreeEntry Entry(const std::wstring& path, const std::wstring& relative, const EntryInfo& info) {
    return {path, relative, info.attributes, info.size, info.lastWrite, info.link};
}

// A link to a folder carries the folder attribute too; entering it could leave the tree or go
// round in a circle.
bool IsWalked(const EntryInfo& info) {
    return IsFolder(info.attributes) && !info.link;
}

using Visit = std::function<bool(const TreeEntry&)>;

std::optional<std::wstring> WalkFolder(const std::wstring& root, const std::wstring& relative,
                                       const Visit& offends, const Visit* enters);

// The entry at `relative`, then everything below it that `enters` lets the walk into.
std::optional<std::wstring> WalkEntry(const std::wstring& root, const std::wstring& relative,
                                      const EntryInfo& info, const Visit& offends,
                                      const Visit* enters = nullptr) {
    // The relative part is empty or starts with a backslash, so plain joining is enough: root
    // C:\data and relative \a\b give C:\data\a\b.
    const std::wstring path = root + relative;
    const TreeEntry entry = Entry(path, relative, info);
    if (offends(entry))
        return path;
    // The entry is judged first, so a folder that offends is never listed. A null filter lets the
    // walk into every folder that is no link.
    return IsWalked(info) && (!enters || (*enters)(entry))
               ? WalkFolder(root, relative, offends, enters)
               : std::nullopt;
}

std::optional<std::wstring> WalkFolder(const std::wstring& root, const std::wstring& relative,
                                       const Visit& offends, const Visit* enters) {
    std::optional<std::wstring> offending;
    // The callback's false ends the listing at the first offence, while a false from the listing
    // itself means the folder could not be read, and then its own path is the answer.
    if (!ForEachListed(root + relative, [&](const WIN32_FIND_DATAW& found) {
            offending =
                WalkEntry(root, relative + L"\\" + found.cFileName, Info(found), offends, enters);
            return !offending;
        }))
        return root + relative;
    return offending;
}

// A folder's entries by name, as one listing gives them.
using Listing = std::unordered_map<std::wstring, EntryInfo>;

// Names are keyed exactly as listed, case included, so a copy's name has to match the source's to
// the letter to be paired with it.
std::optional<Listing> ListFolder(const std::wstring& folder) {
    Listing listing;
    if (!ForEachListed(folder, [&listing](const WIN32_FIND_DATAW& found) {
            listing.emplace(found.cFileName, Info(found));
            return true;
        }))
        return std::nullopt;
    return listing;
}

// What `copy` holds that `source` lacks, each entry with all it holds.
std::optional<std::wstring> WalkLeft(const std::wstring& copy, const std::wstring& relative,
                                     const Listing& left,
                                     const std::function<bool(const TreeEntry&)>& extra) {
    // The map has no fixed order, so which of several offending extras is returned is not fixed
    // either.
    for (const auto& [name, info] : left)
        if (auto offending = WalkEntry(copy, relative + L"\\" + name, info, extra))
            return offending;
    return std::nullopt;
}

std::optional<std::wstring>
WalkPair(const std::wstring& source, const std::wstring& copy, const std::wstring& relative,
         const std::function<bool(const TreeEntry&, const EntryInfo&)>& offends,
         const std::function<bool(const TreeEntry&)>& extra) {
    // The copy's names are read in full before the source's are gone through. With a and b in the
    // source and a and c in the copy, a is taken out as a pair, b meets an empty description, and
    // c stays for the walk of extras.
    std::optional<Listing> copied = ListFolder(copy + relative);
    if (!copied)
        return copy + relative;
    std::optional<std::wstring> offending;
    if (!ForEachListed(source + relative, [&](const WIN32_FIND_DATAW& found) {
            const std::wstring below = relative + L"\\" + found.cFileName;
            const std::wstring path = source + below;
            const EntryInfo info = Info(found);
            // A link is carried beside the copy: what the copy holds at its name is extra.
            auto namesake = info.link ? Listing::node_type() : copied->extract(found.cFileName);
            const EntryInfo other = namesake ? namesake.mapped() : EntryInfo{};
            // The callback sees a folder before its contents, and both sides must be real folders
            // for the walk to go down into them as a pair.
            if (offends(Entry(path, below, info), other))
                offending = path;
            else if (IsWalked(info) && IsWalked(other))
                offending = WalkPair(source, copy, below, offends, extra);
            return !offending;
        }))
        return source + relative;
    // Extras are visited only once every source entry of this folder has passed, so a walk that
    // stops early has not shown them all.
    return offending ? offending : WalkLeft(copy, relative, *copied, extra);
}

// Only a listing tells a reparse point's tag.
bool IsLinkAt(const std::wstring& path, DWORD attributes) {
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return false;
    WIN32_FIND_DATAW found{};
    FindHandle entry(path.c_str(), found);
    // An entry whose tag cannot be read is taken for a link, so that nothing follows it on a
    // guess.
    return !entry.Found() || IsLink(found.dwFileAttributes, found.dwReserved0);
}

} // namespace

EntryInfo Describe(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    // Every failure gives the same empty description, whether the entry is absent or merely cannot
    // be read.
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
        return {};
    return {data.dwFileAttributes, Size(data.nFileSizeHigh, data.nFileSizeLow),
            Ticks(data.ftLastWriteTime), IsLinkAt(path, data.dwFileAttributes)};
}

std::optional<std::wstring>
FirstOffendingEntry(const std::wstring& root,
                    const std::function<bool(const TreeEntry&)>& offends) {
    // The root itself is never passed to the callback, only what lies below it.
    return WalkFolder(root, L"", offends, nullptr);
}

std::optional<std::wstring>
FirstOffendingEntry(const std::wstring& root, const std::function<bool(const TreeEntry&)>& offends,
                    const std::function<bool(const TreeEntry&)>& enters) {
    return WalkFolder(root, L"", offends, &enters);
}

std::optional<std::wstring>
FirstOffendingPair(const std::wstring& source, const std::wstring& copy,
                   const std::function<bool(const TreeEntry&, const EntryInfo&)>& offends,
                   const std::function<bool(const TreeEntry&)>& extra) {
    return WalkPair(source, copy, L"", offends, extra);
}

bool IsEmptyFolder(const std::wstring& folder) {
    // The first entry of any kind, a link included, ends the walk. A folder that cannot be listed
    // returns its own path and so does not count as empty.
    return !FirstOffendingEntry(folder, [](const TreeEntry&) { return true; });
}

} // namespace carryover
