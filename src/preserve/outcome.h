// What an operation of a mode leaves behind, told the way an administrator reads it in the run's
// one outcome record, and whether state that exists is left unsaved.
#pragma once

#include <string>

#include "trace/trace.h"

namespace carryover {

struct Outcome {
    TraceLevel level = INF; // ERR: state that exists is not saved, or a backup is left behind
    std::wstring text;
    // The state was carried, and another copy of it was kept aside where no run deletes it: the
    // customer or an administrator decides between the two.
    bool setAside = false;
    // There was nothing to carry: no data folder yet, no ActiveDate, no saved copy to bring back.
    bool nothingThere = false;
    // RestoreData: no data folder holds the backup's data, and the backup is kept. The product
    // would start on its defaults; a kept data folder that differs is not this.
    bool notRestored = false;

    bool AtRisk() const { return level == ERR; }
};

inline Outcome Done(std::wstring text) {
    return {INF, std::move(text)};
}
inline Outcome Warned(std::wstring text) {
    return {WRN, std::move(text)};
}
inline Outcome CarriedWithCopyAside(std::wstring text) {
    return {WRN, std::move(text), true};
}
inline Outcome NothingThere(std::wstring text) {
    return {INF, std::move(text), false, true};
}
inline Outcome AtRisk(std::wstring text) {
    return {ERR, std::move(text)};
}

// "412 files, 18.3 MB": what a tree holds, in the units Windows shows sizes in.
std::wstring DescribeAmount(unsigned long long files, unsigned long long bytes);
// "18.3 MB", "5 bytes".
std::wstring DescribeBytes(unsigned long long bytes);

} // namespace carryover
