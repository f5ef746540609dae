// The folders the tool makes for itself (the backup, the restore's staging folder, the folders it
// moves aside): made protected, recorded before anything goes into them, held open while in use,
// and deleted or moved only while they carry their recorded identity. Whatever else stands at
// their paths (a file, a link, a folder another account or program made) is never entered,
// changed, moved or deleted.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/held_folder.h"
#include "preserve/folder_record.h"

namespace carryover {

struct OwnFolder {
    std::wstring role;
    std::wstring path;
    std::unique_ptr<HeldFolder> held; // nothing: no folder of the tool's own is there
    // A folder stands at the recorded path without the recorded identity (a file-level restore or
    // migration of the volume, or someone else's): never entered, changed or deleted, and the
    // value that names it stays.
    bool mismatched = false;

    explicit operator bool() const { return held != nullptr; }
    // What the folder was recorded as; it stays the folder's wherever a rename takes it.
    std::optional<FolderIdentity> Identity() const {
        return held ? held->Identity() : std::nullopt;
    }
};

// The folder recorded under `role`, held, when what stands at its path carries the recorded
// identity. A recorded path where nothing stands any longer is forgotten, WRN naming it; an empty
// folder that a run cut short made but could not yet identify is removed; anything else is left as
// it is: WRN names it, ERR for a link.
OwnFolder FindOwn(const FolderRecord& record, const std::wstring& role, const wchar_t* site);

// A new protected folder at `wanted`, recorded under `role` and held. When something stands at
// `wanted`, and `elsewhere` allows it, the folder goes beside it under a name with a random
// suffix. Nothing, with ERR naming `what`, when it cannot be recorded or made.
OwnFolder MakeOwn(const FolderRecord& record, const std::wstring& role, const std::wstring& wanted,
                  bool elsewhere, const wchar_t* site, const wchar_t* what);

// Deletes the folder with the shell's delete and forgets it; false when something of it is left,
// which stays recorded.
bool RemoveOwn(const FolderRecord& record, OwnFolder& folder);

// Renames a folder whose identity `held` read to `to`, recording it there under `role` first, so
// that a run cut short finds it either way; a refusal is waited out as RenameWhenFree does.
bool MoveRecorded(const FolderRecord& record, const std::wstring& role, HeldFolder& held,
                  const std::wstring& from, const std::wstring& to, const wchar_t* site);

// Renames `from` to `to`, waiting out a refusal for a while: security software and indexers open
// freshly written files, and a folder that holds an open file cannot be renamed meanwhile. ERR
// names what could not be renamed.
bool RenameWhenFree(const wchar_t* site, const std::wstring& from, const std::wstring& to);
// The same through the hold on a folder held to be placed, at `from`.
bool RenameWhenFree(const wchar_t* site, HeldFolder& folder, const std::wstring& from,
                    const std::wstring& to);

} // namespace carryover
