// The trace settings from section LOG of DbgLog.ini beside the executable. Each key is read at
// its first request and kept for the rest of the process, so edits made while it runs have no
// effect and a key the trace log never needs is never read. A value given on the command line is
// kept before any request, so the file is never read for that key.
#pragma once

#include <string>
#include <utility>

namespace carryover {

// DbgLog.ini in the running executable's folder; empty when the executable's path cannot be had.
std::wstring ExecutableSettingsPath();

// Where a setting in force came from, for the run's header record.
enum class SettingOrigin { Default, File, CommandLine };

const wchar_t* OriginName(SettingOrigin origin);

class LogSettings {
  public:
    using Locator = std::wstring (*)();

    constexpr explicit LogSettings(Locator locate = ExecutableSettingsPath) : locate_(locate) {}

    const std::wstring& SettingsFilePath();

    int Destination() { return destination_.loaded ? destination_.value : LoadDestination(); }
    int Level() { return level_.loaded ? level_.value : LoadLevel(); }
    int SourceFileFormat();
    int TimeDateFormat();
    bool Flush();
    // The trace in UTF-8 rather than one byte a character: off unless the file turns it on.
    bool Utf8();
    const std::wstring& LogFile();

    // "Level=3 (command line), ..." for every setting, each read now if it was not yet.
    std::wstring Describe();

    // Values from the command line, set before the first record is written.
    void SetLevel(int value) { level_ = {true, value, SettingOrigin::CommandLine}; }
    void SetDestination(int value) { destination_ = {true, value, SettingOrigin::CommandLine}; }
    void SetTimeDateFormat(int value) {
        timeDateFormat_ = {true, value, SettingOrigin::CommandLine};
    }
    void SetUtf8(int value) { utf8_ = {true, value, SettingOrigin::CommandLine}; }
    void SetLogFile(std::wstring value) {
        logFile_ = {true, std::move(value), SettingOrigin::CommandLine};
    }

  private:
    template <class T> struct Kept {
        bool loaded = false;
        T value{};
        SettingOrigin origin = SettingOrigin::Default;
    };

    int LoadDestination();
    int LoadLevel();
    int ReadInteger(Kept<int>& kept, const wchar_t* key, int fallback, int highest);

    Locator locate_;
    Kept<std::wstring> path_;
    Kept<int> level_;
    Kept<int> destination_;
    Kept<std::wstring> logFile_;
    Kept<int> sourceFileFormat_;
    Kept<int> timeDateFormat_;
    Kept<int> flush_;
    Kept<int> utf8_;
};

} // namespace carryover
