// The process seam on the shared interface, run on Linux and under wine
// against a real child program (and its own child for the tree cases).
#include "core/sys/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/base/build_config.h"
#include "core/sys/files.h"
#include "core/sys/path.h"
#include "core/sys/user.h"
#include "tests/support/test_support.h"

namespace zarn::sys {
namespace {

std::string Child() { return ZARN_TEST_CHILD; }

// The program path is repeated as argv[0], so the given words reach the child from argv[1] on. The
// child gets a copy of the current environment; tests that need something else overwrite single
// fields of the returned spec.
ProcessSpec Spec(std::vector<std::string> args) {
  ProcessSpec spec;
  spec.path = Child();
  spec.argv = {Child()};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = CurrentEnvironment();
  return spec;
}

// Ends at end of stream and on a read error alike, returning what has arrived so far. End of
// stream comes only when every process holding the pipe's write end has closed it, which the
// process tree test relies on.
std::string ReadToEnd(Fd& fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = ReadSome(fd.get(), buf, sizeof buf);
    if (!n.ok() || *n == 0) return out;
    out.append(buf, *n);
  }
}

// Stdout is drained before Wait: a child that fills the pipe blocks until someone reads, so
// waiting first could hang both sides. A failed start is recorded as a test failure and gives an
// empty string, leaving code untouched.
std::string RunForOutput(const ProcessSpec& spec, int* code = nullptr) {
  auto p = Process::Start(spec);
  EXPECT_TRUE(p.ok()) << p.error().text();
  if (!p.ok()) return "";
  Fd out = (*p)->TakeStdout();
  std::string text = ReadToEnd(out);
  int c = (*p)->Wait();
  if (code != nullptr) *code = c;
  return text;
}

TEST(ProcessTest, PipesCarryStdinToStdoutAndTheExitCodeComesBack) {
  auto p = Process::Start(Spec({"echo"}));
  ASSERT_TRUE(p.ok()) << p.error().text();
  Fd in = (*p)->TakeStdin(), out = (*p)->TakeStdout();
  ASSERT_TRUE(WriteAll(in.get(), "one line\nand more").ok());
  in.reset();  // end of input ends the child
  EXPECT_EQ(ReadToEnd(out), "one line\nand more");
  EXPECT_EQ((*p)->Wait(), 0);
  // Once Wait has returned, the code must stay available: TryWait gives 0 here, not an empty
  // optional.
  EXPECT_EQ((*p)->TryWait(), 0);
}

TEST(ProcessTest, ExitCodes) {
  // 200 does not fit a signed byte, so it would come back as -56 if the code were narrowed on the
  // way. It stays below 256 because Linux passes on only the low eight bits of an exit code.
  for (int code : {0, 3, 200}) {
    auto p = Process::Start(Spec({"exit", std::to_string(code)}));
    ASSERT_TRUE(p.ok()) << p.error().text();
    EXPECT_EQ((*p)->Wait(), code);
  }
}

// Each argument must arrive as it was given: spaces, quotes, backslashes
// before quotes and at the end, empty ones.
TEST(ProcessTest, ArgumentsArriveExactly) {
  const std::vector<std::string> args = {
      "plain", "two words", "", "quote\"inside", "back\\slash", "ends\\", "\\\\server\\share\\",
      "slash before quote\\\"x", "tab\there",
  };
  // The first word selects what the child does and is not part of the expected output.
  std::vector<std::string> argv = {"args"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string expected;
  // The brackets make the edges of each argument visible: the empty one must come back as "[]" on
  // its own line, and a lost trailing backslash or space would show.
  for (const std::string& a : args) expected += "[" + a + "]\n";
  EXPECT_EQ(RunForOutput(Spec(argv)), expected);
}

TEST(ProcessTest, EnvironmentIsExactlyTheOneGiven) {
  struct Case {
    std::vector<std::string> env;
    std::string name, want;
  };
  // The second case shows that a variable left out of the list is really absent, the third that
  // only the first '=' separates name from value, so "a=b c" arrives whole.
  const Case cases[] = {
      {{"ZARN_CHILD_VALUE=given"}, "ZARN_CHILD_VALUE", "given"},
      {{"OTHER=1"}, "ZARN_CHILD_VALUE", "<unset>"},
      {{"ZARN_CHILD_VALUE=a=b c"}, "ZARN_CHILD_VALUE", "a=b c"},
  };
  for (const Case& c : cases) {
    ProcessSpec spec = Spec({"env", c.name});
    spec.env = c.env;
#if ZARN_OS_WINDOWS
    // Windows system libraries may need SystemRoot to load, so it is added to the otherwise
    // minimal block. It does not affect the variable the child is asked for.
    spec.env.push_back("SystemRoot=" + GetEnv("SystemRoot").value_or("C:\\windows"));
#endif
    EXPECT_EQ(RunForOutput(spec), c.want) << c.env.front();
  }
}

TEST(ProcessTest, WorkingFolderIsTheOneGiven) {
  testing::TempDir dir;
  ProcessSpec spec = Spec({"cwd"});
  spec.cwd = dir.path();
  EXPECT_EQ(path::PathKey(RunForOutput(spec)), path::PathKey(dir.path()));
}

TEST(ProcessTest, StartFailuresAreErrorsNotChildren) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    ProcessSpec spec;
  };
  // Each spec below starts from a usable one and breaks a single thing, so a failure points at one
  // check. All of them must be reported by Start itself, with no Process handed back.
  ProcessSpec missing = Spec({"exit", "0"});
  missing.path = dir.Sub("no-such-program");
  ProcessSpec relative = Spec({"exit", "0"});
  relative.path = "sys_test_child";
  ProcessSpec no_args = Spec({});
  no_args.argv.clear();
  ProcessSpec bad_cwd = Spec({"exit", "0"});
  bad_cwd.cwd = dir.Sub("missing-folder");
  // The explicit length keeps the embedded zero character; built from the literal alone, the
  // string would stop at "a" and the case would test nothing.
  ProcessSpec nul = Spec({std::string("a\0b", 3)});
  const Case cases[] = {{"missing", missing}, {"relative", relative}, {"no args", no_args},
                        {"bad cwd", bad_cwd}, {"nul", nul}};
  for (const Case& c : cases) {
    auto p = Process::Start(c.spec);
    ASSERT_FALSE(p.ok()) << c.name;
    // The kind of error is compared, not its text, since the text differs with the cause and the
    // platform.
    EXPECT_TRUE(base::Is(p.error(), kErrStartFailed)) << c.name << ": " << p.error().text();
  }
}

// Ending the handle ends the child and what the child started: the
// grandchild holds the stdout pipe, so end of stream shows it is gone too.
TEST(ProcessTest, KillAndDestructionEndTheWholeTree) {
  for (bool destroy : {false, true}) {
    auto p = Process::Start(Spec({"spawn"}));
    ASSERT_TRUE(p.ok()) << p.error().text();
    Fd out = (*p)->TakeStdout();
    char buf[8];
    // Blocks until the tree has written something, so the kill meets running processes and not a
    // child that is still starting.
    auto n = ReadSome(out.get(), buf, sizeof buf);
    ASSERT_TRUE(n.ok() && *n > 0);
    const auto start = std::chrono::steady_clock::now();
    if (destroy) {
      // Resets the unique_ptr inside the result, which runs the Process destructor without an
      // explicit Kill.
      p->reset();
    } else {
      (*p)->Kill();
      EXPECT_NE((*p)->Wait(), 0);
    }
    ReadToEnd(out);
    // The grandchild would hold the pipe for a minute.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << destroy;
  }
}

TEST(ProcessTest, QueryTellsImageStartTimeAndUser) {
  // Taken before Start, so the child's creation time cannot be earlier except through rounding.
  const auto before = std::chrono::system_clock::now();
  auto p = Process::Start(Spec({"sleep"}));
  ASSERT_TRUE(p.ok()) << p.error().text();
  auto info = QueryProcess((*p)->pid());
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_EQ(path::PathKey(info->image), path::PathKey(Child()));
  EXPECT_EQ(info->user, CurrentUserId());
  EXPECT_FALSE(info->user.empty());
  const int64_t beforeNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count();
  // Start times are kept in clock ticks (Linux) or 100 ns: allow a little slack.
  EXPECT_GT(info->createdNs, beforeNs - 2'000'000'000);
  // The upper bound catches a wrong unit or epoch: the value must be nanoseconds since the Unix
  // epoch, within a minute of the start.
  EXPECT_LT(info->createdNs, beforeNs + 60'000'000'000);

  auto self = QueryProcess(CurrentProcessId());
  ASSERT_TRUE(self.ok()) << self.error().text();
  // Two processes with different start times show that the query looks at the pid it was given and
  // not at the caller.
  EXPECT_NE(self->createdNs, info->createdNs);
  (*p)->Kill();
  (*p)->Wait();
}

}  // namespace
}  // namespace zarn::sys
