// Links (Windows: name-surrogate reparse points) read and made as links, never followed: what a
// link leads to is not the tool's to copy, only the link itself.
#pragma once

#include <optional>
#include <string>

namespace carryover {

enum class LinkKind {
    File,     // a symbolic link to a file
    Folder,   // a symbolic link to a folder
    Junction, // a mount point: a folder's contents elsewhere (Linux: none)
};

struct Link {
    LinkKind kind;
    // As the link holds it: relative to the link's folder, or absolute.
    std::wstring target;

    bool operator==(const Link&) const = default;
};

// The link at `path`; nothing, with the reason for GetLastError, when no link stands there or
// it is of a kind the tool cannot make again.
std::optional<Link> ReadLink(const std::wstring& path);

// Makes `link` at `path`, where nothing may stand; false with the reason for GetLastError.
// Windows lets only a holder of the right to make symbolic links (an elevated administrator,
// LocalSystem) or a machine in developer mode make one.
bool MakeLink(const std::wstring& path, const Link& link);

} // namespace carryover
