#include "core/sys/path_windows_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sys/internal/simple_lower.h"

namespace zarn::sys::winpath {
namespace {

struct Case {
  const char* in;
  const char* want;
};

TEST(WindowsPath, VolumeNameCoversDrivesUncAndDevicePaths) {
  const Case cases[] = {
      {R"(c:/foo/bar)", R"(c:)"},
      {R"(c:)", R"(c:)"},
      {R"(c)", R"()"},
      {R"()", R"()"},
      {R"(\\\host\)", R"(\\\host)"},
      {R"(//host)", R"(\\host)"},
      {R"(\\host\)", R"(\\host\)"},
      {R"(//host/share/)", R"(\\host\share)"},
      {R"(\\host\share\\foo\\\bar)", R"(\\host\share)"},
      {R"(//.)", R"(\\.)"},
      {R"(//./)", R"(\\.\)"},
      {R"(//./NUL)", R"(\\.\NUL)"},
      {R"(//?/)", R"(\\?\)"},
      {R"(/??/NUL)", R"(\??\NUL)"},
      {R"(//./C:/a/b/c)", R"(\\.\C:)"},
      {R"(\\?\C:\Tools\codex.exe)", R"(\\?\C:)"},
      {R"(//./UNC/host/share/a/b/c)", R"(\\.\UNC\host\share)"},
      {R"(//./UNC/host\)", R"(\\.\UNC\host\)"},
      {R"(\\?\UNC\server\share)", R"(\\?\UNC)"},
  };
  for (const Case& c : cases) EXPECT_EQ(VolumeName(c.in), c.want) << c.in;
}

TEST(WindowsPath, IsAbsNeedsADriveRootUncOrDevicePath) {
  const struct {
    const char* in;
    bool want;
  } cases[] = {
      {R"(C:\)", true},          {R"(c:\a\b)", true},        {R"(c:/a/b)", true},
      {R"(\\host\share)", true}, {R"(//host/share/x)", true}, {R"(\\?\a\b\c)", true},
      {R"(\\.\C:\x)", true},     {R"(\??\a\b\c)", true},      {R"(c\)", false},
      {R"(c::)", false},         {R"(c:)", false},            {R"(c:a\b)", false},
      {R"(/)", false},           {R"(\Windows)", false},      {R"()", false},
      {R"(Tools\codex.exe)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAbs(c.in), c.want) << c.in;
}

TEST(WindowsPath, CleanLikeGoAndNeverInventsAVolume) {
  const Case cases[] = {
      {R"()", R"(.)"},
      {R"(c:)", R"(c:.)"},
      {R"(c:\)", R"(c:\)"},
      {R"(c:\abc\def\..\..)", R"(c:\)"},
      {R"(c:\..\abc)", R"(c:\abc)"},
      {R"(c:abc\..\..\.\.\..\def)", R"(c:..\..\def)"},
      {R"(c:\b:\..\..\..\d)", R"(c:\d)"},
      {R"(C:/Tools//x/./y/)", R"(C:\Tools\x\y)"},
      {R"(/)", R"(\)"},
      {R"(\\i\..\c$)", R"(\\i\..\c$)"},
      {R"(//host/share/foo/../baz)", R"(\\host\share\baz)"},
      {R"(\\host\share\foo\..\..\..\..\bar)", R"(\\host\share\bar)"},
      {R"(\\.\C:\a\..\..\..\..\bar)", R"(\\.\C:\bar)"},
      {R"(\\.\C:\\\\a)", R"(\\.\C:\a)"},
      {R"(\\a\b)", R"(\\a\b)"},
      {R"(//abc//)", R"(\\abc\\)"},
      {R"(\\?\C:\)", R"(\\?\C:\)"},
      {R"(\\?\C:\Work\App\)", R"(\\?\C:\Work\App)"},
      {R"(a/../c:)", R"(.\c:)"},
      {R"(a/../c:/a)", R"(.\c:\a)"},
      {R"(a/../../c:)", R"(..\c:)"},
      {R"(.\c:)", R"(.\c:)"},
      {R"(foo:bar)", R"(foo:bar)"},
      {R"(/a/../??/a)", R"(\.\??\a)"},
      {R"(abc\...\x)", R"(abc\...\x)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

TEST(WindowsPath, ProjectKeyDropsTheLongPrefixAndFoldsCase) {
  EXPECT_EQ(PathKey(""), "");
  EXPECT_EQ(NativeProject(""), "");
  EXPECT_EQ(PathKey(R"(\\?\C:\Work\App\)"), R"(c:\work\app)");
  EXPECT_EQ(PathKey(R"(\\?\C:\Work\App\)"), PathKey(R"(c:\work\app)"));
  EXPECT_EQ(NativeProject(R"(\\?\C:\Work\App\)"), R"(C:\Work\App)");
  const Case cases[] = {
      // Not a drive path behind the prefix: the prefix stays, lower-cased.
      {R"(\\?\UNC\server\share)", R"(\\?\unc\server\share)"},
      {R"(\\?\C:)", R"(\\?\c:)"},
      {R"(\\?\C:\a\..\B)", R"(c:\b)"},
      {R"(C:/Work//App/.)", R"(c:\work\app)"},
      {R"(\\Server\Share\Dir\)", R"(\\server\share\dir)"},
      {"C:\\Users\\\xC3\x84\xC3\x96\\\xD0\x9F\xD1\x80\xD0\xBE\xD0\xB5\xD0\xBA\xD1\x82\\\xCE\xA3",
       "c:\\users\\\xC3\xA4\xC3\xB6\\\xD0\xBF\xD1\x80\xD0\xBE\xD0\xB5\xD0\xBA\xD1\x82\\\xCF\x83"},
  };
  for (const Case& c : cases) EXPECT_EQ(PathKey(c.in), c.want) << c.in;
}

TEST(SimpleLower, MapsEachScriptAndKeepsInvalidBytes) {
  const struct {
    char32_t in, want;
  } cps[] = {
      {U'A', U'a'},       {U'z', U'z'},       {U'\u00C0', U'\u00E0'}, {U'\u00D7', U'\u00D7'},
      {U'\u00DE', U'\u00FE'}, {U'\u00DF', U'\u00DF'}, {U'\u0100', U'\u0101'}, {U'\u0101', U'\u0101'},
      {U'\u0130', U'i'},  {U'\u0139', U'\u013A'}, {U'\u0178', U'\u00FF'}, {U'\u017D', U'\u017E'},
      {U'\u0386', U'\u03AC'}, {U'\u0391', U'\u03B1'}, {U'\u03A3', U'\u03C3'}, {U'\u03C2', U'\u03C2'},
      {U'\u0400', U'\u0450'}, {U'\u042F', U'\u044F'}, {U'\u0460', U'\u0461'}, {U'\u04C1', U'\u04C2'},
      {U'\u212A', U'k'},  {U'\U00010400', U'\U00010428'}, {U'\u4E2D', U'\u4E2D'},
  };
  for (const auto& c : cps) {
    EXPECT_EQ(static_cast<uint32_t>(internal::SimpleLower(c.in)), static_cast<uint32_t>(c.want))
        << std::hex << static_cast<uint32_t>(c.in);
  }
  // Invalid sequences (a lone continuation byte, an overlong 'A', a
  // surrogate) pass through unchanged; the text around them is still mapped.
  EXPECT_EQ(internal::SimpleLowerUtf8("A\x80" "B\xC1\x81" "C\xED\xA0\x80" "D"),
            "a\x80" "b\xC1\x81" "c\xED\xA0\x80" "d");
  EXPECT_EQ(internal::SimpleLowerUtf8("\xE2\x84\xAA"), "k");  // KELVIN SIGN shrinks to one byte
}

TEST(ChosenCodexPath, AcceptsOnlyPlainDrivePathsToCodexExe) {
  const struct {
    std::string path;
    ChosenPathCheck want;
  } cases[] = {
      {R"(C:\Tools\codex.exe)", ChosenPathCheck::kOk},
      {R"(C:\Tools\CODEX.EXE)", ChosenPathCheck::kOk},
      {R"(d:\codex.exe)", ChosenPathCheck::kOk},
      {R"(C:\Program Files\OpenAI\Codex.Exe)", ChosenPathCheck::kOk},
      {R"(C:/Tools/codex.exe)", ChosenPathCheck::kRefused},       // not in clean form
      {R"(C:\Tools\..\codex.exe)", ChosenPathCheck::kRefused},
      {R"(C:\Tools\\codex.exe)", ChosenPathCheck::kRefused},
      {R"(C:\Tools\.\codex.exe)", ChosenPathCheck::kRefused},
      {R"(\\server\share\codex.exe)", ChosenPathCheck::kRefused}, // UNC
      {R"(\\?\C:\Tools\codex.exe)", ChosenPathCheck::kRefused},   // device paths
      {R"(\\.\C:\Tools\codex.exe)", ChosenPathCheck::kRefused},
      {R"(C:\Tools\codex.exe:s)", ChosenPathCheck::kRefused},     // stream name
      {R"(C:\Tools:s\codex.exe)", ChosenPathCheck::kRefused},
      {R"(C:\Tools.\codex.exe)", ChosenPathCheck::kRefused},      // trailing dot or blank
      {R"(C:\Tools \codex.exe)", ChosenPathCheck::kRefused},
      {R"(C:\...\codex.exe)", ChosenPathCheck::kRefused},
      {R"(C:\Tools\codex.exe.)", ChosenPathCheck::kRefused},
      {R"(C:\Tools\xcodex.exe)", ChosenPathCheck::kRefused},
      {R"(C:\Tools\codex.exe\)", ChosenPathCheck::kRefused},
      {R"(C:\Tools)", ChosenPathCheck::kRefused},
      {R"(C:\)", ChosenPathCheck::kRefused},
      {R"(C:codex.exe)", ChosenPathCheck::kRefused},              // drive-relative
      {R"(Tools\codex.exe)", ChosenPathCheck::kRefused},
      {R"(1:\Tools\codex.exe)", ChosenPathCheck::kRefused},       // not a drive letter
      {std::string("C:\\To\0ols\\codex.exe", 19), ChosenPathCheck::kRefused},
      {"", ChosenPathCheck::kRefused},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckChosenCodexPath(c.path), c.want) << c.path;
}

TEST(ChosenCodexPath, WalkedPrefixesGoFromBelowTheRootToTheFile) {
  EXPECT_EQ(WalkedPrefixes(R"(C:\A\B\codex.exe)"),
            (std::vector<std::string>{R"(C:\A)", R"(C:\A\B)", R"(C:\A\B\codex.exe)"}));
  EXPECT_EQ(WalkedPrefixes(R"(C:\codex.exe)"), (std::vector<std::string>{R"(C:\codex.exe)"}));
  EXPECT_TRUE(WalkedPrefixes(R"(C:\)").empty());
}

}  // namespace
}  // namespace zarn::sys::winpath
