// The DbgLog.ini reader over any file: the profile calls and the trace settings built on them
// return in bounds, terminated, and within the ranges the trace log relies on.
#include "fuzz_input.h"

#include <cwchar>
#include <memory>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "platform/platform.h"
#include "trace/settings.h"

using fuzzing::Require;

namespace {

// The file under test lives in memory; /proc/self/fd/N names it for the reader.
int profileFd = -1;
std::wstring profilePath;
std::wstring LocateProfile() {
    return profilePath;
}

void Store(const std::uint8_t* bytes, std::size_t size) {
    Require(ftruncate(profileFd, 0) == 0 &&
                pwrite(profileFd, bytes, size, 0) == static_cast<ssize_t>(size),
            "the profile is stored");
}

constexpr const wchar_t* kSections[] = {L"LOG", L"log", L"", L" LOG "};
constexpr const wchar_t* kKeys[] = {L"Level",          L"Destination",      L"LogFile", L"Flush",
                                    L"TimeDateFormat", L"SourceFileFormat", L"",        L"x"};

void CheckString(const wchar_t* section, const wchar_t* key, DWORD room) {
    std::unique_ptr<wchar_t[]> text(new wchar_t[room ? room : 1]);
    DWORD got = GetPrivateProfileStringW(section, key, L"fallback", room ? text.get() : nullptr,
                                         room, profilePath.c_str());
    if (room == 0)
        return Require(got == 0, "nothing is copied into no room");
    // A value may hold a NUL of its own; what matters is that the copy ends inside the room.
    Require(got < room, "the text fits its room");
    Require(text[got] == L'\0', "the text is terminated after the count");
}

void CheckSettings() {
    carryover::LogSettings settings(LocateProfile);
    Require(settings.Destination() >= 0 && settings.Destination() <= 4, "Destination in range");
    Require(settings.Level() >= 0 && settings.Level() <= 3, "Level in range");
    Require(settings.SourceFileFormat() >= 0 && settings.SourceFileFormat() <= 1,
            "SourceFileFormat in range");
    Require(settings.TimeDateFormat() >= 0 && settings.TimeDateFormat() <= 3,
            "TimeDateFormat in range");
    settings.Flush();
    Require(settings.LogFile().size() < MAX_PATH, "LogFile fits a path");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    profileFd = memfd_create("DbgLog.ini", MFD_CLOEXEC);
    Require(profileFd >= 0, "an in-memory file");
    profilePath = L"/proc/self/fd/" + std::to_wstring(profileFd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size < 2)
        return 0;
    // The first two bytes pick a buffer size and a query; the rest is the file.
    DWORD room = bytes[0] * 2u;
    const wchar_t* section = kSections[bytes[1] % std::size(kSections)];
    const wchar_t* key = kKeys[bytes[1] / std::size(kSections) % std::size(kKeys)];
    Store(bytes + 2, size - 2);
    CheckString(section, key, room);
    GetPrivateProfileIntW(section, key, -7, profilePath.c_str());
    CheckSettings();
    return 0;
}
