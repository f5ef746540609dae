// The stand-in's registry file. Whatever a file holds, once read it is written back so that
// reading the result gives the same keys and values; and any registry the program can make
// (any value type and bytes under ordinary names) survives being written and read back.
#include "fuzz_input.h"

#include <string_view>

#include "platform/posix/registry_file.h"

namespace registry = carryover::posix::registry;
using fuzzing::Require;

namespace {

void CheckFileRoundTrip(std::string_view file) {
    std::optional<registry::Registry> read = registry::Parse(file);
    if (!read)
        return; // refused: the file is left alone
    std::string written = registry::Serialise(*read);
    std::optional<registry::Registry> again = registry::Parse(written);
    Require(again.has_value(), "a written registry can be read");
    Require(*again == *read, "reading what was written gives the same registry");
    Require(registry::Serialise(*again) == written, "writing is stable");
}

// Names as the program makes them: printable, no two alike but for case.
std::wstring TakeName(FuzzedDataProvider& data, std::size_t index) {
    std::wstring name = fuzzing::TakeText(data, 40);
    for (wchar_t& unit : name)
        if (unit < 0x20 || unit == 0x7F || (unit >= 0xD800 && unit <= 0xDFFF))
            unit = L'_';
    return name + L"#" + std::to_wstring(index);
}

registry::Registry TakeRegistry(FuzzedDataProvider& data) {
    registry::Registry made;
    std::size_t keys = data.ConsumeIntegralInRange<std::size_t>(1, 4);
    for (std::size_t k = 0; k < keys; ++k) {
        registry::Key key{L"HKEY_LOCAL_MACHINE\\SOFTWARE\\" + TakeName(data, k), {}};
        std::size_t values = data.ConsumeIntegralInRange<std::size_t>(0, 5);
        for (std::size_t v = 0; v < values; ++v) {
            registry::Value value;
            value.name = v == 0 && data.ConsumeBool() ? L"" : TakeName(data, v);
            value.type = data.ConsumeBool() ? data.ConsumeIntegralInRange<DWORD>(0, 11)
                                            : data.ConsumeIntegral<DWORD>();
            value.data = data.ConsumeBytes<std::uint8_t>(data.ConsumeIntegralInRange(0, 300));
            key.values.push_back(std::move(value));
        }
        made.push_back(std::move(key));
    }
    return made;
}

void CheckMadeRoundTrip(FuzzedDataProvider& data) {
    registry::Registry made = TakeRegistry(data);
    std::optional<registry::Registry> read = registry::Parse(registry::Serialise(made));
    Require(read.has_value(), "a written registry can be read");
    Require(*read == made, "every value keeps its type and bytes");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    CheckFileRoundTrip(std::string_view(reinterpret_cast<const char*>(bytes), size));
    FuzzedDataProvider data(bytes, size);
    CheckMadeRoundTrip(data);
    return 0;
}
