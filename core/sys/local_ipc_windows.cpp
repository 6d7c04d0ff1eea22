/*
 * Carries byte streams between processes of one Windows user over named pipes. Listen creates the
 * first pipe instance under a DACL for the user's SID. Accept waits on one instance, hands it to a
 * PipeConn once a client connects and creates the next on a later pass, while Dial opens the
 * client end. Both ends compare the peer process's user SID with their own before returning a
 * connection. The pipe handles are overlapped, so a deadline can end a wait on a connection, and
 * Close can end one on a connection or a listener.
 */
#include <windows.h>
#include <sddl.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "core/sys/fd.h"
#include "core/sys/internal/win.h"
#include "core/sys/local_ipc.h"
#include "core/sys/user.h"

namespace zarn::sys {
namespace {

constexpr DWORD kBufferSize = 65536;

// The default argument is evaluated at each call and reads the thread's last error there. A caller
// that makes another API call first must save the code and pass it in.
base::Error Os(std::string_view what, DWORD code = ::GetLastError()) { return OsFailure(what, static_cast<int>(code)); }

std::wstring PipePath(std::string_view name) { return L"\\\\.\\pipe\\" + internal::Wide(name); }

// Rounds down to whole milliseconds, so 0.9 ms left gives 0, which polls instead of waiting. A
// deadline in the past also gives 0, because casting a negative count to DWORD would make a very
// long wait.
DWORD MillisUntil(base::TimePoint deadline) {
  if (deadline == base::TimePoint::max()) return INFINITE;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::SteadyClock::now()).count();
  return left <= 0 ? 0 : static_cast<DWORD>(left);
}

// The SID of the user that owns a process token, or empty.
std::vector<unsigned char> TokenUserOf(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  // The call above has no buffer and only reports the size needed. This one block holds both the
  // TOKEN_USER and the SID that its pointer refers to.
  std::vector<unsigned char> buf(size);
  bool ok = size > 0 && ::GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  ::CloseHandle(token);
  if (!ok) return {};
  // The pointer inside refers to this same heap block, so the vector may be moved but not copied:
  // a copy would still point into the old block.
  return buf;
}

// Whether the process runs as the same user as we do.
bool SameUser(DWORD pid) {
  HANDLE p = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (p == nullptr) return false;
  std::vector<unsigned char> theirs = TokenUserOf(p);
  ::CloseHandle(p);
  std::vector<unsigned char> ours = TokenUserOf(::GetCurrentProcess());
  // A token that could not be read counts as a different user.
  if (theirs.empty() || ours.empty()) return false;
  return ::EqualSid(reinterpret_cast<TOKEN_USER*>(theirs.data())->User.Sid,
                    reinterpret_cast<TOKEN_USER*>(ours.data())->User.Sid) != FALSE;
}

// One end of a connected pipe; it owns the handle. Close only cancels I/O and the handle itself
// lives until the destructor, so a thread still inside Io never works on a closed or reused handle
// value.
class PipeConn final : public LocalConn {
 public:
  PipeConn(HANDLE h, uint32_t pid) : h_(h), pid_(pid) {}
  ~PipeConn() override {
    Close();
    ::CloseHandle(h_);
  }

  // Io loads the deadline as it begins to wait, so a new value does not shorten a wait already
  // running.
  void SetDeadline(base::TimePoint deadline) override { deadline_.store(deadline.time_since_epoch().count()); }

  base::Status Write(std::string_view data) override {
    while (!data.empty()) {
      DWORD n = 0;
      // The deadline is an absolute time, so all the chunks of one Write share it. On an error,
      // part of the data may already be sent.
      ZARN_RETURN_IF_ERROR(Io(true, const_cast<char*>(data.data()), static_cast<DWORD>(data.size()), &n));
      data.remove_prefix(n);
    }
    return base::Ok();
  }

  base::Result<size_t> Read(char* buf, size_t n) override {
    DWORD got = 0;
    // ReadFile takes a 32-bit count; without the clamp, a size of 0x100000000 would be cut to 0.
    auto st = Io(false, buf, static_cast<DWORD>(n > 0x7fffffff ? 0x7fffffff : n), &got);
    if (!st.ok()) {
      // The peer closed its end: reported as a read of zero bytes, the end of the stream, and not
      // as an error.
      if (ErrnoOf(st.error()) == ERROR_BROKEN_PIPE) return size_t{0};
      return st.error();
    }
    return static_cast<size_t>(got);
  }

  uint32_t PeerPid() const override { return pid_; }

  void Close() override {
    // The null argument cancels every pending operation on this handle, whichever thread of the
    // process started it.
    if (!closed_.exchange(true)) ::CancelIoEx(h_, nullptr);
  }

 private:
  base::Status Io(bool write, char* buf, DWORD n, DWORD* done) {
    if (closed_.load()) return kErrIpcClosed;
    OVERLAPPED ov{};
    ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (ov.hEvent == nullptr) return Os("CreateEventW");
    BOOL ok = write ? ::WriteFile(h_, buf, n, nullptr, &ov) : ::ReadFile(h_, buf, n, nullptr, &ov);
    DWORD err = ok ? 0 : ::GetLastError();
    base::Status result;
    // An operation that finished at once has also signalled the event, so both cases can take the
    // same path.
    if (ok || err == ERROR_IO_PENDING) {
      base::TimePoint deadline{base::SteadyClock::duration(deadline_.load())};
      if (::WaitForSingleObject(ov.hEvent, MillisUntil(deadline)) == WAIT_TIMEOUT) {
        ::CancelIoEx(h_, &ov);
        result = kErrIpcTimeout;
      }
      // Waiting here (TRUE) is needed even after a cancel: the kernel may use ov and buf until the
      // operation ends, and ov is on this stack. The result.ok() test keeps a timeout from being
      // replaced by the abort it caused; an abort without a timeout is reported as closed.
      if (!::GetOverlappedResult(h_, &ov, done, TRUE) && result.ok()) {
        err = ::GetLastError();
        result = err == ERROR_OPERATION_ABORTED ? base::Status(kErrIpcClosed) : base::Status(Os("pipe I/O", err));
      }
    } else {
      result = Os(write ? "WriteFile" : "ReadFile", err);
    }
    ::CloseHandle(ov.hEvent);
    return result;
  }

  HANDLE h_;
  const uint32_t pid_;
  std::atomic<bool> closed_{false};
  std::atomic<base::SteadyClock::rep> deadline_{base::TimePoint::max().time_since_epoch().count()};
};

// Accepts clients one at a time. next_ is the instance the next client will connect to, or
// INVALID_HANDLE_VALUE when one must be created. It has no lock, so only one thread may be in
// Accept; Close touches just the atomic flag and the event and may come from another thread.
class PipeListener final : public LocalListener {
 public:
  PipeListener(std::wstring path, std::wstring sddl, HANDLE first, HANDLE stop)
      : path_(std::move(path)), sddl_(std::move(sddl)), next_(first), stop_(stop) {}
  ~PipeListener() override {
    Close();
    if (next_ != INVALID_HANDLE_VALUE) ::CloseHandle(next_);
    ::CloseHandle(stop_);
  }

  base::Result<std::unique_ptr<LocalConn>> Accept() override {
    for (;;) {
      if (closed_.load()) return kErrIpcClosed;
      if (next_ == INVALID_HANDLE_VALUE) {
        auto h = Create(path_, sddl_, false);
        if (!h.ok()) return h.error();
        next_ = *h;
      }
      OVERLAPPED ov{};
      ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
      if (ov.hEvent == nullptr) return Os("CreateEventW");
      bool connected = ::ConnectNamedPipe(next_, &ov) != FALSE;
      DWORD err = connected ? 0 : ::GetLastError();
      if (!connected && err == ERROR_IO_PENDING) {
        HANDLE both[2] = {ov.hEvent, stop_};
        DWORD w = ::WaitForMultipleObjects(2, both, FALSE, INFINITE);
        // If both are signalled the lower index wins, so a client that arrives together with Close
        // is still served, and the next Accept reports closed.
        if (w != WAIT_OBJECT_0) {
          ::CancelIoEx(next_, &ov);
          // The cancelled connect must finish before ov leaves the stack.
          DWORD ignored = 0;
          ::GetOverlappedResult(next_, &ov, &ignored, TRUE);
          ::CloseHandle(ov.hEvent);
          return kErrIpcClosed;
        }
        DWORD ignored = 0;
        connected = ::GetOverlappedResult(next_, &ov, &ignored, FALSE) != FALSE;
        err = connected ? 0 : ::GetLastError();
      }
      ::CloseHandle(ov.hEvent);
      // ERROR_PIPE_CONNECTED means the client came between the creation of the instance and
      // ConnectNamedPipe, which is a success. After other errors the instance is replaced and the
      // wait starts again.
      if (!connected && err != ERROR_PIPE_CONNECTED) {
        ::CloseHandle(next_);
        next_ = INVALID_HANDLE_VALUE;
        continue;
      }
      // Ownership leaves next_ before the peer check, so a refused client's handle cannot be
      // closed again by the destructor.
      HANDLE h = next_;
      next_ = INVALID_HANDLE_VALUE;
      ULONG pid = 0;
      if (!::GetNamedPipeClientProcessId(h, &pid)) pid = 0;
      // The DACL admits only our SID; a client we cannot prove is ours is dropped.
      if (pid == 0 || !SameUser(pid)) {
        ::DisconnectNamedPipe(h);
        ::CloseHandle(h);
        continue;
      }
      return std::unique_ptr<LocalConn>(new PipeConn(h, pid));
    }
  }

  void Close() override {
    // The event is manual-reset and stays signalled, so a wait that begins after this call ends
    // too.
    if (!closed_.exchange(true)) ::SetEvent(stop_);
  }

  static base::Result<HANDLE> Create(const std::wstring& path, const std::wstring& sddl, bool first) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
      return Os("ConvertStringSecurityDescriptorToSecurityDescriptorW");
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    // With the first-instance flag, creation fails if the name already exists, which becomes
    // kErrIpcInUse below. Later instances of our own pipe must leave it out.
    DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    DWORD mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
    HANDLE h = ::CreateNamedPipeW(path.c_str(), open, mode, PIPE_UNLIMITED_INSTANCES, kBufferSize, kBufferSize, 0, &sa);
    // Saved before LocalFree, which may change the last error.
    DWORD err = ::GetLastError();
    ::LocalFree(sd);
    if (h == INVALID_HANDLE_VALUE) {
      if (first && (err == ERROR_ACCESS_DENIED || err == ERROR_PIPE_BUSY)) return kErrIpcInUse;
      return Os("CreateNamedPipeW", err);
    }
    return h;
  }

 private:
  const std::wstring path_, sddl_;
  HANDLE next_;
  HANDLE stop_;
  std::atomic<bool> closed_{false};
};

}  // namespace

base::Result<std::unique_ptr<LocalConn>> LocalConn::Dial(std::string_view name, base::SteadyClock::duration limit) {
  std::wstring path = PipePath(name);
  base::TimePoint deadline = base::SteadyClock::now() + limit;
  for (;;) {
    // At the identification level the server can learn who we are but cannot act as us.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      ULONG pid = 0;
      if (!::GetNamedPipeServerProcessId(h, &pid)) pid = 0;
      // Nothing is sent to a server whose owner is not this very user.
      if (pid == 0 || !SameUser(pid)) {
        ::CloseHandle(h);
        return kErrIpcPeerRefused;
      }
      return std::unique_ptr<LocalConn>(new PipeConn(h, pid));
    }
    DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) return kErrIpcAbsent;
    if (err != ERROR_PIPE_BUSY) return Os("CreateFileW", err);
    DWORD left = MillisUntil(deadline);
    // Zero would mean the pipe's default timeout to WaitNamedPipeW, not "do not wait", so it is
    // never passed. Success only says that an instance was free; another client may take it first,
    // hence the loop back to CreateFileW.
    if (left == 0 || !::WaitNamedPipeW(path.c_str(), left)) {
      if (::GetLastError() == ERROR_FILE_NOT_FOUND) return kErrIpcAbsent;
      if (base::SteadyClock::now() >= deadline) return kErrIpcTimeout;
    }
  }
}

base::Result<std::unique_ptr<LocalListener>> LocalListener::Listen(std::string_view name) {
  ZARN_ASSIGN_OR_RETURN(std::string sid, UserSid());
  // A protected DACL (P), which inherits nothing, with one entry that allows (A) generic all (GA)
  // to our SID.
  std::wstring sddl = L"D:P(A;;GA;;;" + internal::Wide(sid) + L")";
  std::wstring path = PipePath(name);
  ZARN_ASSIGN_OR_RETURN(HANDLE first, PipeListener::Create(path, sddl, true));
  HANDLE stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stop == nullptr) {
    DWORD err = ::GetLastError();
    ::CloseHandle(first);
    return Os("CreateEventW", err);
  }
  return std::unique_ptr<LocalListener>(new PipeListener(std::move(path), std::move(sddl), first, stop));
}

}  // namespace zarn::sys
