/*
 * Cuts a path down to its volume name by text checks alone.
 */
#include "platform/volume_name.h"

namespace carryover {

std::wstring VolumeInFinalPath(const std::wstring& finalPath) {
    const std::wstring prefix = L"\\\\?\\Volume{";
    if (finalPath.compare(0, prefix.size(), prefix) != 0)
        return {};
    const std::size_t close = finalPath.find(L'}', prefix.size());
    // `Volume{}` and `Volume{a}b` give an empty result; `Volume{a}\b` is kept up to the brace.
    if (close == std::wstring::npos || close == prefix.size() ||
        (close + 1 < finalPath.size() && finalPath[close + 1] != L'\\'))
        return {};
    return finalPath.substr(0, close + 1);
}

} // namespace carryover
