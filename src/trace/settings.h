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
    const std::wstring& LogFile();

    // Values from the command line, set before the first record is written.
    void SetLevel(int value) { level_ = {true, value}; }
    void SetDestination(int value) { destination_ = {true, value}; }
    void SetTimeDateFormat(int value) { timeDateFormat_ = {true, value}; }
    void SetLogFile(std::wstring value) { logFile_ = {true, std::move(value)}; }

  private:
    template <class T> struct Kept {
        bool loaded = false;
        T value{};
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
};

} // namespace carryover
