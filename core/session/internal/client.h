// One connection to a Codex app-server: requests with replies (ask,
// askChecked), messages without reply (write, writeChecked), and every
// notification or server request handed to a message hook on the reader
// task, in arrival order.
//
//   auto c = Client::initializeClient(ctx, out, in, process, home, path, onMessage, onExit);
//   auto result = (*c)->ask(ctx, "model/list", {});
//
// Thread-safe. The message hook runs on the reader task and must never wait
// for a reply on the same client. The last reference must not go on the
// reader task (its hooks): the destructor joins that task, so an owner that
// lets go in the exit hook hands the reference to a thread of its own that
// waits for stopped() (the engine's reaper). Errors: errDisconnected once
// the client has ended, the context's own error, a NativeError reply (see
// native_error.h), or "Codex 返回了无法识别的结果，请核实原操作".
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/base/chan.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/mutex.h"
#include "core/session/internal/native_error.h"

namespace zarn::sys {
class Process;
}

namespace zarn::session {

class DesktopConnection;
struct CodexExecutable;

inline constexpr base::Sentinel errUnrecognisedReply{"Codex 返回了无法识别的结果，请核实原操作"};
inline constexpr base::Sentinel errStartCodex{"无法启动本机 Codex，请检查安装与执行权限"};

// The members of one received JSON object.
struct Envelope {
  std::string ID;  // raw JSON text of "id", byte for byte; empty when absent
  std::string Method;
  boost::json::object Params;
  std::optional<boost::json::object> Result;
  std::optional<NativeError> Error;
  // For "serverRequest/resolved": the exact text Codex wrote for params'
  // numeric "requestId", so ids beyond a double's precision compare exactly.
  std::string RequestIDRaw;
};

// Decodes one line into an envelope; an error when it is not one JSON
// object whose members fit their fields.
base::Result<Envelope> decodeEnvelope(std::string_view line);

// The writable end of the wire: the child's stdin, or a websocket later.
class OutStream {
 public:
  virtual ~OutStream() = default;
  virtual base::Status Write(std::string_view data) = 0;
  virtual void Close() = 0;
};

// The readable end: 0 bytes means the end of the stream.
class InStream {
 public:
  virtual ~InStream() = default;
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  using Handle = std::function<void(Client&, const Envelope&)>;
  using Shutdown = std::function<void(Client&)>;
  using Check = std::function<base::Status()>;

  // Line limits of the reader.
  static constexpr size_t kInitialLineBuffer = 131072;
  static constexpr size_t kMaxLine = 67108864;
  static constexpr auto kKillAfter = std::chrono::seconds(4);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Result<boost::json::object> askChecked(const base::Context& ctx, std::string_view method,
                                               boost::json::object params, const Check& check);
  base::Result<boost::json::object> ask(const base::Context& ctx, std::string_view method,
                                        boost::json::object params) {
    return askChecked(ctx, method, std::move(params), nullptr);
  }
  base::Status writeChecked(const base::Context& ctx, const boost::json::object& message,
                            const Check& check);
  base::Status write(const base::Context& ctx, const boost::json::object& message) {
    return writeChecked(ctx, message, nullptr);
  }
  // Writes an already encoded message (with its line feed), e.g. a reply
  // that must echo a raw request id.
  base::Status writeRaw(const base::Context& ctx, std::string data, const Check& check);

  // Begins stopping; returns at once. Wait on stopped() for the end.
  void stop();
  // Stops by closing the input only: the process ends on its own, no kill.
  void release();
  const base::Event& done() const { return done_; }
  const base::Event& stopped() const { return stopped_; }
  bool ended() const { return done_.IsSet(); }

  const std::string& version() const { return version_; }
  const std::string& home() const { return home_; }
  const std::string& path() const { return path_; }
  bool shared() const { return shared_; }
  // The app-server process this client started, 0 when it started none.
  int64_t pid() const { return pid_; }

  // The desktop connection of a shared client; taken out by the engine.
  std::shared_ptr<DesktopConnection> takeDesktop();

  // Starts the two tasks over the given wire and performs the handshake.
  // On failure the client is stopped and the caller never receives it.
  static base::Result<std::shared_ptr<Client>> initializeClient(
      const base::Context& ctx, std::unique_ptr<OutStream> out, std::unique_ptr<InStream> in,
      std::unique_ptr<sys::Process> process, std::string home, std::string path, Handle handle,
      Shutdown shutdown);

  // For tests of the wire: the number of requests handed out so far.
  uint64_t seqForTesting() const { return seq_.load(); }
  // True while the writer is inside a write to Codex's standard input.
  bool writingForTesting() const { return writing_.load(); }
  // For tests: fn runs on the thread that destroys the client; the reader
  // task's id.
  void onDestroyForTesting(std::function<void()> fn) { destroyed_ = std::move(fn); }
  std::thread::id readerIdForTesting() const { return reader_.get_id(); }

 private:
  struct Outgoing {
    std::string data;
    std::shared_ptr<base::Channel<base::Status>> done;
    base::Context ctx;
    Check beforeWrite;
  };

  Client() = default;
  void readLoop();
  void writeLoop();
  base::Status dispatch(std::string_view line);
  void armKill();

  std::string home_;
  std::string path_;
  bool shared_ = false;
  int64_t pid_ = 0;
  std::unique_ptr<sys::Process> cmd_;
  std::unique_ptr<OutStream> stdin_;  // touched only by the writer task
  std::unique_ptr<InStream> stdout_;  // touched only by the reader task
  base::Event done_;
  base::Event stopped_;
  base::Channel<Outgoing> writes_{0};
  base::Once stopOnce_;
  std::atomic<uint64_t> seq_{0};
  std::atomic<bool> writing_{false};
  base::Mutex mu_;
  std::map<std::string, std::shared_ptr<base::Channel<Envelope>>> pending_ ZARN_GUARDED_BY(mu_);
  std::shared_ptr<DesktopConnection> desktop_ ZARN_GUARDED_BY(mu_);
  std::string version_;
  Handle handle_;
  Shutdown shutdown_;
  std::function<void()> destroyed_;
  std::jthread reader_;
  std::jthread writer_;
  std::jthread killer_;
  base::Mutex kill_mu_;
};

}  // namespace zarn::session
