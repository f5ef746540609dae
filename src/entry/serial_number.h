// The PC serial number: the name of the product's per-machine data folder, found in the registry.
#pragma once

#include <string>
#include <string_view>

namespace carryover {

// A ZivIdoPath whose last element would name something other than one folder.
constexpr int kSerialNumberRejected = 2;

// 0 when the product key was opened and ZivIdoPath read and its last element is a usable folder
// name (the string then holds it; it may be empty); 1 when the key or value cannot be read,
// kSerialNumberRejected when the name is not usable; the string is then left as it was.
int GetPCSerialNumber(std::wstring& strPCSerialNumber);

// The steps that turn ZivIdoPath's text into the serial number.
std::wstring RemoveZivido(std::wstring_view text);
std::wstring LastPathElement(std::wstring_view path);

// The serial number names a folder that is copied and removed as a whole tree. A name that
// Windows would not take literally as one folder name would make those paths name something
// else: wildcards, "..", a drive or a stream, a second separator, a device (CON, NUL, COM1.txt).
bool IsSafeFolderName(std::wstring_view name);

} // namespace carryover
