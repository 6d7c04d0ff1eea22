// The exact Windows calls behind the process seam, against the real child:
// hidden start, the job, the inherited handles.
#include <windows.h>

#include <gtest/gtest.h>

#include "core/sys/fd.h"
#include "core/sys/process.h"

namespace zarn::sys {
namespace {

// Runs the child to its end and returns its stdout. The pipe is emptied before Wait, because a
// child blocked on a full pipe would not exit.
std::string Output(std::vector<std::string> args) {
  ProcessSpec spec;
  spec.path = ZARN_TEST_CHILD;
  spec.argv = {spec.path};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = CurrentEnvironment();
  auto p = Process::Start(spec);
  EXPECT_TRUE(p.ok()) << p.error().text();
  if (!p.ok()) return "";
  Fd out = (*p)->TakeStdout();
  std::string text;
  char buf[256];
  for (;;) {
    auto n = ReadSome(out.get(), buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    text.append(buf, *n);
  }
  (*p)->Wait();
  return text;
}

TEST(ProcessWindowsTest, StartsHiddenWithoutAConsole) {
  // The flags are 256 + 1 and SW_HIDE is 0, so the expected text is "flags=257 show=0 console=0".
  const std::string want = "flags=" + std::to_string(STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW) +
                           " show=" + std::to_string(SW_HIDE) + " console=0";
  EXPECT_EQ(Output({"startup"}), want);
}

TEST(ProcessWindowsTest, RunsInsideAJobFromTheStart) {
  ProcessSpec spec;
  spec.path = ZARN_TEST_CHILD;
  spec.argv = {spec.path, "sleep"};
  spec.env = CurrentEnvironment();
  auto p = Process::Start(spec);
  ASSERT_TRUE(p.ok()) << p.error().text();
  HANDLE h = ::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, (*p)->pid());
  ASSERT_NE(h, nullptr);
  BOOL in_job = FALSE;
  // A null job handle asks whether the process is in any job at all.
  ASSERT_TRUE(::IsProcessInJob(h, nullptr, &in_job)) << ::GetLastError();
  ::CloseHandle(h);
  EXPECT_TRUE(in_job);
  (*p)->Kill();
  // A terminated job gives its processes a non-zero exit code, so this tells the kill from a
  // normal end with 0.
  EXPECT_NE((*p)->Wait(), 0);
}

// An inheritable handle of ours that is not one of the child's pipes stays ours.
TEST(ProcessWindowsTest, OnlyItsOwnPipesAreInherited) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // Created inheritable on purpose: plain handle inheritance would pass it on, so only the child's
  // handle list can keep it out.
  HANDLE event = ::CreateEventW(&inherit, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  // An inherited handle keeps its numeric value in the child, so the number can be passed as text
  // and looked up there. The event stays open here until the child has answered.
  const std::string value = std::to_string(reinterpret_cast<uintptr_t>(event));
  EXPECT_EQ(Output({"handle", value}), "closed");
  ::CloseHandle(event);
}

}  // namespace
}  // namespace zarn::sys
