// From ZivIdoPath's text to the serial number, and the check that lets it name a folder. A name
// that passes, joined to a root, names one child of that root and nothing else: on Windows
// (no separator, stream, wildcard, "." or "..", nor a trailing dot or blank that Windows would
// drop) and on the stand-in's host paths.
#include "fuzz_input.h"

#include <string_view>

#include "entry/serial_number.h"
#include "platform/posix/machine.h"

using namespace carryover;
using fuzzing::Require;

namespace {

constexpr std::wstring_view kRoot = L"C:\\ProgramData";

// What Windows does to one element of a path it is given: it would split it, read a stream or
// a device-less wildcard into it, or trim it. True when it takes the name exactly as written.
bool WindowsTakesLiterally(std::wstring_view name) {
    if (name == L"." || name == L"..")
        return false;
    if (name.back() == L'.' || name.back() == L' ')
        return false;
    for (wchar_t c : name)
        if (c < 0x20 || c == L'\\' || c == L'/' || c == L':' || c == L'*' || c == L'?' ||
            c == L'"' || c == L'<' || c == L'>' || c == L'|')
            return false;
    return true;
}

void CheckHostPath(std::wstring_view name) {
    std::wstring joined = std::wstring(kRoot) + L"\\" + std::wstring(name);
    std::string host = posix::HostPath(joined);
    std::string root = posix::HostPath(kRoot);
    std::string leaf = posix::ToUtf8(name);
    Require(host == root + "/" + leaf, "the host path is the root's child");
    Require(leaf.find('/') == std::string::npos && leaf.find('\0') == std::string::npos,
            "the child is one host path element");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzedDataProvider data(bytes, size);
    std::wstring text = fuzzing::TakeText(data, 2048);
    std::wstring removed = RemoveZivido(text);
    Require(removed.size() <= text.size(), "removing never adds");
    std::wstring name = LastPathElement(removed);
    Require(name.find(L'\\') == std::wstring::npos, "the last element has no backslash");
    Require(std::wstring_view(removed).ends_with(name), "the last element ends the path");
    if (!IsSafeFolderName(name) || name.empty())
        return 0;
    Require(WindowsTakesLiterally(name), "a safe name is taken literally by Windows");
    CheckHostPath(name);
    return 0;
}
