// The DAXO product's sample service, to show how an installer keeps its data across an upgrade.
// It does the two things that matter to carryover: while it runs it holds its data file open
// without sharing, as a database would, so a backup taken while it runs cannot read it; and when
// it starts and finds no data folder it makes one with default settings, as a newly installed
// product would, so a data folder it makes before RestoreData keeps the backup out.
//
// The data folder is <the folder of this exe>\<serial>, the serial being the last element of the
// product's ZivIdoPath once every "\Zivido" is taken out.
#include <windows.h>

#include <memory>
#include <string>

namespace {

constexpr wchar_t kServiceName[] = L"DaxoService";
constexpr wchar_t kDataFile[] = L"daxo.db";
constexpr wchar_t kSettingsFile[] = L"settings.xml";
constexpr char kDefaultSettings[] = "<settings zoom='1'/>\r\n";

struct HandleCloser {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

OwnedHandle Owned(HANDLE handle) {
    return OwnedHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

SERVICE_STATUS_HANDLE status_handle;
HANDLE stop_requested;

void Report(DWORD state, DWORD exit_code = NO_ERROR) {
    SERVICE_STATUS status = {};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
    status.dwWin32ExitCode = exit_code;
    status.dwWaitHint = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ? 5000 : 0;
    SetServiceStatus(status_handle, &status);
}

std::wstring Serial() {
    wchar_t path[1024] = {};
    DWORD size = sizeof(path) - sizeof(wchar_t);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\NORVAKE\\DAXO", L"ZivIdoPath", RRF_RT_REG_SZ,
                     nullptr, path, &size) != ERROR_SUCCESS)
        return {};
    std::wstring text = path;
    const std::wstring zivido = L"\\Zivido";
    for (std::size_t at; (at = text.find(zivido)) != std::wstring::npos;)
        text.erase(at, zivido.size());
    return text.substr(text.rfind(L'\\') + 1); // npos + 1 is 0: no folder, the whole text
}

std::wstring DataFolder() {
    std::wstring serial = Serial();
    wchar_t exe[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, exe, MAX_PATH);
    if (serial.empty() || length == 0 || length == MAX_PATH)
        return {};
    std::wstring folder(exe, length);
    return folder.substr(0, folder.rfind(L'\\') + 1) + serial;
}

DWORD MakeDefaultFolder(const std::wstring& folder) {
    if (!CreateDirectoryW(folder.c_str(), nullptr))
        return GetLastError();
    std::wstring settings = folder + L"\\" + kSettingsFile;
    OwnedHandle file = Owned(CreateFileW(settings.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    if (!file ||
        !WriteFile(file.get(), kDefaultSettings, sizeof(kDefaultSettings) - 1, &written, nullptr))
        return GetLastError();
    return NO_ERROR;
}

// The data file, made empty when there is none, held without sharing until the service stops.
DWORD OpenData(OwnedHandle& data) {
    std::wstring folder = DataFolder();
    if (folder.empty())
        return ERROR_FILE_NOT_FOUND;
    if (GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES)
        if (DWORD error = MakeDefaultFolder(folder))
            return error;
    std::wstring path = folder + L"\\" + kDataFile;
    data = Owned(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    return data ? NO_ERROR : GetLastError();
}

DWORD WINAPI Control(DWORD control, DWORD, void*, void*) {
    if (control == SERVICE_CONTROL_INTERROGATE)
        return NO_ERROR;
    if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_SHUTDOWN)
        return ERROR_CALL_NOT_IMPLEMENTED;
    Report(SERVICE_STOP_PENDING);
    SetEvent(stop_requested);
    return NO_ERROR;
}

void WINAPI ServiceMain(DWORD, wchar_t**) {
    status_handle = RegisterServiceCtrlHandlerExW(kServiceName, Control, nullptr);
    if (!status_handle)
        return;
    Report(SERVICE_START_PENDING);
    OwnedHandle stop = Owned(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    stop_requested = stop.get();
    DWORD error = stop ? NO_ERROR : GetLastError();
    {
        OwnedHandle data;
        if (!error)
            error = OpenData(data);
        if (!error) {
            Report(SERVICE_RUNNING);
            WaitForSingleObject(stop_requested, INFINITE);
        }
    } // the data file is closed before the service manager hears that the service stopped
    Report(SERVICE_STOPPED, error);
}

} // namespace

int wmain() {
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(kServiceName), ServiceMain},
                                    {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) ? 0 : static_cast<int>(GetLastError());
}
