// The tool's record of the folders it made, in a registry key of its own under HKLM that only
// administrators can change: a folder counts as the tool's own only while what stands at its path
// carries the identity recorded for it. Each folder is one value, named after its role (every
// role and the states they make together are in record.h), so that a change to one is a single
// write.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/held_folder.h"
#include "platform/platform.h"

namespace carryover {

// HKLM\SOFTWARE\NORVAKE\Carryover\<serial>: kept apart from the product's key, which packages own.
std::wstring RecordKeyOf(const std::wstring& serial);

struct RecordedFolder {
    std::wstring path;
    // Nothing while the folder is about to be made: a run cut short before it could read the
    // identity leaves the path, so that the next run finds what it made.
    std::optional<FolderIdentity> identity;
};

// "<volume>-<file id> <path>", hexadecimal, or "- <path>" without an identity: what an
// administrator reads in the registry editor.
std::wstring RecordText(const RecordedFolder& folder);
std::optional<RecordedFolder> ParseRecordText(const std::wstring& text);

class FolderRecord {
  public:
    explicit FolderRecord(std::wstring serial) : key_(RecordKeyOf(serial)) {}

    std::optional<RecordedFolder> Read(const std::wstring& role) const;
    // An unelevated run cannot write it. The value is on the disk only after Flush: the folder
    // it names may be made or moved only then.
    bool Write(const std::wstring& role, const RecordedFolder& folder) const;
    // The folder is gone: its value goes too, on the disk with the next Flush. A value that a
    // power cut brings back names nothing, and the next run forgets it again.
    void Forget(const std::wstring& role) const;
    // Puts every change made so far on the disk. A flush holds up every change to the whole
    // hive while it runs, so a step flushes once, before the disk change its values stand for.
    bool Flush() const;
    // Write, then Flush: a step of one value.
    bool Commit(const std::wstring& role, const RecordedFolder& folder) const {
        return Write(role, folder) && Flush();
    }

    // A value of the record that names no folder, such as the installation's id.
    std::optional<std::wstring> ReadText(const std::wstring& name) const;
    bool WriteText(const std::wstring& name, const std::wstring& text) const;
    // A value that is a list of texts rather than a folder: none when it is absent, nothing when
    // it cannot be read.
    std::optional<std::vector<std::wstring>> ReadTexts(const std::wstring& role) const;
    // The list in place of the value, in a single write; an empty list removes the value, and
    // none to remove is no failure. The system's error code, ERROR_SUCCESS when written; on the
    // disk only after Flush.
    DWORD WriteTexts(const std::wstring& role, const std::vector<std::wstring>& texts) const;

    const std::wstring& Key() const { return key_; }

  private:
    std::wstring key_;
};

} // namespace carryover
