// The entry: bring up the framework, find the PC serial number, build the two folder paths and
// run the operations of the mode named on the command line. The exit code is 0 whatever happens;
// the trace log is the only account of the run.
#include <string>

#include "entry/serial_number.h"
#include "platform/app_framework.h"
#include "platform/platform.h"
#include "preserve/active_date.h"
#include "preserve/data_folder.h"
#include "trace/trace.h"

using namespace carryover;

CWinApp ApplicationObject;

namespace {

constexpr const wchar_t* kInstallFolder = L"C:\\Program Files\\NORVAKE\\DAXO";
constexpr const wchar_t* kBackupRoot = L"C:\\ProgramData";

// Case-blind for the letters A to Z only, as a command word is plain ASCII.
bool SameWord(const std::wstring& text, const wchar_t* word) {
    auto fold = [](wchar_t c) { return c >= L'a' && c <= L'z' ? c - L'a' + L'A' : c; };
    std::size_t i = 0;
    for (; i < text.size() && word[i]; ++i)
        if (fold(text[i]) != fold(word[i]))
            return false;
    return i == text.size() && !word[i];
}

std::wstring Join(const wchar_t* root, const std::wstring& name) {
    return std::wstring(root) + L"\\" + name;
}

} // namespace

int wmain(int, wchar_t** argv) {
    HMODULE hModule = GetModuleHandleW(nullptr);
    if (hModule == nullptr) {
        TRACE("wmain", TRC, L"Fatal Error: GetModuleHandle failed!");
        return 0;
    }
    if (!AfxWinInit(hModule, nullptr, GetCommandLineW(), 0)) {
        TRACE("wmain", TRC, L"Fatal Error: MFC initialization failed!");
        return 0;
    }

    std::wstring strPCSerialNumber, strDir1, strDir2;
    GetPCSerialNumber(strPCSerialNumber);
    if (strPCSerialNumber.empty())
        return 0;

    strDir1 = Join(kInstallFolder, strPCSerialNumber);
    strDir2 = Join(kBackupRoot, strPCSerialNumber);
    TRACE("wmain", TRC, L"strDir1 = %s, strDir2 = %s", strDir1, strDir2);

    std::wstring strArgv = argv[1] ? argv[1] : L"(null)";
    TRACE("wmain", TRC, L"strArgv = %s", strArgv);

    if (SameWord(strArgv, L"BackupData")) {
        BackupDataAtInstallBegin(strDir1, strDir2);
        BackupActiveDateTime();
    } else if (SameWord(strArgv, L"RestoreData")) {
        RestoreDataAtInstallEnd(strDir2, strDir1);
        RestoreActiveDateTime();
    }
    return 0;
}
