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

    // Windows gives a volume's serial number in 64 bits with the 128-bit file ID and in 32 bits
    // (the low half of the same number) with the 64-bit file index: a record written from one form
    // must still name the folder when the other is read.
    bool operator==(const FolderIdentity& other) const {
        return file == other.file && SameVolume(volume, other.volume);
    }

    static bool SameVolume(std::uint64_t a, std::uint64_t b) {
        if (a == b)
            return true;
        const bool aShort = (a >> 32) == 0, bShort = (b >> 32) == 0;
        return (aShort || bShort) && static_cast<std::uint32_t>(a) == static_cast<std::uint32_t>(b);
    }
};

// The folder at a path, opened without following a link (a reparse point). A folder of the tool's
// own is held: opened with an access that sharing applies to (listing it), shared with nobody who
// would rename or delete it until Release. The data folder is only identified: opened for its
// attributes alone, which every other open may share, so that a data folder that shuts out the
// Administrators can still be told by its identity. A folder held to be placed is held, and the
// hold itself may rename it and set its access: what was checked is what is moved and opened up;
// one held to be secured may only have its access set (it opens where another program holds the
// folder without delete sharing).
class HeldFolder {
  public:
    enum Access { kHold, kIdentityOnly, kHoldToPlace, kHoldToSecure };

    explicit HeldFolder(const std::wstring& path, Access access = kHold);
    ~HeldFolder() { Release(); }
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;

    // A folder stands there and its identity was read.
    bool IsHeld() const { return identity_.has_value(); }
    // A link stands there: never entered, never taken for a folder.
    bool IsLink() const { return link_; }
    const std::optional<FolderIdentity>& Identity() const { return identity_; }

    // Renames the folder held to be placed to `path`, never over an entry there, through the hold;
    // false, with the system's error, when refused.
    bool RenameTo(const std::wstring& path);

    // Lets the tool itself rename or delete the folder.
    void Release();

    // The platform's handle, for the platform layer's calls through the hold.
    std::intptr_t Native() const { return handle_; }

  private:
    void GiveUpDeleteAccess();

    std::wstring path_;
    std::intptr_t handle_ = -1;
    bool holds_ = false;
    bool link_ = false;
    std::optional<FolderIdentity> identity_;
};

// Sixteen hexadecimal digits from the system's random source: a name nobody can make
// beforehand.
std::wstring RandomName();

} // namespace carryover
