/*
 * Table tests pin both predicates from each side: inputs that must match stand beside near misses,
 * and a failing row prints its input.
 */
#include "core/sys/path_windows_local.h"

#include <gtest/gtest.h>

namespace zarn::sys::winpath {
namespace {

// COM1 counts but COM10 does not, because a single digit must be the whole remainder; " nul" is
// ordinary because blanks are trimmed at the end, not the start.
TEST(WindowsLocalPath, ReservedNamesInAnyCaseWithExtensionsAndSpaces) {
  const struct {
    const char* in;
    bool want;
  } cases[] = {
      {"NUL", true},        {"nul", true},       {"Nul.txt", true},  {"nul .tar.gz", true},
      {"CON", true},        {"prn", true},       {"aux", true},      {"COM1", true},
      {"lpt9", true},       {"COM\u00b9", true}, {"lpt\u00b3", true}, {"CONIN$", true},
      {"conout$.log", true}, {"nul:stream", true}, {"NUL   ", true},
      {"nul1", false},      {"COM", false},      {"COM10", false},   {"COMx", false},
      {"CONIN", false},     {"xnul", false},     {" nul", false},    {"main.cpp", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsReservedName(c.in), c.want) << c.in;
}

// a/../b stays inside while a/../../b climbs one level too far; a/NUL.txt/b shows that a device
// name is refused in the middle of a path too.
TEST(WindowsLocalPath, LocalStaysBelowWithoutDrivesOrDevices) {
  const struct {
    const char* in;
    bool want;
  } cases[] = {
      {"src/main.cpp", true}, {"a\\b", true},     {"a/../b", true},    {".", true},
      {"a/./b", true},        {"", false},        {"/a", false},       {"\\a", false},
      {"..", false},          {"../a", false},    {"a/../../b", false}, {"a\\..\\..", false},
      {"c:a", false},         {"a/b:c", false},   {"a/NUL.txt/b", false}, {"com1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLocal(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zarn::sys::winpath
