// Takes carryover's place inside an installer, so that a test can hand the installer any exit
// code, including ones the tool never gives. It runs from wherever the installer puts it (a
// scratch folder, a temporary file) and so reads its orders from a fixed folder of the test's:
//   C:\carryover-test\standin\<word>.code   the exit code for runs with that command word, in
//                                           decimal or 0x hex; "wait" to write <word>.started
//                                           (holding its process ID) and wait to be killed
// A code file serves one run: it is renamed to <word>.used, so that a rollback's run after it
// exits 0. Every run appends its command line to C:\carryover-test\standin\calls.txt. Without a
// code file it exits 0.
//   exit_standin --kill <process ID> <code>   ends that process from outside with that code
//                                              (TerminateProcess: the killer chooses it; 1 is
//                                              what a run ended from outside gave in the trials,
//                                              Wine's own "taskkill /f" gives 0)
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

const std::wstring kFolder = L"C:\\carryover-test\\standin\\";

std::string Read(const std::wstring& path) {
    std::string text;
    if (FILE* file = _wfopen(path.c_str(), L"rb")) {
        char buffer[256];
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
            text.append(buffer, got);
        std::fclose(file);
    }
    return text;
}

void Append(const std::wstring& path, const std::wstring& line) {
    if (FILE* file = _wfopen(path.c_str(), L"ab")) {
        std::fwprintf(file, L"%ls\r\n", line.c_str());
        std::fclose(file);
    }
}

// Waits to be killed from outside; a test that never kills it gets 3 after ten minutes.
unsigned WaitToBeKilled(const std::wstring& word) {
    if (FILE* file = _wfopen((kFolder + word + L".started").c_str(), L"wb")) {
        std::fprintf(file, "%lu", GetCurrentProcessId());
        std::fclose(file);
    }
    Sleep(600000);
    return 3;
}

} // namespace

int Kill(DWORD process_id, unsigned code) {
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, process_id);
    const bool killed = process && TerminateProcess(process, code);
    if (process)
        CloseHandle(process);
    return killed ? 0 : 1;
}

int wmain(int argc, wchar_t** argv) {
    if (argc == 4 && std::wcscmp(argv[1], L"--kill") == 0)
        return Kill(std::wcstoul(argv[2], nullptr, 0), std::wcstoul(argv[3], nullptr, 0));
    Append(kFolder + L"calls.txt", GetCommandLineW());
    const std::wstring word = argc > 1 ? argv[1] : L"";
    const std::wstring orders = kFolder + word + L".code";
    const std::string order = Read(orders);
    MoveFileExW(orders.c_str(), (kFolder + word + L".used").c_str(), MOVEFILE_REPLACE_EXISTING);
    unsigned code = 0;
    if (order.rfind("wait", 0) == 0)
        code = WaitToBeKilled(word);
    else if (!order.empty())
        code = static_cast<unsigned>(std::strtoul(order.c_str(), nullptr, 0));
    ExitProcess(code);
}
