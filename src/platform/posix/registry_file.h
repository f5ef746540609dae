// The registry file of the Linux stand-in: the text form of a registry export, read into keys
// and values and written back. Private to the stand-in; its tests reach it here.
#pragma once

#include "platform/posix/winapi.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace carryover::posix::registry {

struct Value {
    std::wstring name; // empty for the key's default value
    DWORD type = REG_NONE;
    std::vector<std::uint8_t> data; // exactly as stored; texts are UTF-16LE
    bool operator==(const Value&) const = default;
};

struct Key {
    std::wstring path; // from the root, e.g. HKEY_LOCAL_MACHINE\SOFTWARE
    std::vector<Value> values;
    bool operator==(const Key&) const = default;
};

// Keys in file order.
using Registry = std::vector<Key>;

// UTF-8 (with or without BOM) or UTF-16LE with BOM. Nothing when the text is not an export
// that can be written back faithfully: such a file must be left alone.
std::optional<Registry> Parse(std::string_view file);

// UTF-8, in the layout of an export. Parse(Serialise(r)) == r for any r without two keys or two
// values of one key whose names differ only in case.
std::string Serialise(const Registry& registry);

// Key paths and value names compare as on Windows: without regard to case.
bool SameName(std::wstring_view a, std::wstring_view b);

} // namespace carryover::posix::registry
