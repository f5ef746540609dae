// A folder of the tool's own, known by its identity on the file system and held open while the
// tool works below it. Its path lies where standard users may create entries, so a path alone
// says nothing about what stands there: a link, or a folder made in the tool's place.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace carryover {

// What names one folder on one volume and survives a rename on it (Windows: the volume serial
// number and the 128-bit file ID; Linux: the device, the inode and the birth time, since an inode
// number freed is given out again at once).
struct FolderIdentity {
    std::uint64_t volume = 0;
    std::array<std::uint8_t, 16> file{};

    bool operator==(const FolderIdentity&) const = default;
};

// The folder at a path, opened without following a link (a reparse point), and shared with
// nobody who would rename or delete it (Windows; Linux has no such sharing) until Release.
class HeldFolder {
  public:
    explicit HeldFolder(const std::wstring& path);
    ~HeldFolder() { Release(); }
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;

    // A folder stands there and its identity was read.
    bool IsHeld() const { return identity_.has_value(); }
    // A link stands there: never entered, never taken for a folder.
    bool IsLink() const { return link_; }
    const std::optional<FolderIdentity>& Identity() const { return identity_; }

    // Lets the tool itself rename or delete the folder.
    void Release();

  private:
    std::intptr_t handle_ = -1;
    bool link_ = false;
    std::optional<FolderIdentity> identity_;
};

// Sixteen hexadecimal digits from the system's random source: a name nobody can make
// beforehand.
std::wstring RandomName();

} // namespace carryover
