#include "entry/command_line.h"

#include <string>

#include "platform/platform.h"

namespace carryover {

namespace {

// A day: longer than any installer waits.
constexpr int kLongestStallLimit = 86400;

struct NumberSwitch {
    const wchar_t* name;
    std::optional<int> Switches::*value;
    int highest; // values run from 0 to this
};

constexpr NumberSwitch kNumberSwitches[] = {
    {L"ExitCode", &Switches::exitCode, 3},
    {L"StallLimit", &Switches::stallLimit, kLongestStallLimit},
    {L"Move", &Switches::move, 1},
    {L"Level", &Switches::level, 3},
    {L"Destination", &Switches::destination, 4},
    {L"TimeDateFormat", &Switches::timeDateFormat, 3},
    {L"Utf8", &Switches::utf8, 1},
};

// The settings file keeps the log file's path in a buffer of MAX_PATH with its terminator.
constexpr std::size_t kLongestLogFile = MAX_PATH - 1;

// Digits only: a sign, a space or a trailing letter is a typo, not a number to guess at.
std::optional<int> Number(std::wstring_view text, int highest) {
    if (text.empty() || text.size() > 9)
        return std::nullopt;
    int value = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9')
            return std::nullopt;
        value = value * 10 + (c - L'0');
    }
    return value <= highest ? std::optional<int>(value) : std::nullopt;
}

// Sets the switch's value, or says why it cannot; an empty answer means it was taken.
std::wstring Take(const wchar_t* word, std::wstring_view name,
                  std::optional<std::wstring_view> value, Switches& switches) {
    for (const NumberSwitch& known : kNumberSwitches) {
        if (!SameWord(name, known.name))
            continue;
        std::optional<int> number = value ? Number(*value, known.highest) : std::nullopt;
        if (!number)
            return L"takes a number from 0 to " + std::to_wstring(known.highest);
        switches.*known.value = number;
        return {};
    }
    if (SameWord(name, L"LogFile")) {
        if (!value || value->empty() || value->size() > kLongestLogFile)
            return L"takes a path of 1 to " + std::to_wstring(kLongestLogFile) + L" characters";
        switches.logFile = std::wstring(*value);
        return {};
    }
    if (SameWord(name, L"Rollback")) {
        if (value)
            return L"takes no value";
        // A rollback that runs BackupData would say nothing true of itself.
        if (!SameWord(word, L"RestoreData"))
            return L"for RestoreData only";
        switches.rollback = true;
        return {};
    }
    return L"no such setting";
}

// The setting `name` names, spelt as the switch spells it; nothing for no setting.
std::optional<std::wstring> SettingNamed(std::wstring_view name) {
    for (const NumberSwitch& known : kNumberSwitches)
        if (SameWord(name, known.name))
            return known.name;
    for (const wchar_t* other : {L"LogFile", L"Rollback"})
        if (SameWord(name, other))
            return other;
    return std::nullopt;
}

// An argument split the ways an installer author may have meant a switch: "/Name=value",
// "-Name:value", "--name", "Name=value".
struct Spelling {
    bool slash = false; // starts with the one '/' of a switch
    bool equals = true; // no value, or one after '='
    std::wstring_view name;
    std::optional<std::wstring_view> value;
};

Spelling Spell(std::wstring_view argument) {
    Spelling spelling;
    spelling.slash = argument.starts_with(L'/');
    const std::size_t lead = argument.starts_with(L"--")                    ? 2
                             : spelling.slash || argument.starts_with(L'-') ? 1
                                                                            : 0;
    std::wstring_view text = argument.substr(lead);
    std::size_t split = text.find_first_of(L"=:");
    spelling.name = text.substr(0, split);
    if (split != std::wstring_view::npos) {
        spelling.value = text.substr(split + 1);
        spelling.equals = text[split] == L'=';
    }
    return spelling;
}

void Refuse(std::wstring_view argument, const std::wstring& why, Switches& switches) {
    switches.refused.push_back(std::wstring(argument) + L" (" + why + L")");
}

// A setting's name in another form is an installer's switch all the same: passed over, it
// would leave an opt-in it meant off without a word.
void ReadMisspelt(std::wstring_view argument, const Spelling& spelling, const std::wstring& name,
                  Switches& switches) {
    if (name == L"ExitCode" && spelling.value && Number(*spelling.value, 0))
        switches.exitCodeOff = true;
    Refuse(argument, L"write it /" + name + (name == L"Rollback" ? L"" : L"=<value>"), switches);
}

void Read(const wchar_t* word, std::wstring_view argument, Switches& switches) {
    const Spelling spelling = Spell(argument);
    if (spelling.slash && spelling.equals) {
        std::wstring why = Take(word, spelling.name, spelling.value, switches);
        if (!why.empty())
            Refuse(argument, why, switches);
    } else if (const std::optional<std::wstring> name = SettingNamed(spelling.name)) {
        ReadMisspelt(argument, spelling, *name, switches);
    } else if (spelling.slash) {
        Refuse(argument, L"no such setting", switches);
    }
}

} // namespace

bool SameWord(std::wstring_view text, std::wstring_view word) {
    auto fold = [](wchar_t c) { return c >= L'a' && c <= L'z' ? c - L'a' + L'A' : c; };
    if (text.size() != word.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (fold(text[i]) != fold(word[i]))
            return false;
    return true;
}

bool IsCommand(const wchar_t* word) {
    return word && (SameWord(word, L"BackupData") || SameWord(word, L"RestoreData"));
}

Switches ReadSwitches(wchar_t* const* argv) {
    Switches switches;
    if (!argv[0] || !argv[1])
        return switches;
    for (wchar_t* const* argument = argv + 2; *argument; ++argument)
        Read(argv[1], *argument, switches);
    return switches;
}

void ApplySwitches(const Switches& switches, LogSettings& settings) {
    if (switches.level)
        settings.SetLevel(*switches.level);
    if (switches.destination)
        settings.SetDestination(*switches.destination);
    if (switches.timeDateFormat)
        settings.SetTimeDateFormat(*switches.timeDateFormat);
    if (switches.logFile)
        settings.SetLogFile(*switches.logFile);
    if (switches.utf8)
        settings.SetUtf8(*switches.utf8);
}

} // namespace carryover
