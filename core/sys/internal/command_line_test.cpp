#include "core/sys/internal/command_line.h"

#include <gtest/gtest.h>

namespace zarn::sys::internal {
namespace {

TEST(WindowsCommandLineTest, QuotesAsTheSplitterReadsThem) {
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  };
  const Case cases[] = {
      {{"C:\\a\\codex.exe", "app-server"}, "C:\\a\\codex.exe app-server"},
      {{"C:\\Program Files\\x.exe", "a b"}, "\"C:\\Program Files\\x.exe\" \"a b\""},
      {{"x", ""}, "x \"\""},
      {{"x", "a\"b"}, "x \"a\\\"b\""},
      {{"x", "a\\b"}, "x a\\b"},              // backslashes alone stay as they are
      {{"x", "a b\\"}, "x \"a b\\\\\""},      // doubled before the closing quote
      {{"x", "a\\\"b"}, "x \"a\\\\\\\"b\""},  // 2n+1 before a quote
  };
  for (const Case& c : cases) EXPECT_EQ(WindowsCommandLine(c.argv), c.want) << c.want;
  EXPECT_FALSE(WindowsCommandLine({}).has_value());
  EXPECT_FALSE(WindowsCommandLine({"a\"b.exe"}).has_value());
}

}  // namespace
}  // namespace zarn::sys::internal
