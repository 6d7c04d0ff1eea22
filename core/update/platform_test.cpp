/*
 * Checks the constants of both platform records and that tokenOf gets back the token setupName put
 * in. The table then shows what tokenOf leaves of names that fit only in part or not at all.
 */
#include "core/update/platform.h"

#include <gtest/gtest.h>

#include "core/update/errors.h"

namespace zarn::update {
namespace {

TEST(Platform, NamesSetupFilesAndReadsTheirTokensBack) {
  const std::string token = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  EXPECT_EQ(windowsPlatform().setupName(token), "Zarn-Windows-x64-Setup-" + token + ".exe");
  EXPECT_EQ(linuxPlatform().setupName(token), "Zarn-Linux-x64-Setup-" + token + ".run");
  EXPECT_EQ(windowsPlatform().text, "windows-amd64");
  EXPECT_EQ(linuxPlatform().text, "linux-amd64");
  EXPECT_EQ(windowsPlatform().feedPath, "/zarn/updates/windows.json");
  EXPECT_EQ(linuxPlatform().feedPath, "/zarn/updates/linux.json");
  // Compares addresses, since a refusal is known by the sentinel object itself.
  EXPECT_EQ(windowsPlatform().refusal, &kErrWindowsOnly);
  EXPECT_EQ(linuxPlatform().refusal, &kErrLinuxOnly);
  // Holds for builds other than Windows, where hostPlatform falls to the Linux record.
  EXPECT_EQ(&hostPlatform(), &linuxPlatform());

  struct Case {
    const platform* p;
    std::string name;
    std::string token;
  };
  // Matching is exact: without the hyphen the prefix stays, ".EXE" is not ".exe", and the Linux
  // record cuts nothing from a Windows name.
  const Case cases[] = {
      {&windowsPlatform(), "Zarn-Windows-x64-Setup-" + token + ".exe", token},
      {&windowsPlatform(), "Zarn-Windows-x64-Setup-.exe", ""},
      {&windowsPlatform(), "Zarn-Windows-x64-Setup-", ""},
      {&windowsPlatform(), "Zarn-Windows-x64-Setup" + token + ".exe", "Zarn-Windows-x64-Setup" + token},
      {&windowsPlatform(), "other.exe", "other"},
      {&windowsPlatform(), "Zarn-Windows-x64-Setup-" + token + ".EXE", token + ".EXE"},
      {&linuxPlatform(), "Zarn-Linux-x64-Setup-" + token + ".run", token},
      {&linuxPlatform(), "Zarn-Windows-x64-Setup-" + token + ".exe", "Zarn-Windows-x64-Setup-" + token + ".exe"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.p->tokenOf(c.name), c.token) << c.name;
}

}  // namespace
}  // namespace zarn::update
