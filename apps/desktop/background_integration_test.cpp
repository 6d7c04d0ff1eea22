// The shell's executable as a real process, with the fake agent: the pipe,
// the roles and the stop commands between real processes.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "apps/desktop/errors.h"
#include "apps/desktop/testing/shell_fixture.h"
#include "apps/desktop/window_marker.h"
#include "core/sys/local_ipc.h"

namespace zarn::desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::RunResult;

// Adds to the fixture the steps these tests share: starting a background, waiting for its end and
// reading what the fake agent logged. Start, close and the exit code are observed from outside,
// through the pipe, the log file and the process itself.
class Shell : public testing::ShellFixture {
 protected:
  // Starts a background through the pipe client, as a window would.
  uint32_t StartOnDemand() {
    App app = makeApp();
    auto c = connectAgent(app);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().text());
    if (!c.ok()) return 0;
    // The pid is read first, because exchange takes the connection over. The ping then shows that
    // this very process answers.
    uint32_t pid = serverPID(**c);
    auto r = exchange(std::move(*c), "ping", nullptr, 30s);
    EXPECT_TRUE(r.ok() && r->data && json::Write(*r->data) == "1");
    return pid;
  }

  // Answers the published exit code, -1 when none came within the wait, or -2 when the process
  // could not be opened for watching.
  int WaitGone(uint32_t pid) {
    auto w = sys::WatchedProcess::Open(pid);
    if (!w.ok()) return -2;
    auto code = (*w)->WaitExit(pipe(), 15s);
    return code.ok() ? *code : -1;
  }

  std::string Calls() { return zarn::testing::ReadFile(data_ + "/fake-calls.jsonl"); }
};

TEST_F(Shell, StartsTheBackgroundOnDemandAndLeavesNoZombie) {
  // "visibleThread" never starts one.
  App app = makeApp();
  EXPECT_FALSE(rpc(app, "visibleThread", {}).ok());
  EXPECT_EQ(Ping(), 0u);

  uint32_t pid = StartOnDemand();
  ASSERT_NE(pid, 0u);
  EXPECT_NE(pid, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(Ping(), pid);
  // The starter reaped what it forked and has no child left.
  errno = 0;
  // waitpid gives -1 with ECHILD only when the caller has no children at all; a running or
  // unreaped child would give 0 or its pid. errno is cleared first so that an old value cannot
  // pass the check.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  // A second client finds the running one instead of starting another.
  EXPECT_EQ(StartOnDemand(), pid);
  // A single start line after two clients shows that the second one made no new agent.
  EXPECT_EQ(Calls(), "{\"op\":\"start\"}\n");
}

TEST_F(Shell, TasksThatFindNoBackgroundTogetherStartOne) {
  App app = makeApp();
  std::vector<uint32_t> pids(4, 0);
  {
    // The jthreads join when this scope closes, so the pids are complete before they are compared.
    // Each task writes its own element, which needs no lock.
    std::vector<std::jthread> tasks;
    for (auto& pid : pids) {
      tasks.emplace_back([&app, &pid] {
        auto c = connectAgent(app);
        if (c.ok()) pid = serverPID(**c);
      });
    }
  }
  for (uint32_t pid : pids) EXPECT_EQ(pid, pids[0]);
  // Four failed connections would leave four equal zeros and pass the loop above, so one pid must
  // also be non-zero.
  EXPECT_NE(pids[0], 0u);
  EXPECT_EQ(Calls(), "{\"op\":\"start\"}\n") << "one agent was made";
}

TEST_F(Shell, ASecondBackgroundIsRefusedAndTheFirstKeepsServing) {
  uint32_t pid = StartOnDemand();
  ASSERT_NE(pid, 0u);
  // The listener is opened before the agent is made, so the second process fails on the pipe name
  // already in use and leaves the first one's agent alone.
  RunResult second = Run(binary(), {"--background"});
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(second.err, std::string(sys::kErrIpcInUse.text) + "\n");
  EXPECT_EQ(Ping(), pid);
}

TEST_F(Shell, ShutdownReportsByExitCode) {
  // With no background to stop, the command counts as successful and stays silent.
  RunResult none = Run(binary(), {"--shutdown"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out + none.err, "");

  uint32_t pid = StartOnDemand();
  ASSERT_NE(pid, 0u);
  // This marker file makes the fake agent report itself busy; the refusal must leave the same
  // process serving, as the ping after it checks.
  zarn::testing::WriteFile(data_ + "/fake-busy", "");
  RunResult busy = Run(binary(), {"--shutdown"});
  EXPECT_EQ(busy.code, 1);
  EXPECT_EQ(busy.out, "");
  EXPECT_EQ(busy.err, std::string(errBusyShutdown.text) + "\n");
  EXPECT_EQ(Ping(), pid);

  fs::remove(data_ + "/fake-busy");
  RunResult idle = Run(binary(), {"--shutdown"});
  EXPECT_EQ(idle.code, 0) << idle.err;
  EXPECT_EQ(idle.out, "{\"data\":true,\"sessionIPC\":3}\n");
  EXPECT_EQ(idle.err, "");
  // By the time the command returned, the background had ended, with 0.
  EXPECT_EQ(Ping(), 0u);
  // One close line after the refused and the accepted command: the refused one did not close the
  // agent.
  EXPECT_EQ(Calls(), "{\"op\":\"start\"}\n{\"op\":\"close\"}\n");
}

TEST_F(Shell, ShutdownForUpdateChecksTheExecutableAndTheWindow) {
  uint32_t pid = StartOnDemand();
  ASSERT_NE(pid, 0u);
  // A copy of the program elsewhere is not the pipe owner's executable.
  std::string copy = tmp_.Sub("other/" + fs::path(binary()).filename().string());
  fs::create_directories(tmp_.Sub("other"));
  fs::copy_file(binary(), copy);
  RunResult other = Run(copy, {"--shutdown-for-update"});
  EXPECT_EQ(other.code, 1);
  EXPECT_EQ(other.out + other.err, "");

  {
    // The mark lives only in this scope. It must be gone before the last command, which expects to
    // succeed with no window open.
    App app = makeApp();
    auto mark = markWindow(app);
    ASSERT_TRUE(mark.ok());
    RunResult window = Run(binary(), {"--shutdown-for-update"});
    EXPECT_EQ(window.code, 1);
    EXPECT_EQ(window.err, std::string(errStillInUse.text) + "\n");
  }
  EXPECT_EQ(Ping(), pid);
  RunResult ok = Run(binary(), {"--shutdown-for-update"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out, "{\"data\":true,\"sessionIPC\":3}\n");
  EXPECT_EQ(Ping(), 0u);
}

// Fixed arrays keep the whole argument in one plain block passed through a void pointer. 108 is
// the size of sun_path on Linux.
struct Path {
  char dir[512];
  char name[108];
};

// As another user: send a ping and tell whether anything came back.
int PingAsStranger(void* arg) {
  // Answers 0 when connected but nothing came back, 1 when a byte arrived, 2 when connect failed
  // and 3 when the directory could not be entered. The test accepts only 0, so a stranger who
  // cannot even reach the socket does not count as a pass.
  auto* t = static_cast<Path*>(arg);
  // The socket's full path may not fit an address: go there first.
  if (::chdir(t->dir) != 0) return 3;
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The zeroed address supplies the terminator; the name is at most 107 characters, so it fits.
  for (size_t i = 0; t->name[i] != '\0'; ++i) addr.sun_path[i] = t->name[i];
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 2;
  const char req[] = "{\"Version\":1,\"Op\":\"ping\"}\n";
  (void)!::write(fd, req, sizeof req - 1);
  char c;
  return ::read(fd, &c, 1) > 0 ? 1 : 0;
}

TEST_F(Shell, AClientOfAnotherUserGetsNoAnswer) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  uint32_t pid = StartOnDemand();
  ASSERT_NE(pid, 0u);
  auto path = sys::LocalSocketPath(pipe());
  ASSERT_TRUE(path.ok());
  Path p{};
  fs::path sock(*path);
  // string::copy writes no terminator. The zeroed struct and the limit of one less than the array
  // provide it.
  sock.parent_path().string().copy(p.dir, sizeof p.dir - 1);
  sock.filename().string().copy(p.name, sizeof p.name - 1);
  EXPECT_EQ(zarn::testing::RunAsOtherUser(65534, PingAsStranger, &p), 0);
  EXPECT_EQ(Ping(), pid);
}

// A ping request padded to exactly `size` bytes.
std::string PaddedPing(size_t size) {
  // size must be at least the length of head and tail together, or the unsigned subtraction wraps.
  // The newline that ends a request is not counted; Answer adds it.
  std::string head = "{\"Version\":1,\"Op\":\"ping\",\"Params\":{\"pad\":\"";
  std::string tail = "\"}}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

std::string Answer(const std::string& pipe, const std::string& request) {
  auto c = sys::LocalConn::Dial(pipe, kDialLimit);
  if (!c.ok()) return "dial failed";
  (*c)->SetDeadline(base::SteadyClock::now() + 60s);
  (void)(*c)->Write(request + "\n");  // may fail once the server has hung up
  // Reads until the server closes or the read fails, so a connection cut without a reply gives an
  // empty string.
  std::string out;
  char buf[256];
  for (;;) {
    auto n = (*c)->Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST_F(Shell, ARequestOverTheLimitIsClosedWithoutAReply) {
  ASSERT_NE(StartOnDemand(), 0u);
  // The limit itself is still served, and one byte more is not; the final ping shows that the
  // oversized request did not harm the background.
  EXPECT_EQ(Answer(pipe(), PaddedPing(kRequestLimit)), "{\"data\":1,\"sessionIPC\":3}\n");
  EXPECT_EQ(Answer(pipe(), PaddedPing(kRequestLimit + 1)), "");
  EXPECT_NE(Ping(), 0u);
}

TEST_F(Shell, AStaleSocketOfACrashedBackgroundIsReplaced) {
  uint32_t pid = StartOnDemand();
  ASSERT_NE(pid, 0u);
  // SIGKILL cannot be caught, so neither the exit code nor the socket is taken care of, which is
  // exactly the state the next start has to cope with.
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  EXPECT_EQ(WaitGone(pid), -1);  // killed: no exit code was published
  auto path = sys::LocalSocketPath(pipe());
  ASSERT_TRUE(path.ok());
  EXPECT_TRUE(fs::exists(fs::symlink_status(*path))) << "the crash left its socket";

  // A socket file with nobody listening counts as no background: the command succeeds silently, as
  // on a machine where none was started.
  RunResult none = Run(binary(), {"--shutdown"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out + none.err, "");
  uint32_t next = StartOnDemand();
  EXPECT_NE(next, 0u);
  EXPECT_NE(next, pid);
}

TEST_F(Shell, TheSystemsRequestToEndStopsTheBackgroundInOrder) {
  uint32_t pid = StartOnDemand();
  ASSERT_NE(pid, 0u);
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGTERM), 0);
  // An exit code of 0 means that the signal led through the ordinary stop instead of killing the
  // process, which would have published none.
  EXPECT_EQ(WaitGone(pid), 0);
  EXPECT_EQ(Calls(), "{\"op\":\"start\"}\n{\"op\":\"close\"}\n");
  auto path = sys::LocalSocketPath(pipe());
  EXPECT_FALSE(fs::exists(fs::symlink_status(*path))) << "a clean stop removes the socket";
}

TEST_F(Shell, RolesWithoutTheirPartsExitNonZeroWithAMessage) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{}, 1, std::string(errNoWindow.text) + "\n"},
      {{"--tray"}, 1, std::string(errNoWindow.text) + "\n"},
      {{"--SHUTDOWN"}, 1, std::string(errNoWindow.text) + "\n"},  // roles are case-sensitive
      {{"--codex", "extra"}, 2, ""},
      {{"--codex"}, 1, std::string(errNoSharedCodex.text) + "\n"},
      {{"--diagnose"}, 1, std::string(errNoDiagnostics.text) + "\n"},
      {{"--check-install"}, 2, ""},
  };
  for (const auto& c : cases) {
    RunResult r = Run(binary(), c.args);
    EXPECT_EQ(r.code, c.code) << (c.args.empty() ? "(none)" : c.args[0]);
    EXPECT_EQ(r.err, c.err) << (c.args.empty() ? "(none)" : c.args[0]);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(Ping(), 0u) << "none of them started a background";
}

TEST_F(Shell, ARoleThatCannotFindItsExecutableFailsLoudly) {
  // The program file is removed before it starts: its own path names nothing.
  std::string copy = tmp_.Sub("doomed-zarn");
  fs::copy_file(binary(), copy);
  // Descriptor 3 keeps the deleted file's content reachable, so the program can still be run
  // through /proc while its path no longer exists.
  RunResult r = Run("/bin/sh", {"-c", "exec 3<\"$0\"; rm \"$0\"; exec /proc/self/fd/3 --shutdown", copy});
  EXPECT_NE(r.code, 0);
  // rfind from position 0 tests for a prefix, which leaves room for details after the fixed text.
  EXPECT_EQ(r.err.rfind(errNoExecutable.text, 0), 0u) << r.err;
}

}  // namespace
}  // namespace zarn::desktop
