/*
 * Runs listener and dialler in one process, with the accepting side on a thread, over real sockets
 * in a temporary runtime folder. The tests cover exchange, exclusivity, stale sockets, deadlines
 * and closing, then peers of another user, for which root starts a helper under a different uid.
 * The last one checks the rules for the runtime folder itself.
 */
#include "core/sys/local_ipc.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/sys/fd.h"
#include "core/sys/runtime_dir.h"
#include "tests/support/test_support.h"

namespace zarn::sys {
namespace {

using namespace std::chrono_literals;

// Each test gets its own runtime folder.
class LocalIpc : public ::testing::Test {
 protected:
  // Set before each test, because the socket path is derived anew on every Listen and Dial.
  void SetUp() override { ::setenv("XDG_RUNTIME_DIR", tmp_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("XDG_RUNTIME_DIR"); }

  // Returns null after a recorded failure, since a fatal assertion cannot be used in a function
  // that returns a value.
  std::unique_ptr<LocalListener> MustListen(const std::string& name) {
    auto l = LocalListener::Listen(name);
    EXPECT_TRUE(l.ok()) << (l.ok() ? "" : l.error().text());
    return l.ok() ? std::move(*l) : nullptr;
  }

  zarn::testing::TempDir tmp_;
  // 76 characters, so that with its folder the path can outgrow sun_path and take the descriptor
  // route.
  const std::string name_ = "Zarn-Ostrel-" + std::string(64, 'a');
};

// Collects until the stream ends or fails, so the peer must close for it to return.
std::string ReadAll(LocalConn& c) {
  std::string out;
  char buf[256];
  for (;;) {
    auto n = c.Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST_F(LocalIpc, ExchangesBytesAndKnowsThePeerOnBothEnds) {
  auto l = MustListen(name_);
  ASSERT_TRUE(l);
  std::thread server([&] {
    auto c = l->Accept();
    ASSERT_TRUE(c.ok());
    EXPECT_EQ((*c)->PeerPid(), static_cast<uint32_t>(::getpid()));
    char buf[4];
    auto n = (*c)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    EXPECT_TRUE((*c)->Write(std::string(buf, *n) + "!").ok());
  });
  auto c = LocalConn::Dial(name_, 250ms);
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ((*c)->PeerPid(), static_cast<uint32_t>(::getpid()));
  ASSERT_TRUE((*c)->Write("ping").ok());
  // The accepted connection dies with the server's lambda, which gives ReadAll its end of stream.
  server.join();
  EXPECT_EQ(ReadAll(**c), "ping!");
}

TEST_F(LocalIpc, NothingServedIsAbsentAndASecondServerIsRefused) {
  auto none = LocalConn::Dial(name_, 50ms);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(base::Is(none.error(), kErrIpcAbsent));

  auto l = MustListen(name_);
  auto second = LocalListener::Listen(name_);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(base::Is(second.error(), kErrIpcInUse));

  // Closing stops serving the name at once, and frees it for a successor.
  l->Close();
  // The socket file is gone although the listener object still exists.
  auto after = LocalConn::Dial(name_, 50ms);
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(base::Is(after.error(), kErrIpcAbsent));
  EXPECT_TRUE(base::Is(l->Accept().error(), kErrIpcClosed));
  // Close leaves the lock held; only the destructor gives it up, so the successor can listen only
  // after this.
  l.reset();
  EXPECT_TRUE(MustListen(name_));
}

TEST_F(LocalIpc, AStaleSocketOfACrashedServerIsReplaced) {
  // A server that died leaves its socket file behind and nobody listening.
  auto path = LocalSocketPath(name_);
  ASSERT_TRUE(path.ok());
  Fd dead(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Bound by its name inside the folder: the whole path may not fit an address.
  const size_t slash = path->rfind('/');
  const std::string file = path->substr(slash + 1);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(file.size(), sizeof addr.sun_path);
  file.copy(addr.sun_path, file.size());
  // The working directory belongs to the whole process, so it is restored before the result of
  // bind is asserted.
  const std::string back = std::filesystem::current_path();
  std::filesystem::current_path(path->substr(0, slash));
  const int bound = ::bind(dead.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  std::filesystem::current_path(back);
  ASSERT_EQ(bound, 0);
  // Closing a bound socket does not remove its file, which is just the state a crash leaves.
  dead.reset();
  struct stat st {};
  ASSERT_EQ(::lstat(path->c_str(), &st), 0);

  auto stale = LocalConn::Dial(name_, 50ms);
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(base::Is(stale.error(), kErrIpcAbsent));

  auto l = MustListen(name_);
  ASSERT_TRUE(l);
  std::thread server([&] { (void)l->Accept(); });
  EXPECT_TRUE(LocalConn::Dial(name_, 250ms).ok());
  server.join();
}

TEST_F(LocalIpc, ReadsEndAtTheDeadlineAndOnClose) {
  auto l = MustListen(name_);
  // Kept outside the lambda so that the connection stays open once the server thread has ended.
  std::unique_ptr<LocalConn> accepted;
  std::thread server([&] {
    auto c = l->Accept();
    if (c.ok()) accepted = std::move(*c);
  });
  auto c = LocalConn::Dial(name_, 250ms);
  ASSERT_TRUE(c.ok());
  server.join();
  ASSERT_TRUE(accepted);

  (*c)->SetDeadline(base::SteadyClock::now() + 30ms);
  char buf[8];
  // The peer is connected but silent, so only the deadline can end this read.
  auto n = (*c)->Read(buf, sizeof buf);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(base::Is(n.error(), kErrIpcTimeout));

  (*c)->SetDeadline(base::TimePoint::max());
  // With the deadline lifted again, the read can end only through the peer's close, which arrives
  // as 0 bytes and not as an error.
  std::thread closer([&] { accepted->Close(); });
  n = (*c)->Read(buf, sizeof buf);  // the peer's close ends the stream
  closer.join();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
}

// Where the socket is; its full path may not fit an address, so the
// child goes to the folder first.
struct Target {
  // Both arrays rely on being zeroed by the creator, because the copies into them add no
  // terminator.
  char dir[512];
  char name[108];
};

// Changes to the folder and uses the bare file name. The caller passes a zeroed address, so the
// name ends in NUL.
int Address(Target* t, sockaddr_un* addr) {
  if (::chdir(t->dir) != 0) return -1;
  addr->sun_family = AF_UNIX;
  for (size_t i = 0; t->name[i] != '\0'; ++i) addr->sun_path[i] = t->name[i];
  return 0;
}

// As another user: connect, send, and report whether any byte came back
// (0 = closed without a word, 1 = answered, 2+ = could not connect).
int ConnectAndListen(void* arg) {
  auto* t = static_cast<Target*>(arg);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  if (Address(t, &addr) != 0) return 5;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 2;
  (void)!::write(fd, "{}\n", 3);
  char c;
  // End of stream and a reset connection both count as dropped; only a received byte counts as an
  // answer.
  return ::read(fd, &c, 1) > 0 ? 1 : 0;
}

// As another user: serve the path once.
int ServeOnce(void* arg) {
  auto* t = static_cast<Target*>(arg);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  if (Address(t, &addr) != 0) return 5;
  ::unlink(t->name);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) return 3;
  int c = ::accept(fd, nullptr, nullptr);
  char buf[16];
  // The dialler must not have sent anything before it hung up.
  ssize_t n = ::read(c, buf, sizeof buf);
  ::unlink(t->name);
  // 0 from read means the dialler hung up without sending; any byte, or a failed read, gives 4.
  return n == 0 ? 0 : 4;
}

TEST_F(LocalIpc, PeersOfAnotherUserAreRefusedOnBothEnds) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  auto path = LocalSocketPath(name_);
  ASSERT_TRUE(path.ok());
  Target t{};
  size_t slash = path->rfind('/');
  // Splits at the last slash: "/run/x/a.sock" gives "/run/x" and "a.sock".
  path->copy(t.dir, slash);
  path->copy(t.name, path->size() - slash - 1, slash + 1);

  {
    auto l = MustListen(name_);
    std::unique_ptr<LocalConn> first;
    std::thread server([&] {
      auto c = l->Accept();
      if (c.ok()) first = std::move(*c);
    });
    // The helper ends while the server thread is still inside the same Accept call, which skipped
    // it and goes on waiting.
    EXPECT_EQ(zarn::testing::RunAsOtherUser(65534, ConnectAndListen, &t), 0);
    // The stranger was dropped; the next client of ours is the one served.
    auto ours = LocalConn::Dial(name_, 250ms);
    ASSERT_TRUE(ours.ok());
    server.join();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->PeerPid(), static_cast<uint32_t>(::getpid()));
  }

  // A server of another user at our path: refused before a byte is sent.
  int code = -1;
  std::thread stranger([&] { code = zarn::testing::RunAsOtherUser(65534, ServeOnce, &t); });
  base::Result<std::unique_ptr<LocalConn>> c = kErrIpcAbsent;
  // The stranger needs time to bind, so absence is retried up to 400 times with 5 ms pauses. Any
  // other outcome ends the loop.
  for (int i = 0; i < 400; ++i) {
    c = LocalConn::Dial(name_, 50ms);
    if (c.ok() || !base::Is(c.error(), kErrIpcAbsent)) break;
    std::this_thread::sleep_for(5ms);
  }
  stranger.join();
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(base::Is(c.error(), kErrIpcPeerRefused)) << c.error().text();
  // Read only after the join, which makes the thread's write visible. 0 confirms that nothing was
  // sent before the refusal.
  EXPECT_EQ(code, 0);
}

TEST(RuntimeDir, RefusesAFolderOfAnotherUserOrALinkAndTightensItsMode) {
  zarn::testing::TempDir tmp;
  ::setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1);
  std::string dir = tmp.Sub("zarn");

  // Starts wider than allowed, so the check for 0700 shows that RuntimeDir changed the mode.
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  auto made = RuntimeDir();
  ASSERT_TRUE(made.ok()) << made.error().text();
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_EQ(::rmdir(dir.c_str()), 0);
  // The target is our own folder with the right mode, so the link alone must cause the refusal.
  ASSERT_EQ(::mkdir(tmp.Sub("elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(tmp.Sub("elsewhere").c_str(), dir.c_str()), 0);
  auto linked = RuntimeDir();
  ASSERT_FALSE(linked.ok());
  EXPECT_TRUE(base::Is(linked.error(), kErrRuntimeDirUnsafe));

  // Giving a folder to another user takes root, so this part is left out otherwise.
  if (::geteuid() == 0) {
    ASSERT_EQ(::unlink(dir.c_str()), 0);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    auto foreign = RuntimeDir();
    ASSERT_FALSE(foreign.ok());
    EXPECT_TRUE(base::Is(foreign.error(), kErrRuntimeDirUnsafe));
  }
  ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace zarn::sys
