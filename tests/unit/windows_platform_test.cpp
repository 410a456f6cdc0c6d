// The Windows forms of the platform layer, checked against what Windows
// itself reports (built for Windows only).
#include <windows.h>
#include <aclapi.h>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/windows/win_util.h"
#include "storage/files.h"
#include "test_support.h"

namespace wm {
namespace {

// The entries of a file's access list: count, and whether the list is
// protected from the folder's.
struct AclShape {
  // Number of entries in the file's access list; it stays 0 when the security lookup fails or the
  // file has no list at all.
  DWORD entries = 0;
  bool protectedList = false;
  // True only when the list has at least one entry and every entry is an access-allowed entry
  // naming the SID of the user running the test process.
  bool onlyCurrentUser = false;
};

// Reads the file's access list with GetNamedSecurityInfoW. If that lookup fails, the shape comes
// back with all defaults, so both the protection and owner-only checks read false rather than
// throwing.
AclShape aclOf(const std::string& path) {
  AclShape shape;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(platform::win::wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return shape;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  // SE_DACL_PROTECTED set means the list does not take entries inherited from the containing
  // folder.
  shape.protectedList = control & SE_DACL_PROTECTED;
  ACL_SIZE_INFORMATION info{};
  // With no list present, entries stays 0, which in turn leaves onlyCurrentUser false below.
  if (dacl && GetAclInformation(dacl, &info, sizeof info, AclSizeInformation)) shape.entries = info.AceCount;
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD len = 0;
  // The first call passes no buffer and only reports in len how many bytes the TokenUser data
  // needs; the second call fills a buffer of that size.
  GetTokenInformation(token, TokenUser, nullptr, 0, &len);
  std::vector<unsigned char> buf(len);
  GetTokenInformation(token, TokenUser, buf.data(), len, &len);
  CloseHandle(token);
  PSID me = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  // Starts true only if there is something to check; any entry that is not an allow entry, or
  // names another SID, clears it and nothing sets it back.
  shape.onlyCurrentUser = shape.entries > 0;
  for (DWORD i = 0; i < shape.entries; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace)) || ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE ||
        !EqualSid(reinterpret_cast<PSID>(&ace->SidStart), me))
      shape.onlyCurrentUser = false;
  }
  // The descriptor was allocated by GetNamedSecurityInfoW and is released here; dacl points into
  // it, so it must not be read after this line.
  LocalFree(sd);
  return shape;
}

TEST(WindowsPlatform, OwnerOnlyModesBecomeAnAccessListForTheUserAlone) {
  test::TempDir dir;
  const std::string secret = dir.file("secret.json");
  // writeFileAtomic returns an error value that tests false on success; 0600 is an owner-only
  // POSIX mode, which should become a protected list holding only this user.
  ASSERT_FALSE(writeFileAtomic(secret, "{}", 0600));
  const AclShape s = aclOf(secret);
  EXPECT_TRUE(s.protectedList);
  EXPECT_TRUE(s.onlyCurrentUser) << s.entries << " entries";

  // A mode others may read keeps what the folder hands down.
  const std::string open = dir.file("open.txt");
  // 0644 grants read to others, so the folder's inherited entries must stay and the list must not
  // be protected.
  ASSERT_FALSE(writeFileAtomic(open, "x", 0644));
  EXPECT_FALSE(aclOf(open).protectedList);
}

TEST(WindowsPlatform, AtomicWriteReplacesAnExistingFile) {
  test::TempDir dir;
  const std::string path = dir.file("state.json");
  ASSERT_FALSE(writeFileAtomic(path, "first"));
  ASSERT_FALSE(writeFileAtomic(path, "second\nline"));
  auto back = readFile(path);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "second\nline");  // replaced, and no text-mode \r added
}

TEST(WindowsPlatform, MachineIdIsTheRegistrysMachineGuid) {
  wchar_t value[128] = {};
  // RegGetValueW takes the buffer size in bytes, not wide characters, hence sizeof rather than the
  // element count.
  DWORD size = sizeof value;
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid", RRF_RT_REG_SZ,
                         nullptr, value, &size),
            ERROR_SUCCESS);
  // The platform layer's ID must equal the registry value after conversion from UTF-16 to a narrow
  // string.
  EXPECT_EQ(platform::machineID(), platform::win::narrow(value));
}

TEST(WindowsPlatform, ExecutableDirUsesForwardSlashes) {
  const std::string dir = platform::executableDir();
  ASSERT_FALSE(dir.empty());
  // Paths handed back on Windows must use '/' only, so that joining with "/" as on the next line
  // stays consistent.
  EXPECT_EQ(dir.find('\\'), std::string::npos) << dir;
  // The test binary itself must be found in the reported directory, proving the path is the
  // executable's and not the working directory.
  EXPECT_TRUE(fileExists(dir + "/wickmere_unit_tests.exe")) << dir;
}

}  // namespace
}  // namespace wm
