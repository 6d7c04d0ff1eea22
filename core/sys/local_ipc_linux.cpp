/*
 * Serves and dials a Unix stream socket that is named by a text and open to one user. Listen takes
 * the lock file, clears a leftover socket, binds and listens; the listener then keeps lock, socket
 * and an eventfd until it is destroyed. Accept and Dial both compare the peer's uid with ours
 * before they wrap the descriptor in a SocketConn. Sockets are non-blocking: reads and writes try
 * first and poll up to the deadline only on EAGAIN. Close sets an atomic flag and then wakes the
 * thread that may be waiting.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/sys/fd.h"
#include "core/sys/local_ipc.h"
#include "core/sys/runtime_dir.h"

namespace zarn::sys {
namespace {

using std::chrono::milliseconds;

// Runs fn with the address of path; a path too long for sun_path is reached
// through its folder's descriptor in /proc/self/fd.
template <class F>
int WithAddress(const std::string& path, F fn) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, so that the zeroed array keeps a terminating NUL after the path.
  if (path.size() < sizeof addr.sun_path) {
    path.copy(addr.sun_path, path.size());
    return fn(reinterpret_cast<sockaddr*>(&addr), static_cast<socklen_t>(sizeof addr));
  }
  size_t slash = path.rfind('/');
  // Must stay open until fn returns, since the address goes through it: with descriptor 7, a long
  // folder and "/x.sock" become "/proc/self/fd/7/x.sock".
  Fd dir(::open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return -1;
  std::string via = "/proc/self/fd/" + std::to_string(dir.get()) + path.substr(slash);
  if (via.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  via.copy(addr.sun_path, via.size());
  return fn(reinterpret_cast<sockaddr*>(&addr), static_cast<socklen_t>(sizeof addr));
}

// The peer's credentials, or false.
bool PeerCred(int fd, ucred* out) {
  socklen_t len = sizeof *out;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, out, &len) == 0 && len == sizeof *out;
}

// Milliseconds left until deadline for poll: -1 for none, 0 once passed.
int PollTimeout(base::TimePoint deadline) {
  if (deadline == base::TimePoint::max()) return -1;
  auto left = std::chrono::duration_cast<milliseconds>(deadline - base::SteadyClock::now()).count();
  if (left <= 0) return 0;
  // The division drops fractions, so one is added to keep poll from waking before the deadline:
  // 29.6 ms left gives 30.
  return left > 1'000'000 ? 1'000'000 : static_cast<int>(left) + 1;
}

class SocketConn final : public LocalConn {
 public:
  // Takes ownership of fd, which must be non-blocking; otherwise recv and send would block by
  // themselves and the deadline would never be consulted.
  SocketConn(Fd fd, uint32_t pid) : fd_(std::move(fd)), pid_(pid) {}
  ~SocketConn() override = default;

  void SetDeadline(base::TimePoint deadline) override { deadline_.store(deadline.time_since_epoch().count()); }

  // Loops because send may take only part of the data. On failure a prefix may already have been
  // sent. MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a process-ending
  // SIGPIPE.
  base::Status Write(std::string_view data) override {
    while (!data.empty()) {
      if (closed_.load()) return kErrIpcClosed;
      ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return OsFailure("写入本机连接失败", errno);
      ZARN_RETURN_IF_ERROR(Wait(POLLOUT));
    }
    return base::Ok();
  }

  base::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      // Checked on every round: after Close wakes a waiting poll, the loop comes back here and
      // reports kErrIpcClosed instead of a plain end of stream.
      if (closed_.load()) return kErrIpcClosed;
      ssize_t got = ::recv(fd_.get(), buf, n, 0);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return OsFailure("读取本机连接失败", errno);
      ZARN_RETURN_IF_ERROR(Wait(POLLIN));
    }
  }

  uint32_t PeerPid() const override { return pid_; }

  void Close() override {
    // shutdown wakes a poll on another thread; the descriptor itself is
    // closed only by the destructor, so it is never reused under a reader.
    if (!closed_.exchange(true)) ::shutdown(fd_.get(), SHUT_RDWR);
  }

 private:
  // The deadline is read once per wait, so a change applies from the next wait on. Hang-up and
  // error events also count as ready; the caller's next send or recv then reports them.
  base::Status Wait(short events) {
    base::TimePoint deadline{base::SteadyClock::duration(deadline_.load())};
    for (;;) {
      pollfd p{fd_.get(), events, 0};
      // Computed anew after each EINTR, so signals cannot stretch the wait.
      int rc = ::poll(&p, 1, PollTimeout(deadline));
      if (rc > 0) return base::Ok();
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return OsFailure("等待本机连接失败", errno);
      return kErrIpcTimeout;
    }
  }

  Fd fd_;
  const uint32_t pid_;
  std::atomic<bool> closed_{false};
  // Stored as a raw tick count to fit an atomic. The initial maximum means waiting without limit.
  std::atomic<base::SteadyClock::rep> deadline_{base::TimePoint::max().time_since_epoch().count()};
};

class SocketListener final : public LocalListener {
 public:
  SocketListener(Fd lock, Fd sock, Fd wake, std::string path)
      : lock_(std::move(lock)), sock_(std::move(sock)), wake_(std::move(wake)), path_(std::move(path)) {}
  ~SocketListener() override {
    // Unlinks the path while the lock is still held; done later, it could remove the socket of a
    // successor.
    Close();
    sock_.reset();
    lock_.reset();  // last: until here nobody else may bind the name
  }

  base::Result<std::unique_ptr<LocalConn>> Accept() override {
    for (;;) {
      if (closed_.load()) return kErrIpcClosed;
      // The eventfd is polled next to the socket so that Close can end a wait that has no timeout.
      pollfd p[2] = {{sock_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      int rc = ::poll(p, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return OsFailure("等待本机连接失败", errno);
      // The eventfd is never read, so once written it stays readable and later waits end at once
      // too.
      if (closed_.load() || (p[1].revents & POLLIN) != 0) return kErrIpcClosed;
      Fd c(::accept4(sock_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!c) {
        int err = errno;
        // The client gave up or the call was interrupted; neither concerns the listener, so it
        // waits for the next one.
        if (err == EINTR || err == EAGAIN || err == ECONNABORTED || err == EPROTO) continue;
        // The pending client keeps the socket readable, so without a pause this loop would spin.
        // Waiting on wake_ lets Close cut the pause short.
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          // Out of descriptors or memory: wait a little instead of failing
          // the whole server.
          pollfd w{wake_.get(), POLLIN, 0};
          ::poll(&w, 1, 50);
          continue;
        }
        return OsFailure("接受本机连接失败", err);
      }
      ucred cred{};
      if (!PeerCred(c.get(), &cred) || cred.uid != ::getuid()) continue;  // dropped unanswered
      return std::unique_ptr<LocalConn>(new SocketConn(std::move(c), static_cast<uint32_t>(cred.pid)));
    }
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    // We still hold the lock, so the file at path_ is ours to remove.
    ::unlink(path_.c_str());
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

 private:
  Fd lock_, sock_, wake_;
  const std::string path_;
  std::atomic<bool> closed_{false};
};

}  // namespace

base::Result<std::string> LocalSocketPath(std::string_view name) {
  // The name becomes a single file name in the runtime folder, so separators, NUL and the dot
  // entries are refused.
  if (name.empty() || name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos ||
      name == "." || name == "..") {
    return OsFailure("本机连接名称无效", EINVAL);
  }
  ZARN_ASSIGN_OR_RETURN(std::string dir, RuntimeDir());
  return dir + "/" + std::string(name) + ".sock";
}

base::Result<std::unique_ptr<LocalConn>> LocalConn::Dial(std::string_view name, base::SteadyClock::duration limit) {
  ZARN_ASSIGN_OR_RETURN(std::string path, LocalSocketPath(name));
  // The limit governs the retries on a full backlog; the other outcomes return on the first
  // attempt that is not interrupted.
  base::TimePoint deadline = base::SteadyClock::now() + limit;
  for (;;) {
    // Each attempt uses a new socket; the previous one is closed as the loop goes round.
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return OsFailure("socket", errno);
    int rc = WithAddress(path, [&](const sockaddr* a, socklen_t n) { return ::connect(fd.get(), a, n); });
    int err = rc == 0 ? 0 : errno;
    if (err == EINTR) continue;
    // ECONNREFUSED means that a socket file exists but nobody listens on it, as after a crash.
    if (err == ENOENT || err == ECONNREFUSED || err == ENOTDIR) return kErrIpcAbsent;
    if (err == EAGAIN) {
      // The server's backlog is full: it is alive, try again shortly.
      if (base::SteadyClock::now() >= deadline) return kErrIpcTimeout;
      std::this_thread::sleep_for(milliseconds(5));
      continue;
    }
    if (err != 0) return OsFailure("连接本机后台失败", err);
    ucred cred{};
    if (!PeerCred(fd.get(), &cred)) return OsFailure("SO_PEERCRED", errno);
    if (cred.uid != ::getuid()) return kErrIpcPeerRefused;
    return std::unique_ptr<LocalConn>(new SocketConn(std::move(fd), static_cast<uint32_t>(cred.pid)));
  }
}

base::Result<std::unique_ptr<LocalListener>> LocalListener::Listen(std::string_view name) {
  ZARN_ASSIGN_OR_RETURN(std::string path, LocalSocketPath(name));
  // Drops the five characters of ".sock", so "/r/a.sock" gives "/r/a.lock". The lock file is left
  // in place afterwards: deleting it would let two servers lock different files under one name.
  std::string lock_path = path.substr(0, path.size() - 5) + ".lock";
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return OsFailure("open " + lock_path, errno);
  // The lock belongs to this open file, so a second Listen in the same process fails as well, and
  // the kernel drops it when the process dies.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return kErrIpcInUse;
    return OsFailure("flock " + lock_path, errno);
  }
  // Holding the lock: a socket file still here was left by a server that
  // died without removing it.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return OsFailure("unlink " + path, errno);
  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) return OsFailure("socket", errno);
  if (WithAddress(path, [&](const sockaddr* a, socklen_t n) { return ::bind(sock.get(), a, n); }) != 0) {
    return OsFailure("bind " + path, errno);
  }
  if (::listen(sock.get(), 64) != 0) {
    // Saved first, because unlink may overwrite errno.
    int err = errno;
    ::unlink(path.c_str());
    return OsFailure("listen", err);
  }
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    int err = errno;
    ::unlink(path.c_str());
    return OsFailure("eventfd", err);
  }
  return std::unique_ptr<LocalListener>(
      new SocketListener(std::move(lock), std::move(sock), std::move(wake), std::move(path)));
}

}  // namespace zarn::sys
