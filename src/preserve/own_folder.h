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

    explicit operator bool() const { return held != nullptr; }
};

// The folder recorded under `role`, held, when what stands at its path carries the recorded
// identity. A recorded path where nothing stands any longer is forgotten; an empty folder that a
// run cut short made but could not yet identify is removed; anything else is left as it is: WRN
// names it, ERR for a link.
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
// that a run cut short finds it either way.
bool MoveRecorded(const FolderRecord& record, const std::wstring& role, HeldFolder& held,
                  const std::wstring& from, const std::wstring& to);

} // namespace carryover
