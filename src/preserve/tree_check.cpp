/*
 * Compares two folder trees by walking the source and looking up the same relative place in the
 * other tree. The checks differ in what counts: names alone, or also kind, size, last write time
 * or copied attributes. Each check hands the walk a callback that returns true at the first entry
 * that fails, which ends the walk; where the caller needs more than the walk's own path, the
 * callback leaves it in a local variable. A folder that cannot be listed also ends the walk, so it
 * is reported as a failure, never taken as a match.
 */
#include "preserve/tree_check.h"

#include "preserve/folder_attributes.h"
#include "preserve/tree_walk.h"

namespace carryover {

namespace {

bool SameEntry(const TreeEntry& source, const EntryInfo& copy) {
    // A link at this place would lead to contents outside the copy, so it does not stand for the
    // source's entry even where the other attributes agree.
    if (copy.attributes == INVALID_FILE_ATTRIBUTES || copy.link)
        return false;
    if (IsFolder(source.attributes) != IsFolder(copy.attributes))
        return false;
    // A file's read-only mark is set back after its flush: a run cut short in between leaves a
    // copy that differs, and is found here.
    return SameCopiedAttributes(source.attributes, copy.attributes) &&
           (IsFolder(source.attributes) || source.size == copy.size);
}

// How a file of `other` differs from the same name in `source`; nothing when it is unchanged.
std::optional<std::wstring> Difference(const TreeEntry& source, const EntryInfo& other) {
    // Tested before the kinds, so that an absent entry is told as missing and not as the wrong
    // kind.
    if (other.attributes == INVALID_FILE_ATTRIBUTES)
        return L"missing";
    if (IsFolder(source.attributes) != IsFolder(other.attributes))
        return IsFolder(source.attributes) ? L"a file in place of a folder"
                                           : L"a folder in place of a file";
    // A folder's own last write time moves whenever an entry in it is made or removed, so folders
    // are compared by kind alone.
    if (IsFolder(source.attributes))
        return std::nullopt;
    if (source.size != other.size)
        return L"size " + std::to_wstring(other.size) + L" bytes, the backup's " +
               std::to_wstring(source.size);
    // The times are compared to the tick, with no tolerance either way.
    if (source.lastWrite != other.lastWrite)
        return std::wstring(other.lastWrite > source.lastWrite ? L"written later"
                                                               : L"written earlier") +
               L" than the backup's copy";
    return std::nullopt;
}

} // namespace

namespace {

std::optional<ChangedEntry> FirstDifference(const std::wstring& source, const std::wstring& other,
                                            bool missingCounts) {
    std::optional<ChangedEntry> changed;
    std::optional<std::wstring> offending =
        FirstOffendingEntry(source, [&](const TreeEntry& entry) {
            if (entry.link) // carried beside the backup, never in it
                return false;
            EntryInfo copy = Describe(other + entry.relative);
            // The walk still goes on below a folder that is passed over here; the entries below it
            // are missing too and are passed over in the same way.
            if (!missingCounts && copy.attributes == INVALID_FILE_ATTRIBUTES)
                return false;
            std::optional<std::wstring> how = Difference(entry, copy);
            if (how)
                changed = ChangedEntry{other + entry.relative, *how};
            return how.has_value();
        });
    if (!changed && offending) // a folder of the backup that cannot be listed vouches for nothing
        changed = ChangedEntry{*offending, L"cannot be listed"};
    return changed;
}

} // namespace

std::optional<ChangedEntry> FirstChangedEntry(const std::wstring& source,
                                              const std::wstring& other) {
    return FirstDifference(source, other, true);
}

std::optional<ChangedEntry> FirstChangedRemaining(const std::wstring& source,
                                                  const std::wstring& other) {
    return FirstDifference(source, other, false);
}

std::optional<std::wstring> FirstMissingPath(const std::wstring& source, const std::wstring& copy,
                                             const CopyVisits& visits,
                                             const std::set<std::wstring>& leftOut) {
    // The walk starts with the entries below the two folders, so the folders themselves are
    // compared here first.
    const DWORD wanted = Describe(source).attributes;
    EntryInfo root = MatchFolderAttributes(wanted, copy, Describe(copy));
    if (!IsFolder(root.attributes) || !SameCopiedAttributes(wanted, root.attributes))
        return source;
    // Calling an empty std::function throws, and the default visits are empty, so an absent
    // visitor counts as one that never stops the walk.
    auto copied = [&visits](const TreeEntry& entry) {
        return visits.copied && visits.copied(entry);
    };
    return FirstOffendingPair(
        source, copy,
        [&](const TreeEntry& entry, const EntryInfo& namesake) {
            if (entry.link || leftOut.contains(entry.relative)) // never in the copy
                return false;
            const std::wstring path = copy + entry.relative;
            const EntryInfo found = MatchFolderAttributes(entry.attributes, path, namesake);
            // The order matters: an entry that differs is never shown to the visitor, and one the
            // visitor refuses is never counted as whole. Either way the walk returns the path
            // under the source, so a visitor that must tell its own refusal apart keeps a note of
            // it.
            if (!SameEntry(entry, found) || copied({path, entry.relative, found.attributes,
                                                    found.size, found.lastWrite, found.link}))
                return true;
            if (visits.whole)
                visits.whole(entry);
            return false;
        },
        copied);
}

std::optional<std::wstring> FirstMissingName(const std::wstring& source,
                                             const std::wstring& other) {
    std::optional<std::wstring> missing;
    std::optional<std::wstring> offending =
        FirstOffendingEntry(source, [&](const TreeEntry& entry) {
            if (entry.link ||
                Describe(other + entry.relative).attributes != INVALID_FILE_ATTRIBUTES)
                return false;
            // The walk returns the path under the source, while the caller is told the one under
            // the other tree, so it is kept here.
            missing = other + entry.relative;
            return true;
        });
    // A folder of `source` that cannot be listed may hold names `other` lacks.
    return missing ? missing : offending;
}

} // namespace carryover
