#include "platform/known_folders.h"

#include <memory>

#include "platform/platform.h"

#include <knownfolders.h>
#include <shlobj.h>

namespace carryover {

namespace {

struct TaskMemFreer {
    void operator()(wchar_t* memory) const { CoTaskMemFree(memory); }
};

// The system allocates the path even when it fails, so it is freed on every way out.
std::wstring KnownFolder(REFKNOWNFOLDERID id) {
    PWSTR raw = nullptr;
    HRESULT result = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw);
    std::unique_ptr<wchar_t, TaskMemFreer> path(raw);
    return SUCCEEDED(result) && path ? std::wstring(path.get()) : std::wstring();
}

} // namespace

// A 64-bit process is given the 64-bit folder; the product is a 64-bit program.
std::wstring ProgramFilesFolder() {
    return KnownFolder(FOLDERID_ProgramFiles);
}

std::wstring ProgramDataFolder() {
    return KnownFolder(FOLDERID_ProgramData);
}

} // namespace carryover
