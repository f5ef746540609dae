#include "preserve/durable_tree.h"

#include "platform/durable.h"
#include "preserve/folder_attributes.h"
#include "preserve/path_parts.h"
#include "preserve/tree_walk.h"

namespace carryover {

namespace {

// A file is flushed through a handle open for writing, which a read-only file refuses: it is
// made writable for the flush and read-only again after it. A run cut short in between leaves
// the file writable, which the copy check then finds.
bool FlushFile(const TreeEntry& entry) {
    if (IsFolder(entry.attributes) || !(entry.attributes & FILE_ATTRIBUTE_READONLY))
        return FlushEntry(entry.path);
    if (!SetSettableAttributes(entry.path, entry.attributes & ~FILE_ATTRIBUTE_READONLY))
        return false;
    bool flushed = FlushEntry(entry.path);
    return SetSettableAttributes(entry.path, entry.attributes) && flushed;
}

std::optional<std::wstring> FlushNames(const std::wstring& folder) {
    for (const std::wstring& path : {folder, ParentOf(folder)})
        if (!FlushEntry(path))
            return path;
    return std::nullopt;
}

// Without the rights to flush the whole volume: each file and folder of the tree, then the tree's
// own entry in its parent. Links are left alone: flushing one would reach what it points to.
std::optional<std::wstring> FlushOneByOne(const std::wstring& folder) {
    if (auto failed = FirstOffendingEntry(
            folder, [](const TreeEntry& entry) { return !entry.link && !FlushFile(entry); }))
        return failed;
    return FlushNames(folder);
}

} // namespace

std::optional<std::wstring> FirstUnflushedPath(const std::wstring& folder) {
    if (FlushVolumeOf(folder))
        return std::nullopt;
    return FlushOneByOne(folder);
}

std::optional<std::wstring> FirstUnflushedName(const std::wstring& path) {
    if (FlushVolumeOf(path))
        return std::nullopt;
    return FlushNames(path);
}

std::optional<std::wstring> FirstUnflushedChange(const std::wstring& folder,
                                                 const std::vector<std::wstring>& relatives) {
    if (FlushVolumeOf(folder))
        return std::nullopt;
    for (const std::wstring& relative : relatives) {
        const std::wstring path = folder + relative;
        const EntryInfo entry = Describe(path);
        if (entry.attributes != INVALID_FILE_ATTRIBUTES && !entry.link &&
            !FlushFile({path, relative, entry.attributes, entry.size, entry.lastWrite, false}))
            return path;
    }
    return FlushNames(folder);
}

} // namespace carryover
