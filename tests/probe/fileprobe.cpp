// What the Windows tests need of a file, a folder or a service that no script can do under Wine:
//   fileprobe hold <path> <ms> [shared]
//                               waits for <path> to appear, holds it open for <ms> milliseconds
//                               without letting it be renamed or deleted (with "shared", letting
//                               it), printing "holding" once it holds it and "held" at the end
//   fileprobe lock <path> <ms>  opens the file sharing nothing, as a service holds its database,
//                               prints "locked" and keeps it open for <ms> milliseconds
//   fileprobe acl <path>        prints the folder's owner and access list as SDDL, or
//                               "error=<code>"
//   fileprobe open <path>       opens the file for reading, sharing everything, and prints
//                               "opened", or "error=<code>" (32: another process holds it)
//   fileprobe service <name>    prints the service's state (1 stopped, 4 running), or
//                               "error=<code>" (1060: no such service)
//   fileprobe token             prints what the running token says of itself: its elevation type,
//                               whether it is elevated, its user and its default owner as SIDs
//   fileprobe elevation [without-administrators]
//                               prints whether the token is elevated and whether the tool counts
//                               the run as elevated, on the process's token or on a copy of it
//                               whose Administrators group serves for denying only (an elevated
//                               token of another group, such as Backup Operators, lacks it too)
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <memory>
#include <type_traits>

#include "platform/access.h"
#include "platform/platform.h"
#include "platform/win32/handle.h"

#include <sddl.h>

namespace {

int Hold(const wchar_t* path, DWORD milliseconds, DWORD share) {
    for (int waited = 0; GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES; ++waited) {
        if (waited == 120000)
            return 1;
        Sleep(1);
    }
    carryover::Handle held(CreateFileW(path, GENERIC_READ, share, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!held)
        return 1;
    std::printf("holding\n");
    std::fflush(stdout);
    Sleep(milliseconds);
    std::printf("held\n");
    return 0;
}

int Lock(const wchar_t* path, DWORD milliseconds) {
    carryover::Handle held(
        CreateFileW(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!held)
        return 1;
    std::printf("locked\n");
    std::fflush(stdout);
    Sleep(milliseconds);
    return 0;
}

int PrintAcl(const wchar_t* path) {
    constexpr SECURITY_INFORMATION kWanted = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    DWORD size = 0;
    GetFileSecurityW(path, kWanted, nullptr, 0, &size);
    auto* descriptor = static_cast<PSECURITY_DESCRIPTOR>(std::calloc(size ? size : 1, 1));
    LPWSTR text = nullptr;
    if (!GetFileSecurityW(path, kWanted, descriptor, size, &size) ||
        !ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, kWanted,
                                                              &text, nullptr)) {
        std::printf("error=%lu\n", GetLastError());
        std::free(descriptor);
        return 0;
    }
    std::printf("%ls\n", text);
    LocalFree(text);
    std::free(descriptor);
    return 0;
}

int Open(const wchar_t* path) {
    carryover::Handle file(CreateFileW(path, GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file)
        std::printf("opened\n");
    else
        std::printf("error=%lu\n", GetLastError());
    return 0;
}

struct ServiceCloser {
    void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceCloser>;

int PrintServiceState(const wchar_t* name) {
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    ServiceHandle service(manager ? OpenServiceW(manager.get(), name, SERVICE_QUERY_STATUS)
                                  : nullptr);
    SERVICE_STATUS status;
    if (service && QueryServiceStatus(service.get(), &status))
        std::printf("%lu\n", status.dwCurrentState);
    else
        std::printf("error=%lu\n", GetLastError());
    return 0;
}

void PrintSid(const char* label, PSID sid) {
    LPWSTR text = nullptr;
    if (sid && ConvertSidToStringSidW(sid, &text)) {
        std::printf(" %s=%ls", label, text);
        LocalFree(text);
    } else {
        std::printf(" %s=none", label);
    }
}

int PrintToken() {
    carryover::Handle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.out())) {
        std::printf("error=%lu\n", GetLastError());
        return 0;
    }
    TOKEN_ELEVATION_TYPE type{};
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenElevationType, &type, sizeof type, &size);
    GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size);
    std::printf("type=%d elevated=%lu", static_cast<int>(type), elevation.TokenIsElevated);
    alignas(8) BYTE user[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)] = {};
    alignas(8) BYTE owner[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_OWNER)] = {};
    bool gotUser = GetTokenInformation(token.get(), TokenUser, user, sizeof user, &size);
    bool gotOwner = GetTokenInformation(token.get(), TokenOwner, owner, sizeof owner, &size);
    PrintSid("user", gotUser ? reinterpret_cast<TOKEN_USER*>(user)->User.Sid : nullptr);
    PrintSid("owner", gotOwner ? reinterpret_cast<TOKEN_OWNER*>(owner)->Owner : nullptr);
    std::printf("\n");
    return 0;
}

// The thread takes on a copy of the process's token without the Administrators group.
bool ImpersonateWithoutAdministrators() {
    carryover::Handle token, restricted;
    DWORD size = SECURITY_MAX_SID_SIZE;
    alignas(8) BYTE administrators[SECURITY_MAX_SID_SIZE] = {};
    SID_AND_ATTRIBUTES disabled{administrators, 0};
    return OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, token.out()) &&
           CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size) &&
           CreateRestrictedToken(token.get(), 0, 1, &disabled, 0, nullptr, 0, nullptr,
                                 restricted.out()) &&
           ImpersonateLoggedOnUser(restricted.get());
}

int PrintElevation(bool withoutAdministrators) {
    if (withoutAdministrators && !ImpersonateWithoutAdministrators()) {
        std::printf("error=%lu\n", GetLastError());
        return 0;
    }
    carryover::Handle token;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, token.out()))
        OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.out());
    GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size);
    std::printf("token-elevated=%lu runs-elevated=%d\n", elevation.TokenIsElevated,
                carryover::RunsElevated() ? 1 : 0);
    return 0;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc >= 2 && argc <= 3 && std::wcscmp(argv[1], L"elevation") == 0)
        return PrintElevation(argc == 3 && std::wcscmp(argv[2], L"without-administrators") == 0);
    if ((argc == 4 || (argc == 5 && std::wcscmp(argv[4], L"shared") == 0)) &&
        std::wcscmp(argv[1], L"hold") == 0)
        return Hold(argv[2], static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10)),
                    FILE_SHARE_READ | FILE_SHARE_WRITE | (argc == 5 ? FILE_SHARE_DELETE : 0));
    if (argc == 4 && std::wcscmp(argv[1], L"lock") == 0)
        return Lock(argv[2], static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10)));
    if (argc == 3 && std::wcscmp(argv[1], L"acl") == 0)
        return PrintAcl(argv[2]);
    if (argc == 3 && std::wcscmp(argv[1], L"open") == 0)
        return Open(argv[2]);
    if (argc == 3 && std::wcscmp(argv[1], L"service") == 0)
        return PrintServiceState(argv[2]);
    if (argc == 2 && std::wcscmp(argv[1], L"token") == 0)
        return PrintToken();
    std::fputs("usage: fileprobe hold <path> <ms> [shared] | lock <path> <ms> | acl|open <path> | "
               "service <name> | token\n",
               stderr);
    return 2;
}
