// Stand-in for the Windows interfaces this program calls, for building and running it on Linux.
// Written from what the program relies on; the semantics follow the Windows documentation for
// the calls as they are made here.
//
// Text: each wchar_t holds one UTF-16 code unit, so every bound counted in code units or bytes
// behaves as on Windows. Byte counts handed to the registry calls count UTF-16 bytes (two per
// code unit), whatever the width of wchar_t.
//
// The machine: CARRYOVER_ROOT names the folder that stands for the Windows machine (default
// ${XDG_STATE_HOME:-$HOME/.local/state}/carryover/machine). "C:\ProgramData\X" is
// $CARRYOVER_ROOT/C/ProgramData/X; a path that starts with '/' is a host path. The registry is
// $CARRYOVER_ROOT/registry.reg in the text form of a registry export. CARRYOVER_PROGRAM_FILES and
// CARRYOVER_PROGRAM_DATA, when set, name the machine's Program Files and ProgramData folders as
// Windows paths (empty: the system cannot say); they are "C:\Program Files" and "C:\ProgramData"
// otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cwchar>

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using BOOL = int;
using UINT = unsigned int;
using LCID = DWORD;
using REGSAM = DWORD;
using LSTATUS = LONG;
using WCHAR = wchar_t;
using LPBYTE = BYTE*;
using LPDWORD = DWORD*;
using LPWSTR = wchar_t*;
using LPCWSTR = const wchar_t*;
using FILEOP_FLAGS = WORD;
using errno_t = int;

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;
struct HWND__;
using HWND = HWND__*;

#define WINAPI
#define TRUE 1
#define FALSE 0
#define MAX_PATH 260

// Predefined root key; the value is Windows' own so that traces of handles read alike.
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u)))

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7
#define REG_QWORD 11

#define REG_OPTION_NON_VOLATILE 0x0
#define REG_CREATED_NEW_KEY 0x1
#define REG_OPENED_EXISTING_KEY 0x2

#define ERROR_SUCCESS 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_WRITE_FAULT 29L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_READ_FAULT 30L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_FILE_EXISTS 80L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_CANNOT_MAKE 82L
#define ERROR_DISK_FULL 112L
#define ERROR_DIR_NOT_EMPTY 145L
#define ERROR_HANDLE_EOF 38L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_MORE_DATA 234L
#define ERROR_REGISTRY_CORRUPT 1015L
#define ERROR_PRIVILEGE_NOT_HELD 1314L
#define ERROR_NOT_A_REPARSE_POINT 4390L

#define FILE_ATTRIBUTE_READONLY 0x01
#define FILE_ATTRIBUTE_HIDDEN 0x02
#define FILE_ATTRIBUTE_SYSTEM 0x04
#define FILE_ATTRIBUTE_DIRECTORY 0x10
#define FILE_ATTRIBUTE_ARCHIVE 0x20
#define FILE_ATTRIBUTE_NORMAL 0x80
#define FILE_ATTRIBUTE_REPARSE_POINT 0x400
#define FILE_ATTRIBUTE_NOT_CONTENT_INDEXED 0x2000
#define INVALID_FILE_ATTRIBUTES (static_cast<DWORD>(-1))

// Reparse tags, which a listing gives in WIN32_FIND_DATAW::dwReserved0 for an entry with
// FILE_ATTRIBUTE_REPARSE_POINT. A name surrogate (a link) names another entry; any other tag
// marks an entry that holds its own data in another form.
#define IO_REPARSE_TAG_MOUNT_POINT 0xA0000003u
#define IO_REPARSE_TAG_SYMLINK 0xA000000Cu
#define IO_REPARSE_TAG_DEDUP 0x80000013u
#define IsReparseTagNameSurrogate(tag) (((tag)&0x20000000u) != 0)

#define SEM_FAILCRITICALERRORS 0x0001
#define SEM_NOGPFAULTERRORBOX 0x0002
#define SEM_NOOPENFILEERRORBOX 0x8000

#define LOCALE_USER_DEFAULT 0x0400

#define FO_MOVE 0x0001
#define FO_COPY 0x0002
#define FO_DELETE 0x0003
#define FO_RENAME 0x0004
#define FOF_SILENT 0x0004
#define FOF_NOCONFIRMATION 0x0010
#define FOF_ALLOWUNDO 0x0040
#define FOF_NOCONFIRMMKDIR 0x0200
#define FOF_NOERRORUI 0x0400
#define FOF_NO_UI (FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI | FOF_NOCONFIRMMKDIR)

#define _SH_DENYRW 0x10
#define _SH_DENYNO 0x40

#define EVENTLOG_ERROR_TYPE 0x0001
#define EVENTLOG_WARNING_TYPE 0x0002
#define EVENTLOG_INFORMATION_TYPE 0x0004

// What a newline becomes in a text stream of the C library.
inline constexpr char kTextLineEnd[] = "\n";

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};

struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

using HANDLE = void*;
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)))

struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
};

struct WIN32_FILE_ATTRIBUTE_DATA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
};

enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard };

struct SHFILEOPSTRUCTW {
    HWND hwnd;
    UINT wFunc;
    LPCWSTR pFrom;
    LPCWSTR pTo;
    FILEOP_FLAGS fFlags;
    BOOL fAnyOperationsAborted;
    void* hNameMappings;
    LPCWSTR lpszProgressTitle;
};
using LPSHFILEOPSTRUCTW = SHFILEOPSTRUCTW*;

// Registry (registry.cpp)
LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                   PHKEY phkResult);
LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                      LPBYTE lpData, LPDWORD lpcbData);
LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                    const BYTE* lpData, DWORD cbData);
LONG RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);
LONG RegCloseKey(HKEY hKey);
// Opens a key, making it and any missing key above it first. The stand-in keeps no access lists:
// `lpSecurityAttributes` must be null (a new key takes what its parent gives). A process that may
// not write the registry file is refused as an unelevated Windows process is under HKLM.
struct SECURITY_ATTRIBUTES;
LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                     REGSAM samDesired, const SECURITY_ATTRIBUTES* lpSecurityAttributes,
                     PHKEY phkResult, LPDWORD lpdwDisposition);
// Every change is already on the disk when the call that made it returns.
LONG RegFlushKey(HKEY hKey);

// Shell and path functions (shell.cpp)
int SHFileOperationW(LPSHFILEOPSTRUCTW lpFileOp);
BOOL PathIsDirectoryW(LPCWSTR pszPath);
int wsprintfW(LPWSTR buffer, LPCWSTR format, ...);

// Folder listing and file attributes (find.cpp). A search pattern is a folder path followed by
// "\\*"; any other pattern names one entry.
HANDLE FindFirstFileW(LPCWSTR lpFileName, WIN32_FIND_DATAW* lpFindFileData);
BOOL FindNextFileW(HANDLE hFindFile, WIN32_FIND_DATAW* lpFindFileData);
BOOL FindClose(HANDLE hFindFile);
// Every name of one file (its hard links), each from the root of its volume ("\\dir\\name"), for a
// file on a drive of the machine; FindClose ends the enumeration. The names share one file: its
// data, its owner and its access list are those of every name.
using PWSTR = wchar_t*;
HANDLE FindFirstFileNameW(LPCWSTR lpFileName, DWORD dwFlags, LPDWORD StringLength, PWSTR LinkName);
BOOL FindNextFileNameW(HANDLE hFindStream, LPDWORD StringLength, PWSTR LinkName);
BOOL GetFileAttributesExW(LPCWSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId,
                          void* lpFileInformation);
// Keeps hidden, system and, on a folder, read-only in an extended attribute of the entry, where
// Wine keeps them too; a file's read-only is its mode. Other attributes are not kept.
BOOL SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes);

// Renames a file or folder; fails when the new name exists (move.cpp). A failure leaves its
// reason for GetLastError.
BOOL MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName);
// Removes a folder only when it is empty, as Windows does.
BOOL RemoveDirectoryW(LPCWSTR lpPathName);
// Makes one folder; its parent must exist and nothing may stand at its name. The stand-in keeps
// no access lists: `lpSecurityAttributes` must be null (the folder takes what its parent gives).
BOOL CreateDirectoryW(LPCWSTR lpPathName, const SECURITY_ATTRIBUTES* lpSecurityAttributes);
DWORD GetLastError();
void SetLastError(DWORD dwErrCode);
void Sleep(DWORD dwMilliseconds);

// Process, profile, time and debugger output (kernel.cpp)
HMODULE GetModuleHandleW(LPCWSTR lpModuleName);
LPWSTR GetCommandLineW();
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
UINT SetErrorMode(UINT uMode);
UINT GetErrorMode();
UINT GetPrivateProfileIntW(LPCWSTR lpAppName, LPCWSTR lpKeyName, int nDefault, LPCWSTR lpFileName);
DWORD GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault,
                               LPWSTR lpReturnedString, DWORD nSize, LPCWSTR lpFileName);
DWORD ExpandEnvironmentStringsW(LPCWSTR lpSrc, LPWSTR lpDst, DWORD nSize);
void GetLocalTime(SYSTEMTIME* lpSystemTime);
int GetDateFormatW(LCID Locale, DWORD dwFlags, const SYSTEMTIME* lpDate, LPCWSTR lpFormat,
                   LPWSTR lpDateStr, int cchDate);
int GetTimeFormatW(LCID Locale, DWORD dwFlags, const SYSTEMTIME* lpTime, LPCWSTR lpFormat,
                   LPWSTR lpTimeStr, int cchTime);
DWORD GetTickCount();
void OutputDebugStringW(LPCWSTR lpOutputString);

// The Application event log (event_log.cpp). The stand-in machine keeps it in
// $CARRYOVER_ROOT/events.jsonl, one JSON object a line, where tests and administrators read it.
// A source need not be registered; the server name must be null (this machine).
HANDLE RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName);
BOOL ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, void* lpUserSid,
                  WORD wNumStrings, DWORD dwDataSize, LPCWSTR* lpStrings, void* lpRawData);
BOOL DeregisterEventSource(HANDLE hEventLog);

// The name of the account the process runs as (access.cpp).
BOOL GetUserNameW(LPWSTR lpBuffer, LPDWORD pcbBuffer);

// C runtime functions of the Windows C library (crt.cpp)
FILE* _wfsopen(const wchar_t* filename, const wchar_t* mode, int shflag);
errno_t _wsplitpath_s(const wchar_t* path, wchar_t* drive, size_t driveSize, wchar_t* dir,
                      size_t dirSize, wchar_t* fname, size_t nameSize, wchar_t* ext,
                      size_t extSize);
errno_t _wmakepath_s(wchar_t* path, size_t size, const wchar_t* drive, const wchar_t* dir,
                     const wchar_t* fname, const wchar_t* ext);
int _wmkdir(const wchar_t* dirname);
