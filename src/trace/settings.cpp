/*
 * Fills the slots of a LogSettings object, each holding a value, its origin and a loaded mark. A
 * getter returns a loaded slot as it stands and otherwise asks the settings file, whose path
 * SettingsFilePath takes from the locator. Integers pass through ReadInteger, which checks their
 * range; LogFile reads its text itself. The command-line setters mark a slot loaded, which keeps
 * the loaders here away from it.
 */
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
    // The room doubles from 260 to 33280, the first size in the series above 32768; with
    // kLongestPath itself as the bound the last try would be 16640.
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
    // An empty path has no separator either, so a failure in ExecutablePath also ends here.
    if (folderEnd == std::wstring::npos)
        return {};
    // The separator stays: for C:\App\tool.exe folderEnd is 6, and the first 7 units go before the
    // file name.
    return module.substr(0, folderEnd + 1) + L"DbgLog.ini";
}

const std::wstring& LogSettings::SettingsFilePath() {
    if (!path_.loaded) {
        // Marked before the call and whatever it returns, so an empty path is kept too and the
        // locator is not asked again.
        path_.loaded = true;
        path_.value = locate_();
    }
    return path_.value;
}

const wchar_t* OriginName(SettingOrigin origin) {
    switch (origin) {
    case SettingOrigin::File:
        return L"settings file";
    case SettingOrigin::CommandLine:
        return L"command line";
    default:
        return L"default";
    }
}

// A value outside 0..highest is not reported; it simply takes the fallback. A key the file
// lacks gives the fallback too, which is told apart by asking with a second one.
int LogSettings::ReadInteger(Kept<int>& kept, const wchar_t* key, int fallback, int highest) {
    kept.loaded = true;
    const wchar_t* file = SettingsFilePath().c_str();
    // The call returns an unsigned number; the cast makes one too large for an int negative, and
    // the range test then turns it down.
    int value = static_cast<int>(GetPrivateProfileIntW(kSection, key, fallback, file));
    bool inRange = value >= 0 && value <= highest;
    kept.value = inRange ? value : fallback;
    // With Level's fallback 0, a file saying Level=0 answers 0 to both questions and counts as
    // given; without the key the second answer is -1, so the origin is Default. This needs a
    // fallback that is never -1.
    bool given = value != fallback ||
                 static_cast<int>(GetPrivateProfileIntW(kSection, key, -1, file)) == fallback;
    kept.origin = inRange && given ? SettingOrigin::File : SettingOrigin::Default;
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

// SetUtf8 stores its number unchecked, so anything but 1 counts as off.
bool LogSettings::Utf8() {
    return (utf8_.loaded ? utf8_.value : ReadInteger(utf8_, L"Utf8", 0, 1)) == 1;
}

const std::wstring& LogSettings::LogFile() {
    if (!logFile_.loaded) {
        logFile_.loaded = true;
        wchar_t text[kPathRoom] = {};
        // The room includes the terminator, so at most 259 characters arrive. A variable such as
        // %LocalAppData% stays unexpanded in the kept value.
        GetPrivateProfileStringW(kSection, L"LogFile", kDefaultLogFile, text, kPathRoom,
                                 SettingsFilePath().c_str());
        logFile_.value = text;
        logFile_.origin =
            logFile_.value == kDefaultLogFile ? SettingOrigin::Default : SettingOrigin::File;
    }
    return logFile_.value;
}

namespace {

std::wstring Shown(const wchar_t* name, const std::wstring& value, SettingOrigin origin) {
    return std::wstring(name) + L"=" + value + L" (" + OriginName(origin) + L")";
}

std::wstring Shown(const wchar_t* name, int value, SettingOrigin origin) {
    return Shown(name, std::to_wstring(value), origin);
}

} // namespace

std::wstring LogSettings::Describe() {
    // Called only to fill the slots, since the text below reads them directly to get the origins;
    // a slot not yet loaded would show 0 or an empty text as a default.
    Destination();
    Level();
    LogFile();
    SourceFileFormat();
    TimeDateFormat();
    Flush();
    Utf8();
    return Shown(L"Destination", destination_.value, destination_.origin) + L", " +
           Shown(L"Level", level_.value, level_.origin) + L", " +
           Shown(L"LogFile", logFile_.value, logFile_.origin) + L", " +
           Shown(L"TimeDateFormat", timeDateFormat_.value, timeDateFormat_.origin) + L", " +
           Shown(L"SourceFileFormat", sourceFileFormat_.value, sourceFileFormat_.origin) + L", " +
           Shown(L"Flush", flush_.value, flush_.origin) + L", " +
           Shown(L"Utf8", utf8_.value, utf8_.origin);
}

} // namespace carryover
