// Where the stand-in behaves as NTFS because the tool relies on it: a file's several names, a
// link set on a held folder, lists passed down, and the privileges an elevated run must enable.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "platform/held_folder.h"
#include "platform/links.h"
#include "platform/posix/access_model.h"
#include "platform/posix/held.h"
#include "platform/posix/machine.h"
#include "platform/posix/winapi.h"
#include "platform/security.h"
#include "support/temp_dir.h"

namespace carryover {
namespace {

namespace fs = std::filesystem;

// A stand-in machine of its own for each test, with an empty drive C.
class NtfsRules : public ::testing::Test {
  protected:
    NtfsRules() {
        if (const char* old = std::getenv("CARRYOVER_ROOT"))
            saved_ = old;
        setenv("CARRYOVER_ROOT", machine_.path().c_str(), 1);
        fs::create_directory(machine_ / "C");
    }
    ~NtfsRules() override {
        if (saved_)
            setenv("CARRYOVER_ROOT", saved_->c_str(), 1);
        else
            unsetenv("CARRYOVER_ROOT");
    }

    fs::path OnC(const std::string& relative) const { return machine_ / "C" / relative; }

    static void Write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

  private:
    TempDir machine_;
    std::optional<std::string> saved_;
};

std::vector<std::wstring> NamesOf(const std::wstring& path) {
    std::vector<std::wstring> names;
    wchar_t name[MAX_PATH];
    DWORD length = MAX_PATH;
    HANDLE find = FindFirstFileNameW(path.c_str(), 0, &length, name);
    if (find == INVALID_HANDLE_VALUE)
        return names;
    do
        names.emplace_back(name);
    while ((length = MAX_PATH, FindNextFileNameW(find, &length, name)));
    FindClose(find);
    std::sort(names.begin(), names.end());
    return names;
}

// A user may give a file they cannot write a second name in a folder they can: every name is the
// one file, so a copy by name reads its data, and its owner and list are the same by any name.
TEST_F(NtfsRules, EveryNameOfAFileIsTheOneFile) {
    Write(OnC("ProgramData/secret.txt"), "only SYSTEM");
    fs::create_directories(OnC("Data/Profiles"));
    fs::create_hard_link(OnC("ProgramData/secret.txt"), OnC("Data/Profiles/innocent.txt"));
    Write(OnC("Data/alone.txt"), "one name");

    const std::vector<std::wstring> both = {L"\\Data\\Profiles\\innocent.txt",
                                            L"\\ProgramData\\secret.txt"};
    EXPECT_EQ(NamesOf(L"C:\\Data\\Profiles\\innocent.txt"), both);
    EXPECT_EQ(NamesOf(L"C:\\ProgramData\\secret.txt"), both);
    EXPECT_EQ(NamesOf(L"C:\\Data\\alone.txt"), std::vector<std::wstring>{L"\\Data\\alone.txt"});

    ASSERT_TRUE(ApplyOwnEntries(L"C:\\ProgramData\\secret.txt", L"O:BAD:P(A;;FA;;;SY)"));
    {
        RestorePrivilege privilege;
        ASSERT_TRUE(ApplyOwner(L"C:\\ProgramData\\secret.txt", L"O:S-1-5-21-0-0-0-4242D:"));
    }
    const std::optional<OwnSecurity> other =
        ReadOwnSecurity(L"C:\\Data\\Profiles\\innocent.txt", true);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->text, L"O:S-1-5-21-0-0-0-4242D:P(A;;FA;;;SY)");
}

TEST_F(NtfsRules, AFileNameSearchNeedsAFileOnADrive) {
    wchar_t name[MAX_PATH];
    DWORD length = MAX_PATH;
    EXPECT_EQ(FindFirstFileNameW(L"C:\\missing.txt", 0, &length, name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    Write(OnC("a/long name of a file.txt"), "x");
    length = 4;
    EXPECT_EQ(FindFirstFileNameW(L"C:\\a\\long name of a file.txt", 0, &length, name),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(length, 27u) << "the length the name needs, its terminator included";
}

// The tool's holds share writing, and a reparse point needs only a handle opened for writing: an
// empty folder the tool holds can become a link where it stands; one with an entry cannot. The
// hold keeps the folder it opened, which no longer stands at the name.
TEST_F(NtfsRules, AnEmptyHeldFolderCanBecomeALinkWhereItStands) {
    struct Case {
        const char* entry; // made in the folder first, or none
        bool becomesLink;
    } cases[] = {{nullptr, true}, {"file.txt", false}, {"sub/", false}};
    for (const Case& c : cases) {
        fs::remove_all(OnC("Data"));
        fs::create_directories(OnC("Data/held"));
        fs::create_directories(OnC("Windows"));
        if (c.entry && std::string(c.entry).ends_with('/'))
            fs::create_directory(OnC("Data/held") / c.entry);
        else if (c.entry)
            Write(OnC("Data/held") / c.entry, "x");
        HeldFolder held(L"C:\\Data\\held", HeldFolder::kHoldToPlace);
        ASSERT_TRUE(held.IsHeld());
        const bool set = posix::SetReparsePointOnFolder(OnC("Data/held"), OnC("Windows"));
        const DWORD error = GetLastError();
        EXPECT_EQ(set, c.becomesLink) << (c.entry ? c.entry : "empty");
        EXPECT_EQ(ReadLink(L"C:\\Data\\held").has_value(), c.becomesLink);
        if (!c.becomesLink)
            EXPECT_EQ(error, static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
        else
            EXPECT_FALSE(held.RenameTo(L"C:\\Data\\placed"))
                << "the hold renames only the folder it holds, never the link";
        EXPECT_TRUE(fs::is_directory(OnC("Windows"))) << "the link's target is untouched";
    }
}

std::string Stored(const fs::path& path) {
    return posix::ToUtf8(posix::EffectiveList(path.string()));
}

// A list set on a folder reaches every entry below that only inherits, by the flags of each
// entry; a protected entry stops it, with all below it. Every entry reached is one security
// descriptor written, which is what makes a put-back of lists cost more than its entries.
TEST_F(NtfsRules, AListSetOnAFolderPassesDownToWhatOnlyInherits) {
    Write(OnC("Data/a.txt"), "x");
    Write(OnC("Data/sub/b.txt"), "x");
    Write(OnC("Data/closed/c.txt"), "x");
    Write(OnC("Data/own/d.txt"), "x");
    ASSERT_TRUE(ApplyOwnEntries(L"C:\\Data\\closed", L"O:BAD:P(A;OICI;FA;;;SY)"));
    ASSERT_TRUE(ApplyOwnEntries(L"C:\\Data\\own", L"O:BAD:(A;;FR;;;NS)"));
    const std::uint64_t before = posix::SecurityDescriptorWrites();
    ASSERT_TRUE(
        ApplyOwnEntries(L"C:\\Data", L"O:BAD:P(A;OICI;FA;;;BA)(A;CI;0x1200a9;;;BU)(A;OI;FR;;;WD)"));
    // Data, a.txt, sub, b.txt, own, d.txt: not closed nor what lies in it.
    EXPECT_EQ(posix::SecurityDescriptorWrites() - before, 6u);
    struct Case {
        const char* entry;
        std::string list;
    } cases[] = {
        {"Data/a.txt", "D:(A;ID;FA;;;BA)(A;ID;FR;;;WD)"},
        {"Data/sub", "D:(A;OICIID;FA;;;BA)(A;CIID;0x1200a9;;;BU)(A;OIIOID;FR;;;WD)"},
        {"Data/sub/b.txt", "D:(A;ID;FA;;;BA)(A;ID;FR;;;WD)"},
        {"Data/own", "D:(A;;FR;;;NS)(A;OICIID;FA;;;BA)(A;CIID;0x1200a9;;;BU)(A;OIIOID;FR;;;WD)"},
        {"Data/closed", "D:P(A;OICI;FA;;;SY)"},
        {"Data/closed/c.txt", "D:(A;ID;FA;;;SY)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Stored(OnC(c.entry)), c.list) << c.entry;
    // A rename keeps what an entry stores, and so what it passes down.
    fs::rename(OnC("Data/own"), OnC("own"));
    EXPECT_EQ(Stored(OnC("own")), cases[3].list);
    EXPECT_EQ(Stored(OnC("own/d.txt")), "D:(A;ID;FA;;;BA)(A;ID;FR;;;WD)");
}

// NP passes an entry one level down and no further; IO keeps it off the folder itself.
TEST(PassedDown, FollowsTheInheritanceFlags) {
    struct Case {
        const wchar_t* entry;
        const wchar_t* toFile;
        const wchar_t* toFolder;
    } cases[] = {
        {L"(A;;FA;;;BA)", L"", L""},
        {L"(A;OI;FA;;;BA)", L"(A;ID;FA;;;BA)", L"(A;OIIOID;FA;;;BA)"},
        {L"(A;CI;FA;;;BA)", L"", L"(A;CIID;FA;;;BA)"},
        {L"(A;OICINP;FA;;;BA)", L"(A;ID;FA;;;BA)", L"(A;ID;FA;;;BA)"},
        {L"(A;OINP;FA;;;BA)", L"(A;ID;FA;;;BA)", L""},
        {L"(A;OICIIO;FA;;;BA)", L"(A;ID;FA;;;BA)", L"(A;OICIID;FA;;;BA)"},
    };
    for (const Case& c : cases) {
        const std::wstring list = std::wstring(L"D:") + c.entry;
        EXPECT_EQ(posix::PassedDown(list, false), c.toFile) << posix::ToUtf8(c.entry);
        EXPECT_EQ(posix::PassedDown(list, true), c.toFolder) << posix::ToUtf8(c.entry);
    }
}

// LocalSystem and an elevated administrator hold the backup and restore privileges disabled: a
// folder whose list shuts them out opens for listing, holding or reading its list only with the
// backup privilege enabled on the thread, and takes a list or an owner only with the restore
// privilege. Opening it for its identity alone needs neither.
TEST_F(NtfsRules, AFolderClosedToTheAdministratorsNeedsTheirPrivilegesEnabled) {
    ASSERT_EQ(geteuid(), 0u) << "an elevated run";
    struct Case {
        const char* how;
        void (*close)(const fs::path&);
    } cases[] = {
        {"mode", [](const fs::path& p) { fs::permissions(p, fs::perms::none); }},
        {"list",
         [](const fs::path& p) {
             ASSERT_TRUE(ApplyOwnEntries(p.wstring(), L"O:BAD:P(A;OICI;FA;;;S-1-5-21-0-0-0-4242)"));
         }},
    };
    for (const Case& c : cases) {
        fs::remove_all(OnC("Data"));
        Write(OnC("Data/closed/secret.txt"), "x");
        c.close(OnC("Data/closed"));
        ASSERT_EQ(lchown(OnC("Data/closed").c_str(), 4242, -1), 0);
        const std::wstring path = L"C:\\Data\\closed";
        WIN32_FIND_DATAW entry;
        EXPECT_EQ(FindFirstFileW((path + L"\\*").c_str(), &entry), INVALID_HANDLE_VALUE) << c.how;
        EXPECT_FALSE(HeldFolder(path).IsHeld()) << c.how;
        EXPECT_TRUE(HeldFolder(path, HeldFolder::kIdentityOnly).IsHeld()) << c.how;
        EXPECT_FALSE(ReadOwnSecurity(path, true)) << c.how;
        EXPECT_FALSE(ApplyOwnEntries(path, L"O:BAD:P(A;OICI;FA;;;BA)")) << c.how;
        {
            const BackupPrivilegeOnThisThread backup;
            EXPECT_TRUE(HeldFolder(path).IsHeld()) << c.how;
            EXPECT_TRUE(ReadOwnSecurity(path, true)) << c.how;
            EXPECT_FALSE(ApplyOwnEntries(path, L"O:BAD:P(A;OICI;FA;;;BA)"))
                << c.how << ": reading is not writing";
            bool otherThread = true;
            std::thread([&] { otherThread = HeldFolder(path).IsHeld(); }).join();
            EXPECT_FALSE(otherThread) << c.how << ": the privilege is this thread's";
        }
        EXPECT_FALSE(HeldFolder(path).IsHeld()) << c.how << ": disabled again";
        const RestorePrivilege restore;
        EXPECT_TRUE(ApplyOwnEntries(path, L"O:BAD:P(A;OICI;FA;;;BA)")) << c.how;
    }
}

} // namespace
} // namespace carryover
