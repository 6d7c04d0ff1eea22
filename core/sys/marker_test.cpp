/*
 * Tests markers, exit code records and detached start on Linux with real processes. The Runtime
 * fixture gives each of its tests a fresh runtime folder, which the children share through their
 * environment. Children made by Child block on stdin, so a test can look at them alive and then
 * choose when they end.
 */
#include "core/sys/marker.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "core/sys/local_ipc.h"
#include "core/sys/process.h"
#include "core/sys/process_watch.h"
#include "tests/support/test_support.h"

namespace zarn::sys {
namespace {

using namespace std::chrono_literals;

class Runtime : public ::testing::Test {
 protected:
  // Must run before the first marker or record call of a test, or its files would land outside the
  // temporary folder.
  void SetUp() override { ::setenv("XDG_RUNTIME_DIR", tmp_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("XDG_RUNTIME_DIR"); }
  zarn::testing::TempDir tmp_;
};

TEST_F(Runtime, AMarkerIsSeenWhileAnyHolderLives) {
  EXPECT_FALSE(MarkerHeld("id-window"));
  auto a = Marker::Hold("id-window");
  ASSERT_TRUE(a.ok()) << a.error().text();
  auto b = Marker::Hold("id-window");  // a second holder opens it without error
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(MarkerHeld("id-window"));
  EXPECT_FALSE(MarkerHeld("other-window"));
  // Dropping one of two holders must not free the mark: b has its own open file and so its own
  // shared lock.
  a->reset();
  EXPECT_TRUE(MarkerHeld("id-window"));
  b->reset();
  EXPECT_FALSE(MarkerHeld("id-window"));  // the file stays; nobody holds it
}

TEST_F(Runtime, AMarkerOfAProcessThatEndedIsGone) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // _exit runs no destructors, so m is never destroyed; the kernel drops the lock as it closes
    // the descriptors of the ended process.
    auto m = Marker::Hold("crash-window");
    ::_exit(m.ok() ? 0 : 1);  // ends without releasing anything by hand
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(MarkerHeld("crash-window"));
}

// A child that lives until its stdin closes, then publishes `code` (or not).
std::unique_ptr<Process> Child(int code, bool publish) {
  ProcessSpec spec;
  spec.path = "/bin/sh";
  // The shell's read also returns at end of file, so closing the pipe is enough to let the script
  // go on.
  std::string script = "read x; ";
  if (publish) {
    // The record is "<pid> <code>" in the runtime folder, as PublishExitCode writes it.
    script += "printf '%s %s\\n' $$ " + std::to_string(code) + " > \"$XDG_RUNTIME_DIR/zarn/rec.exit\"; ";
  }
  script += "exit " + std::to_string(code);
  spec.argv = {"sh", "-c", script};
  spec.env = CurrentEnvironment();
  spec.pipe_stdout = false;
  auto p = Process::Start(spec);
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failed start is passed on
  // as null.
  EXPECT_TRUE(p.ok());
  return p.ok() ? std::move(*p) : nullptr;
}

TEST_F(Runtime, WaitExitReadsTheCodeThatTheProcessPublished) {
  ClearExitCode("rec");
  auto c = Child(3, true);
  ASSERT_TRUE(c);
  auto w = WatchedProcess::Open(static_cast<uint32_t>(c->pid()));
  ASSERT_TRUE(w.ok()) << w.error().text();
  // The child still blocks in read, so 20 ms must run out without a code.
  auto early = (*w)->WaitExit("rec", 20ms);
  ASSERT_FALSE(early.ok());
  EXPECT_TRUE(base::Is(early.error(), kErrIpcTimeout));

  std::thread([fd = c->TakeStdin()]() mutable { fd.reset(); }).join();
  auto code = (*w)->WaitExit("rec", 5s);
  ASSERT_TRUE(code.ok()) << code.error().text();
  EXPECT_EQ(*code, 3);

  // A record of another process proves nothing about this one.
  auto silent = Child(0, false);
  // The record left under "rec" still carries the pid of the first child, so for this one it must
  // give kErrExitUnknown and not 3.
  auto w2 = WatchedProcess::Open(static_cast<uint32_t>(silent->pid()));
  ASSERT_TRUE(w2.ok());
  { Fd in = silent->TakeStdin(); }
  auto unknown = (*w2)->WaitExit("rec", 5s);
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(base::Is(unknown.error(), kErrExitUnknown));
}

TEST_F(Runtime, PublishExitCodeWritesThisProcessRecord) {
  PublishExitCode("self", 7);
  std::ifstream in(tmp_.Sub("zarn/self.exit"));
  unsigned long pid = 0;
  int code = -1;
  in >> pid >> code;
  EXPECT_EQ(pid, static_cast<unsigned long>(::getpid()));
  EXPECT_EQ(code, 7);
}

TEST(StartDetached, TheProgramIsNotOurChildAndAMissingOneFails) {
  zarn::testing::TempDir tmp;
  std::string out = tmp.Sub("ppid");
  ProcessSpec spec;
  spec.path = "/bin/sh";
  // Written under a temporary name and then renamed, so the loop below never reads a half-written
  // file.
  spec.argv = {"sh", "-c", "echo $PPID $(ps -o sid= -p $$) > " + out + ".tmp; mv " + out + ".tmp " + out};
  spec.env = {"PATH=/usr/bin:/bin"};
  ASSERT_TRUE(StartDetached(spec).ok());
  // Polls up to 500 times, 10 ms apart, so about 5 seconds at most.
  for (int i = 0; i < 500 && !std::ifstream(out).good(); ++i) std::this_thread::sleep_for(10ms);
  std::ifstream in(out);
  long ppid = 0, sid = 0;
  in >> ppid >> sid;
  EXPECT_NE(ppid, static_cast<long>(::getpid()));
  // A different session id shows that the program also left our session, not just our process.
  EXPECT_NE(sid, static_cast<long>(::getsid(0)));
  // Nothing of ours is left to reap.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);

  // A missing program must be reported by StartDetached itself, since there is no child to wait
  // for afterwards.
  spec.path = tmp.Sub("no-such-program");
  auto st = StartDetached(spec);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st.error(), kErrStartFailed));
}

}  // namespace
}  // namespace zarn::sys
