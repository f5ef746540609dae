#include "trace/settings.h"

#include "platform/platform.h"

namespace carryover {

namespace {

constexpr const wchar_t* kSection = L"LOG";
constexpr const wchar_t* kDefaultLogFile = L"%LocalAppData%\\NORVAKE\\GlintBoard\\Brightness.txt";
constexpr DWORD kPathRoom = MAX_PATH;

// The longest path the system can hand out, in UTF-16 units with the terminator.
constexpr DWORD kLongestPath = 32768;

// The running executable's path, however long: a path cut at a buffer's end names another
// folder, whose settings file is not there. Empty when the system cannot say.
std::wstring ExecutablePath() {
    std::wstring path;
    for (DWORD room = MAX_PATH; room <= 2 * kLongestPath; room *= 2) {
        path.resize(room);
        DWORD length = GetModuleFileNameW(nullptr, path.data(), room);
        if (length == 0)
            return {};
        if (length < room) { // a cut path fills the whole buffer
            path.resize(length);
            return path;
        }
    }
    return {};
}

} // namespace

std::wstring ExecutableSettingsPath() {
    std::wstring module = ExecutablePath();
    std::size_t folderEnd = module.find_last_of(L"\\/");
    if (folderEnd == std::wstring::npos)
        return {};
    return module.substr(0, folderEnd + 1) + L"DbgLog.ini";
}

const std::wstring& LogSettings::SettingsFilePath() {
    if (!path_.loaded) {
        path_.loaded = true;
        path_.value = locate_();
    }
    return path_.value;
}

// A value outside 0..highest is not reported; it simply takes the fallback.
int LogSettings::ReadInteger(Kept<int>& kept, const wchar_t* key, int fallback, int highest) {
    kept.loaded = true;
    int value = static_cast<int>(
        GetPrivateProfileIntW(kSection, key, fallback, SettingsFilePath().c_str()));
    kept.value = value >= 0 && value <= highest ? value : fallback;
    return kept.value;
}

int LogSettings::LoadDestination() {
    return ReadInteger(destination_, L"Destination", 2, 4);
}

int LogSettings::LoadLevel() {
    return ReadInteger(level_, L"Level", 0, 3);
}

int LogSettings::SourceFileFormat() {
    return sourceFileFormat_.loaded ? sourceFileFormat_.value
                                    : ReadInteger(sourceFileFormat_, L"SourceFileFormat", 0, 1);
}

int LogSettings::TimeDateFormat() {
    return timeDateFormat_.loaded ? timeDateFormat_.value
                                  : ReadInteger(timeDateFormat_, L"TimeDateFormat", 1, 3);
}

bool LogSettings::Flush() {
    return (flush_.loaded ? flush_.value : ReadInteger(flush_, L"Flush", 0, 1)) == 1;
}

const std::wstring& LogSettings::LogFile() {
    if (!logFile_.loaded) {
        logFile_.loaded = true;
        wchar_t text[kPathRoom] = {};
        GetPrivateProfileStringW(kSection, L"LogFile", kDefaultLogFile, text, kPathRoom,
                                 SettingsFilePath().c_str());
        logFile_.value = text;
    }
    return logFile_.value;
}

} // namespace carryover
