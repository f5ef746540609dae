#include "platform/held_folder.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/posix/winapi.h"
#include "support/temp_dir.h"

namespace carryover {
namespace {

namespace fs = std::filesystem;

// Host paths starting with '/' reach the stand-in's calls as they are.
std::wstring Wide(const fs::path& path) {
    std::string text = path.string();
    return std::wstring(text.begin(), text.end());
}

TEST(HeldFolder, TellsAFolderFromALinkToOne) {
    TempDir dir;
    fs::create_directory(dir / "folder");
    fs::create_directory_symlink(dir / "folder", dir / "link");
    HeldFolder folder(Wide(dir / "folder"));
    HeldFolder link(Wide(dir / "link"));
    EXPECT_TRUE(folder.IsHeld());
    EXPECT_FALSE(folder.IsLink());
    EXPECT_FALSE(link.IsHeld()) << "a link is never taken for the folder it points to";
    EXPECT_TRUE(link.IsLink());
    EXPECT_FALSE(HeldFolder(Wide(dir / "missing")).IsHeld());
}

// ext4 gives a freed inode number out again at once: the identity must still tell the folders
// apart, and a rename must keep it.
TEST(HeldFolder, IdentitySurvivesARenameButNotAFolderMadeAgain) {
    TempDir dir;
    fs::create_directory(dir / "a");
    const auto first = HeldFolder(Wide(dir / "a")).Identity();
    fs::rename(dir / "a", dir / "b");
    EXPECT_EQ(HeldFolder(Wide(dir / "b")).Identity(), first);
    fs::remove(dir / "b");
    fs::create_directory(dir / "a");
    EXPECT_NE(HeldFolder(Wide(dir / "a")).Identity(), first);
}

// As on Windows, where the handle shares no delete: nothing renames or removes a held folder
// until it is released.
TEST(HeldFolder, CannotBeRenamedOrRemovedWhileHeld) {
    TempDir dir;
    fs::create_directory(dir / "a");
    HeldFolder held(Wide(dir / "a"));
    EXPECT_FALSE(MoveFileW(Wide(dir / "a").c_str(), Wide(dir / "b").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(RemoveDirectoryW(Wide(dir / "a").c_str()));
    held.Release();
    EXPECT_TRUE(MoveFileW(Wide(dir / "a").c_str(), Wide(dir / "b").c_str()));
}

// A handle open below a folder without delete sharing keeps the folder's name as it is, on NTFS:
// neither the rename nor the delete of any folder above a hold goes through, the hold's own rename
// included, until the hold below is released; a hold beside the folder blocks nothing.
TEST(HeldFolder, AHoldBelowKeepsEveryFolderAboveItInPlace) {
    struct Case {
        const char* held; // below "top"
        bool blocks;
    } cases[] = {{"top/a", true}, {"top/a/b/c", true}, {"beside", false}};
    for (const Case& c : cases) {
        TempDir dir;
        fs::create_directories(dir / "top/a/b/c");
        fs::create_directory(dir / "beside");
        HeldFolder held(Wide(dir / c.held));
        ASSERT_TRUE(held.IsHeld());
        EXPECT_EQ(!MoveFileW(Wide(dir / "top").c_str(), Wide(dir / "moved").c_str()), c.blocks)
            << c.held;
        if (c.blocks) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
            HeldFolder place(Wide(dir / "top"), HeldFolder::kHoldToPlace);
            EXPECT_FALSE(place.RenameTo(Wide(dir / "placed"))) << "the hold's own rename too";
            SHFILEOPSTRUCTW remove{nullptr,   FO_DELETE, nullptr, nullptr,
                                   FOF_NO_UI, FALSE,     nullptr, nullptr};
            std::wstring from = Wide(dir / "top") + L'\0';
            remove.pFrom = from.c_str();
            SHFileOperationW(&remove);
            EXPECT_TRUE(fs::exists(dir / c.held)) << "the shell's delete leaves the tree";
            place.Release();
        }
        held.Release();
        const fs::path top = fs::exists(dir / "top") ? dir / "top" : dir / "moved";
        EXPECT_TRUE(MoveFileW(Wide(top).c_str(), Wide(dir / "last").c_str())) << c.held;
    }
}

// Windows checks sharing only against opens granted read, write, execute or delete access: a
// handle that reads the data folder's attributes for its identity blocks nobody's rename.
TEST(HeldFolder, AFolderOnlyIdentifiedCanBeRenamed) {
    TempDir dir;
    fs::create_directory(dir / "a");
    HeldFolder identified(Wide(dir / "a"), HeldFolder::kIdentityOnly);
    ASSERT_TRUE(identified.IsHeld());
    EXPECT_TRUE(MoveFileW(Wide(dir / "a").c_str(), Wide(dir / "b").c_str()));
    HeldFolder held(Wide(dir / "b"));
    HeldFolder(Wide(dir / "b"), HeldFolder::kIdentityOnly).Release();
    EXPECT_FALSE(MoveFileW(Wide(dir / "b").c_str(), Wide(dir / "c").c_str()))
        << "releasing an identity does not release a hold";
}

} // namespace
} // namespace carryover
