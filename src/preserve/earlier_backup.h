// An earlier version's backup, which kept no record, lies where any user may add entries, and it
// is the customer's only copy: the tool never changes, takes over, renames or deletes it. The
// restore reads a copy of the tool's own instead, made with every folder of the backup held, that
// holds only what an earlier version could have put there.
#pragma once

#include <optional>
#include <string>

#include "preserve/file_op.h"
#include "preserve/folder_record.h"
#include "preserve/own_folder.h"

namespace carryover {

// The copy the restore reads in place of the earlier backup at `earlier`: a protected folder of
// the tool's own beside it, recorded, removed with its record when this goes out of scope. Links
// and entries an untrusted account owns are left out of it, WRN naming the first; a link made
// during the copy fails it.
class EarlierCopy {
  public:
    EarlierCopy(const FolderRecord& record, const std::wstring& earlier);
    ~EarlierCopy();
    EarlierCopy(const EarlierCopy&) = delete;
    EarlierCopy& operator=(const EarlierCopy&) = delete;

    // The copy is whole; otherwise Why() says why there is none.
    explicit operator bool() const { return !why_; }
    const PathList& Path() const { return path_; }
    const std::wstring& Why() const { return *why_; }

  private:
    std::optional<std::wstring> Make(const std::wstring& earlier);

    const FolderRecord& record_;
    OwnFolder copy_;
    PathList path_{};
    std::optional<std::wstring> why_;
};

// Removes a copy a run cut short left: only ever a copy, since the earlier backup still stands.
// False when it is still there.
bool RemoveEarlierCopy(const FolderRecord& record);

} // namespace carryover
