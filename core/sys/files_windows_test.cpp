// The exact Windows calls behind the file seams: share modes, error codes,
// descriptors read back, identities against GetFileInformationByHandle.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <shellapi.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/sys/confined.h"
#include "core/sys/file_identity.h"
#include "core/sys/files.h"
#include "core/sys/internal/command_line.h"
#include "core/sys/internal/win.h"
#include "core/sys/internal/wine_windows_test.h"
#include "core/sys/link_stat.h"
#include "core/sys/path.h"
#include "core/sys/user.h"
#include "tests/support/test_support.h"

namespace zarn::sys {
namespace {

using internal::UnderWine;
using internal::Wide;

// Shows that the handle from OpenChosenExecutable pins the file: as long as it is held, what was
// checked is what will be run.
TEST(FilesWindowsTest, HeldCodexCanBeNeitherWrittenRenamedNorDeleted) {
  testing::TempDir dir;
  const std::string exe = dir.Sub("codex.exe");
  std::filesystem::copy_file(ZARN_TEST_CHILD, exe);
  auto held = OpenChosenExecutable(exe);
  ASSERT_TRUE(held.ok()) << held.error().text();
  // Offers all three share modes, so the refusal can only come from the handle already held and
  // not from what this call allows.
  HANDLE w = ::CreateFileW(Wide(exe).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(w, INVALID_HANDLE_VALUE);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // Renaming and deleting both need delete access, which the held handle does not share.
  EXPECT_FALSE(::MoveFileW(Wide(exe).c_str(), Wide(dir.Sub("moved.exe")).c_str()));
  EXPECT_FALSE(::DeleteFileW(Wide(exe).c_str()));
  // Reading stays possible: the loader opens it for the child.
  HANDLE r = ::CreateFileW(Wide(exe).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(r, INVALID_HANDLE_VALUE);
  ::CloseHandle(r);
  // Once the handle is gone the same delete works, which proves that the hold was the cause and
  // not the rights on the file.
  held->reset();
  EXPECT_TRUE(::DeleteFileW(Wide(exe).c_str()));
}

TEST(FilesWindowsTest, IdentityIsWhatTheHandleReports) {
  testing::TempDir dir;
  auto id = FolderIdentity(dir.path());
  ASSERT_TRUE(id.ok()) << id.error().text();
  // FILE_FLAG_BACKUP_SEMANTICS is required to open a folder with CreateFileW; without it the call
  // fails.
  HANDLE h = ::CreateFileW(Wide(dir.path()).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  BY_HANDLE_FILE_INFORMATION info{};
  ASSERT_TRUE(::GetFileInformationByHandle(h, &info));
  ::CloseHandle(h);
  EXPECT_EQ(id->volume, info.dwVolumeSerialNumber);
  // Windows reports the index in two halves. The high one is widened before the shift, as shifting
  // a 32-bit value by 32 is undefined; halves 1 and 2 give 0x100000002.
  EXPECT_EQ(id->index, (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
  EXPECT_EQ(id->createdNs, internal::UnixNs(info.ftCreationTime));
}

TEST(FilesWindowsTest, VersionIsWhatTheHandleReports) {
  testing::TempDir dir;
  testing::WriteFile(dir.Sub("f"), "12345");
  HANDLE h = ::CreateFileW(Wide(dir.Sub("f")).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Version, identity and the raw information are all taken from this one open handle, so the
  // comparisons below cannot be upset by a change of path in between.
  auto v = VersionOf(h);
  auto id = IdentityOf(h);
  FILE_BASIC_INFO basic{};
  ASSERT_TRUE(::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic));
  ::CloseHandle(h);
  ASSERT_TRUE(v.ok()) << v.error().text();
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(v->id, *id);
  EXPECT_EQ(v->size, 5u);
  // Splits the 64-bit change time into the two halves of a FILETIME, so that the expected value
  // goes through the same UnixNs conversion as a creation time does.
  FILETIME changed{static_cast<DWORD>(basic.ChangeTime.QuadPart & 0xFFFFFFFF),
                   static_cast<DWORD>(static_cast<uint64_t>(basic.ChangeTime.QuadPart) >> 32)};
  EXPECT_EQ(v->changedNs, internal::UnixNs(changed));
}

TEST(FilesWindowsTest, ErrorCodesKeepTheirMeaning) {
  testing::TempDir dir;
  auto root = ConfinedDir::Open(dir.path());
  ASSERT_TRUE(root.ok());
  auto missing = root->OpenRead("missing");
  ASSERT_FALSE(missing.ok());
  // Checks the raw Windows code and not just the kind, so a failure can still be traced to the
  // system's own reason.
  EXPECT_EQ(ErrnoOf(missing.error()), ERROR_FILE_NOT_FOUND);
  // These would be ordinary names on Linux. On Windows a backslash separates folders and a colon
  // introduces a drive or a named stream, so none of the three is a single plain element.
  for (const char* name : {"a\\b", "c:d", "a:stream"}) {
    auto st = root->Examine(name);
    ASSERT_FALSE(st.ok()) << name;
    EXPECT_EQ(KindOf(st.error()), OsKind::kInvalid) << name;
  }
  EXPECT_FALSE(ConfinedDir::Open(dir.Sub("missing")).ok());
}

TEST(FilesWindowsTest, LinksOnTheWayAreRefused) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.Sub("real"));
  // A real program lies behind the link, so the link is the one thing left that can cause the
  // refusal.
  std::filesystem::copy_file(ZARN_TEST_CHILD, dir.Sub("real") + "\\codex.exe");
  const bool made = ::CreateSymbolicLinkW(Wide(dir.Sub("link")).c_str(), Wide(dir.Sub("real")).c_str(),
                                          SYMBOLIC_LINK_FLAG_DIRECTORY | 0x2 /* unprivileged */);
  // The success value of the call is not enough: the attributes must show that a reparse point was
  // really made, or the checks below would test nothing.
  DWORD attrs = ::GetFileAttributesW(Wide(dir.Sub("link")).c_str());
  if (!made || attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    GTEST_SKIP() << "no symbolic link to test with: wine's CreateSymbolicLinkW reports success and makes nothing";
  }
  auto fd = OpenChosenExecutable(dir.Sub("link") + "\\codex.exe");
  ASSERT_FALSE(fd.ok());
  // The target exists and can be reached, so the answer has to be refused, not missing.
  EXPECT_TRUE(base::Is(fd.error(), kErrPathRefused));
  auto root = ConfinedDir::Open(dir.path());
  ASSERT_TRUE(root.ok());
  // Examine describes the link itself and not the folder it leads to.
  EXPECT_EQ((**root->Examine("link")).kind, FileInfo::Kind::kLink);
  EXPECT_FALSE(root->OpenDir("link").ok());
  EXPECT_EQ(WalkWithoutLinks(dir.Sub("link")).stop, Walk::Stop::kLink);
}

// Codex holds its writer lock as a byte-range lock: our one-byte read must
// then fail with ERROR_LOCK_VIOLATION.
TEST(FilesWindowsTest, AReadOfALockedFileIsALockViolation) {
  testing::TempDir dir;
  testing::WriteFile(dir.Sub("t.lock"), "");
  HANDLE holder = ::CreateFileW(Wide(dir.Sub("t.lock")).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  OVERLAPPED at{};
  // The range starts at offset 0 and has both halves of its length at the maximum. The file is
  // empty, but a lock may reach past the end, so even an attempt to read byte 0 meets it.
  ASSERT_TRUE(::LockFileEx(holder, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &at));
  auto root = ConfinedDir::Open(dir.path());
  ASSERT_TRUE(root.ok());
  // A byte-range lock does not hinder opening, so this succeeds and the lock shows itself at the
  // first read.
  auto fd = root->OpenRead("t.lock");
  ASSERT_TRUE(fd.ok()) << fd.error().text();
  char byte;
  // The lock belongs to the holder's handle, so a read through another handle is refused even
  // within the same process. The result is kept and the holder closed before anything is judged,
  // so no outcome leaves the file locked.
  auto n = ReadSome(fd->get(), &byte, 1);
  ::CloseHandle(holder);
  // Skips only when the read went through and wine is the reason; on Windows a successful read
  // goes on to fail the assertion.
  if (n.ok() && UnderWine()) {
    GTEST_SKIP() << "wine never fails a read for a byte-range lock (no error 33)";
  }
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(KindOf(n.error()), OsKind::kLockViolation);
}

// The DACL of a security descriptor as SDDL text; nullopt when it cannot
// be read. Frees the descriptor.
std::optional<std::string> SddlOf(DWORD got, PSECURITY_DESCRIPTOR sd) {
  // When the query failed there is no descriptor to free or to convert.
  if (got != ERROR_SUCCESS) return std::nullopt;
  LPWSTR text = nullptr;
  std::optional<std::string> sddl;
  // Asks for the DACL part alone, so owner and group do not appear in the text and cannot disturb
  // the comparison.
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                             nullptr)) {
    sddl = internal::Utf8(text);
    ::LocalFree(text);
  }
  ::LocalFree(sd);
  return sddl;
}

std::optional<std::string> DaclOf(const std::string& path) {
  // Points into the block behind sd and must not be freed by itself; SddlOf frees the whole block.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD got = ::GetNamedSecurityInfoW(Wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                      nullptr, &dacl, nullptr, &sd);
  return SddlOf(got, sd);
}

// The same query through an open handle, for a file the test still holds.
std::optional<std::string> DaclOf(HANDLE h) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD got = ::GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd);
  return SddlOf(got, sd);
}

TEST(FilesWindowsTest, OwnerOnlyFoldersCarryAProtectedDaclForTheUserAlone) {
  testing::TempDir dir;
  const std::string made = dir.Sub("private");
  ASSERT_TRUE(MakeDirs(made, 0700).ok());
  const auto read = DaclOf(made);
  ASSERT_TRUE(read.has_value());
  const std::string sddl = *read;
  // Must match the text MakeDirs builds its descriptor from. Reading it back unchanged shows that
  // no entry of the parent folder was added.
  const std::string want = "D:P(A;OICI;FA;;;" + CurrentUserId() + ")";
  // A difference is excused under wine alone; on Windows it reaches the comparison below and fails
  // there.
  if (sddl != want && UnderWine()) {
    GTEST_SKIP() << "wine does not keep the DACL given at creation (read back " << sddl << ")";
  }
  EXPECT_EQ(sddl, want);
}

TEST(FilesWindowsTest, ExclusiveFilesCarryAProtectedDaclForTheUserAlone) {
  testing::TempDir dir;
  auto root = ConfinedDir::Open(dir.path());
  ASSERT_TRUE(root.ok());
  auto made = root->CreateExclusive("private");
  ASSERT_TRUE(made.ok()) << made.error().text();
  const auto read = DaclOf(made->get());
  ASSERT_TRUE(read.has_value());
  const std::string sddl = *read;
  // Unlike the folder's entry this one has no OICI, since a file has nothing inside that could
  // inherit it.
  const std::string want = "D:P(A;;FA;;;" + CurrentUserId() + ")";
  if (sddl != want && UnderWine()) {
    GTEST_SKIP() << "wine does not keep the DACL given at creation (read back " << sddl << ")";
  }
  EXPECT_EQ(sddl, want);
}

// A folder that already existed, and a marker file, end up owner-only.
TEST(FilesWindowsTest, RestrictedFoldersAndOwnerOnlyWritesCarryTheUserAlone) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.Sub("data"));
  // The folder was made with default rights just before, so the expected DACL can only come from
  // this call.
  ASSERT_TRUE(RestrictToOwner(dir.Sub("data")).ok());
  ASSERT_TRUE(WriteOwnerOnly(dir.Sub("marker"), "off").ok());
  struct Case {
    std::string path, want;
  };
  for (const Case& c : {Case{dir.Sub("data"), "D:P(A;OICI;FA;;;" + CurrentUserId() + ")"},
                        Case{dir.Sub("marker"), "D:P(A;;FA;;;" + CurrentUserId() + ")"}}) {
    // A DACL that cannot be read becomes an empty string, which matches neither expectation and so
    // fails on Windows.
    const std::string sddl = DaclOf(c.path).value_or("");
    if (sddl != c.want && UnderWine()) {
      // Leaves the whole test and not just this round of the loop.
      GTEST_SKIP() << "wine does not keep a file's DACL (read back " << sddl << ")";
    }
    EXPECT_EQ(sddl, c.want) << c.path;
  }
}

TEST(FilesWindowsTest, OwnerOnlyWritesRefuseAReparsePoint) {
  testing::TempDir dir;
  testing::WriteFile(dir.Sub("target"), "keep");
  // Without the directory flag this makes a link to a file, which is what a write by path would
  // normally follow.
  const bool made = ::CreateSymbolicLinkW(Wide(dir.Sub("link")).c_str(), Wide(dir.Sub("target")).c_str(),
                                          0x2 /* unprivileged */);
  DWORD attrs = ::GetFileAttributesW(Wide(dir.Sub("link")).c_str());
  if (!made || attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    GTEST_SKIP() << "no symbolic link to test with: wine's CreateSymbolicLinkW reports success and makes nothing";
  }
  auto st = WriteOwnerOnly(dir.Sub("link"), "off");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(KindOf(st.error()), OsKind::kLink);
  // The old content proves that nothing was written through the link before the error came back.
  EXPECT_EQ(testing::ReadFile(dir.Sub("target")), "keep");
  auto seen = InspectNoFollow(dir.Sub("link"));
  ASSERT_TRUE(seen.ok() && seen->has_value());
  // The link is still a link: the refused write did not replace it with a new file either.
  EXPECT_EQ((*seen)->kind, LinkStat::Kind::kLink);
}

// The attributes behind LinkStat: read-only files lose their write bits,
// and the change time is FILE_BASIC_INFO's.
TEST(FilesWindowsTest, InspectionReadsTheBasicInformation) {
  testing::TempDir dir;
  testing::WriteFile(dir.Sub("ro"), "x");
  // Windows does not let a read-only file be deleted in the usual way, so the attribute is taken
  // off again at the end, before the temporary folder is cleared.
  ASSERT_TRUE(::SetFileAttributesW(Wide(dir.Sub("ro")).c_str(), FILE_ATTRIBUTE_READONLY));
  auto st = InspectNoFollow(dir.Sub("ro"));
  ASSERT_TRUE(st.ok() && st->has_value());
  // Octal 0100000 marks a regular file and 0444 gives read to owner, group and others. The write
  // bits are the ones the attribute takes away.
  EXPECT_EQ((*st)->mode, 0100444u);
  HANDLE h = ::CreateFileW(Wide(dir.Sub("ro")).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FILE_BASIC_INFO basic{};
  ASSERT_TRUE(::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic));
  ::CloseHandle(h);
  // Compared as the raw system value, with no conversion to Unix time on either side.
  EXPECT_EQ((*st)->changeTime, basic.ChangeTime.QuadPart);
  ::SetFileAttributesW(Wide(dir.Sub("ro")).c_str(), FILE_ATTRIBUTE_NORMAL);
}

// The NetBIOS name is the host name's first 15 characters, upper-cased.
TEST(FilesWindowsTest, TheHostNameIsTheDnsNameOfTheComputer) {
  wchar_t netbios[MAX_COMPUTERNAME_LENGTH + 1];
  // Goes in as the buffer size with room for the NUL and comes back as the length without it,
  // which is why the view below can use it directly.
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  ASSERT_TRUE(::GetComputerNameW(netbios, &n));
  std::string host = HostName();
  ASSERT_FALSE(host.empty());
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& c : host) c = static_cast<char>(::toupper(static_cast<unsigned char>(c)));
  // A host name shorter than 15 characters is compared whole, as substr stops at the end of the
  // string.
  EXPECT_EQ(host.substr(0, 15), internal::Utf8(std::wstring_view(netbios, n)));
}

// What CommandLineToArgvW gives back is exactly what went in.
TEST(FilesWindowsTest, CommandLinesSplitBackIntoTheirArguments) {
  // The arguments are the ones that quoting gets wrong most easily: spaces, a tab, an empty
  // string, quotes, and backslashes before a quote or at the end. Backslashes count as escapes
  // only in front of a quote, so their number matters there. The first element is a plain path
  // each time, because the splitter reads the program name by simpler rules.
  const std::vector<std::vector<std::string>> cases = {
      {"C:\\Tools\\codex.exe", "app-server"},
      {"C:\\Program Files\\x.exe", "a b", "", "q\"q", "end\\", "\\\\srv\\share\\", "x\\\"y", "tab\tz"},
      {"C:\\x.exe", "中文 参数", "\\\\\\\"", "\"\""},
  };
  for (const auto& argv : cases) {
    auto line = internal::WindowsCommandLine(argv);
    ASSERT_TRUE(line.has_value());
    int argc = 0;
    LPWSTR* split = ::CommandLineToArgvW(Wide(*line).c_str(), &argc);
    ASSERT_NE(split, nullptr);
    std::vector<std::string> back;
    // The array and its strings share one block, so they are copied out before the single
    // LocalFree.
    for (int i = 0; i < argc; ++i) back.push_back(internal::Utf8(split[i]));
    ::LocalFree(split);
    // Comparing whole vectors also catches a wrong count, such as an empty argument that got lost
    // or one that was split at a space.
    EXPECT_EQ(back, argv) << *line;
  }
}

}  // namespace
}  // namespace zarn::sys
