#include "trace/settings.h"

#include "platform/platform.h"

namespace carryover {

namespace {

constexpr const wchar_t* kSection = L"LOG";
constexpr const wchar_t* kDefaultLogFile = L"%LocalAppData%\\NORVAKE\\GlintBoard\\Brightness.txt";
constexpr DWORD kPathRoom = MAX_PATH;

} // namespace

std::wstring ExecutableSettingsPath() {
    wchar_t module[kPathRoom] = {};
    if (GetModuleFileNameW(nullptr, module, kPathRoom) == 0)
        return {};
    wchar_t drive[kPathRoom] = {};
    wchar_t folder[kPathRoom] = {};
    _wsplitpath_s(module, drive, kPathRoom, folder, kPathRoom, nullptr, 0, nullptr, 0);
    wchar_t path[kPathRoom] = {};
    _wmakepath_s(path, kPathRoom, drive, folder, L"DbgLog.ini", nullptr);
    return path;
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
