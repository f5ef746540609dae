// Records a folder as the tool's own, with the identity the tool itself reads, so that tests can
// build the states a run cut short leaves: "recordprobe <serial> <role> <folder>" prints the
// value written, or "error" when the folder cannot be held or the record written.
#include <cstdio>

#include "platform/held_folder.h"
#include "preserve/folder_record.h"

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) {
        std::fputs("usage: recordprobe <serial> <role> <folder>\n", stderr);
        return 2;
    }
    carryover::HeldFolder folder(argv[3]);
    carryover::RecordedFolder recorded{argv[3], folder.Identity()};
    if (!folder.IsHeld() || !carryover::FolderRecord(argv[1]).Write(argv[2], recorded)) {
        std::puts("error");
        return 1;
    }
    std::printf("%ls\n", carryover::RecordText(recorded).c_str());
    return 0;
}
