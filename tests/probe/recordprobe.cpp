// Records a folder as the tool's own, with the identity the tool itself reads, so that tests can
// build the states a run cut short leaves: "recordprobe <serial> <role> <folder>" prints the
// value written, or "error" when the folder cannot be held or the record written. With "lists"
// after the folder, the access of the folder and its entries is saved with it too, as BackupData
// saves the data folder's with its backup.
#include <cstdio>
#include <cwchar>
#include <memory>

#include "platform/held_folder.h"
#include "preserve/folder_record.h"
#include "preserve/saved_lists.h"

namespace {

bool SavedWithLists(const carryover::FolderRecord& record, const wchar_t* role,
                    const wchar_t* path) {
    carryover::OwnFolder folder{role, path, std::make_unique<carryover::HeldFolder>(path)};
    return folder && carryover::SaveLists(record, carryover::ListsRead(path), folder);
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    const bool lists = argc == 5 && std::wcscmp(argv[4], L"lists") == 0;
    if (argc != 4 && !lists) {
        std::fputs("usage: recordprobe <serial> <role> <folder> [lists]\n", stderr);
        return 2;
    }
    const carryover::FolderRecord record(argv[1]);
    carryover::HeldFolder folder(argv[3]);
    carryover::RecordedFolder recorded{argv[3], folder.Identity()};
    if (!folder.IsHeld() || !record.Write(argv[2], recorded) ||
        (lists && !SavedWithLists(record, argv[2], argv[3]))) {
        std::puts("error");
        return 1;
    }
    std::printf("%ls\n", carryover::RecordText(recorded).c_str());
    return 0;
}
