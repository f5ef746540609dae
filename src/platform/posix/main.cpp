// The Linux entry point: hands the program its arguments as UTF-16 units, as Windows does.
#include "platform/posix/machine.h"
#include "platform/posix/process.h"

#include <string>
#include <vector>

int wmain(int argc, wchar_t** argv);

int main(int argc, char** argv) {
    std::vector<std::wstring> args;
    args.reserve(static_cast<size_t>(argc));
    for (int i = 0; i < argc; ++i)
        args.push_back(carryover::posix::FromUtf8(argv[i]));

    std::vector<wchar_t*> wargv;
    wargv.reserve(args.size() + 1);
    for (std::wstring& arg : args)
        wargv.push_back(arg.data());
    wargv.push_back(nullptr);

    carryover::posix::SetCommandLine(argc, wargv.data());
    return wmain(argc, wargv.data());
}
