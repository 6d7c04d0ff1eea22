/*
 * Speaks a JSON protocol, one object per line, with a peer that is usually a child process.
 * Callers queue their lines for a writer thread, while a reader thread splits the incoming bytes
 * into lines, decodes them, and passes each message either to the hook or to the request waiting
 * under its id. The table of waiting requests, pending_, is shared by callers and reader under
 * mu_. Raising done_ ends the writer and releases the waiters; stopped_ follows last, when the
 * reader has finished with the process. The handshake in initializeClient comes before any other
 * request.
 */
#include "core/session/internal/client.h"

#include <algorithm>
#include <cstring>

#include "core/base/cleanup.h"
#include "core/session/internal/mutate.h"
#include "core/base/json.h"
#include "core/session/errors.h"
#include "core/sys/process.h"

namespace zarn::session {
namespace json = base::json;

namespace {

// The one error for every malformed line. dispatch passes it up, and readLoop then ends the
// connection.
const base::Sentinel errUndecodable{"Codex 输出无法解析"};

// A child of ctx that also ends when `done` is raised.
class UntilDone {
 public:
  UntilDone(const base::Context& ctx, base::Event& done) : cc_(base::WithCancel(ctx)), done_(&done) {
    auto cancel = cc_.cancel;
    // The callback owns a copy of cancel, so it does not reach back into this guard.
    id_ = done.OnSet([cancel] { cancel(); });
  }
  ~UntilDone() {
    // done_ lives longer than the guard, so without this each finished write would leave a
    // callback behind.
    done_->RemoveCallback(id_);
    cc_.cancel();
  }
  const base::Context& ctx() const { return cc_.ctx; }

 private:
  base::ContextAndCancel cc_;
  base::Event* done_;
  base::Event::CallbackId id_ = 0;
};

// Takes an optional object member out of o: absent or null is nothing;
// another kind makes the line undecodable.
base::Result<std::optional<boost::json::object>> takeObject(boost::json::object& o, std::string_view key) {
  // o itself is not const, so the const from the lookup may be dropped. That allows the nested
  // object to be moved out instead of copied.
  boost::json::value* v = const_cast<boost::json::value*>(json::FindFold(&o, key));
  if (v == nullptr || v->is_null()) return std::optional<boost::json::object>();
  if (!v->is_object()) return errUndecodable;
  return std::optional<boost::json::object>(std::move(v->get_object()));
}

// The raw text of a member from its parsed value where that text can only
// have been written one way: integers other than 0 (which may be "-0"), and
// texts when the line holds no escape at all. Otherwise nothing.
std::optional<std::string> rawFromValue(const boost::json::value& v, std::string_view line) {
  // 7 prints back as 7. A value such as 1.50 falls through to nothing, because its parsed double
  // no longer knows about the trailing zero.
  if (v.is_int64() && v.get_int64() != 0) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  if (v.is_null()) return std::string("null");
  // The whole line is searched for a backslash, not just this member, since the parsed value
  // cannot show whether it was written with an escape. Non-ASCII text also takes the slower way
  // through the raw line.
  if (v.is_string() && line.find('\\') == std::string_view::npos &&
      std::all_of(v.get_string().begin(), v.get_string().end(), [](char ch) { return ch >= 0x20 && ch < 0x7f; })) {
    return "\"" + std::string(v.get_string()) + "\"";
  }
  return std::nullopt;
}

}  // namespace

// For method, params, result and error, null counts as absent and a wrong kind fails the whole
// line. Ids are kept as text exactly as sent, because they are compared and handed on as text.
base::Result<Envelope> decodeEnvelope(std::string_view line) {
  auto parsed = json::Parse(line);
  if (!parsed.ok() || !parsed->is_object()) return errUndecodable;
  boost::json::object& o = parsed->get_object();
  Envelope env;
  if (const auto* m = json::FindFold(&o, "method"); m != nullptr && !m->is_null()) {
    if (!m->is_string()) return errUndecodable;
    env.Method = std::string(m->get_string());
  }
  auto params = takeObject(o, "params");
  if (!params.ok()) return params.error();
  if (*params) env.Params = std::move(**params);
  auto result = takeObject(o, "result");
  if (!result.ok()) return result.error();
  // Result stays optional so that an empty object still counts as a reply; Params makes no
  // difference between absent and empty.
  env.Result = std::move(*result);
  auto err = takeObject(o, "error");
  if (!err.ok()) return err.error();
  if (*err) {
    NativeError ne;
    if (const auto* c = json::FindFold(&**err, "code"); c != nullptr && !c->is_null()) {
      if (c->is_int64()) {
        ne.Code = c->get_int64();
      } else if (c->is_uint64() || c->is_double()) {
        return errUndecodable;  // not a value an integer code can hold
      } else {
        return errUndecodable;
      }
    }
    if (const auto* m = json::FindFold(&**err, "message"); m != nullptr && !m->is_null()) {
      if (!m->is_string()) return errUndecodable;
      ne.Message = std::string(m->get_string());
    }
    env.Error = std::move(ne);
  }
  // An id of null is a request with id null; only an absent id is none.
  if (const boost::json::value* id = json::FindFold(&o, "id")) {
    if (std::optional<std::string> known = rawFromValue(*id, line)) {
      env.ID = std::move(*known);
    } else {
      // Reached for ids such as 0, 1.50, a 30-digit number or a text in an escaped line: their
      // exact spelling is read from the line itself.
      auto raw = json::RawToken(line, {"id"}, true);
      if (!raw.ok()) return errUndecodable;
      if (*raw) env.ID = **raw;
    }
  }
  if (env.Method == "serverRequest/resolved") {
    // Here the id that matters sits inside params. A number too long for 64 bits would lose digits
    // in the parsed value, so its text is kept beside it. A text id is left to Params.
    if (const auto* rid = json::Find(&env.Params, "requestId"); rid != nullptr && rid->is_number()) {
      auto raw = json::RawToken(line, {"params", "requestId"}, true);
      if (!raw.ok()) return errUndecodable;
      if (*raw) env.RequestIDRaw = **raw;
    }
  }
  return env;
}

// Order matters: stop() makes the writer close the input, which lets the process end and the
// reader finish. If the process stays, the kill timer ends it. The reader sets stopped_, so the
// timer is joined after it.
Client::~Client() {
  if (destroyed_) destroyed_();
  stop();
  if (reader_.joinable()) reader_.join();
  if (writer_.joinable()) writer_.join();
  base::MutexLock lock(kill_mu_);
  if (killer_.joinable()) killer_.join();
}

std::shared_ptr<DesktopConnection> Client::takeDesktop() {
  base::MutexLock lock(mu_);
  return std::move(desktop_);
}

base::Result<std::shared_ptr<Client>> Client::initializeClient(
    const base::Context& ctx, std::unique_ptr<OutStream> out, std::unique_ptr<InStream> in,
    std::unique_ptr<sys::Process> process, std::string home, std::string path, Handle handle,
    Shutdown shutdown) {
  std::shared_ptr<Client> c(new Client());
  c->stdin_ = std::move(out);
  c->stdout_ = std::move(in);
  c->pid_ = process ? process->pid() : 0;
  c->cmd_ = std::move(process);
  c->home_ = std::move(home);
  c->path_ = std::move(path);
  c->handle_ = std::move(handle);
  c->shutdown_ = std::move(shutdown);
  // The fields above are filled before the threads start, because both loops use them without a
  // lock.
  c->writer_ = std::jthread([raw = c.get()] { raw->writeLoop(); });
  c->reader_ = std::jthread([raw = c.get()] { raw->readLoop(); });

  boost::json::object params{
      {"clientInfo", {{"name", "zarn"}, {"title", "Zarn"}, {"version", "1.0.0"}}},
      {"capabilities", {{"experimentalApi", true}}}};
  auto reply = c->ask(ctx, "initialize", std::move(params));
  if (!reply.ok()) {
    // Each failure stops the client before returning; dropping c then runs the destructor, which
    // joins the threads.
    c->stop();
    return reply.error();
  }
  c->version_ = json::str(json::Find(&*reply, "userAgent"));
  if (trimSpace(c->version_).empty()) {
    c->stop();
    return errIncompatible;
  }
  // Has no id, so no reply is awaited; the call returns once the writer has reported on the line.
  auto st = c->write(ctx, boost::json::object{{"method", "initialized"}, {"params", boost::json::object()}});
  if (!st.ok()) {
    c->stop();
    return st.error();
  }
  return c;
}

// Callers, the reader and the writer may all get here; only the first call acts. The kill timer
// starts after done_ is raised, giving the process kKillAfter to leave by itself.
void Client::stop() {
  stopOnce_.Do([&] {
    done_.Set();
    armKill();
    // The writer task sees `done` and closes the input itself: it is the
    // only code that touches it, so no write can land in a reused descriptor.
  });
}

// Uses the same once-guard as stop(), so whichever runs first wins: after release(), a later
// stop(), including the destructor's, no longer arms the kill.
void Client::release() {
  stopOnce_.Do([&] { done_.Set(); });
}

void Client::armKill() {
  base::MutexLock lock(kill_mu_);
  if (cmd_ == nullptr) return;
  killer_ = std::jthread([this] {
    // stopped_ is set after the process has been waited for, so a process that ends in time is not
    // killed.
    if (!stopped_.WaitUntil(base::SteadyClock::now() + kKillAfter)) cmd_->Kill();
  });
}

void Client::writeLoop() {
  for (;;) {
    std::optional<Outgoing> item;
    base::EventCase on_done(done_);
    base::RecvCase<Outgoing> on_item(writes_, &item, nullptr);
    int which = base::Select(base::Context::Background(), {&on_done, &on_item});
    // Index 0 is done_. An empty item means the queue gave nothing more, which also ends the loop.
    if (which == 0 || !item) break;
    // The caller may have given up while its line was queued; such a line is answered with the
    // context's error and not written.
    if (auto e = item->ctx.Err()) {
      (void)item->done->TrySend(*e);
      continue;
    }
    // Runs on this thread right before the write, so the check sees the latest state. A refusal
    // concerns this item alone, and the loop goes on.
    if (item->beforeWrite) {
      if (auto st = item->beforeWrite(); !st.ok()) {
        (void)item->done->TrySend(st.error());
        continue;
      }
    }
    writing_ = true;
    auto st = stdin_->Write(item->data);
    writing_ = false;
    // Part of the line may already be out, so another message could not follow cleanly; the
    // connection ends instead.
    if (!st.ok()) {
      stop();  // the waiter sees `done`
      break;
    }
    (void)item->done->TrySend(base::Ok());
  }
  stdin_->Close();
}

base::Status Client::writeRaw(const base::Context& ctx, std::string data, const Check& check) {
  // Shared and with room for one, so the writer can still report after the caller has left on its
  // own deadline.
  auto report = std::make_shared<base::Channel<base::Status>>(1);
  {
    UntilDone guard(ctx, done_);
    auto st = writes_.Send(guard.ctx(), Outgoing{std::move(data), report, ctx, check});
    if (!st.ok()) {
      // The guard's context ends for either reason. If ctx has no error of its own, it was done_
      // that ended it.
      if (auto e = ctx.Err()) return *e;
      return errDisconnected;
    }
  }
  std::optional<base::Status> got;
  base::RecvCase<base::Status> on_report(*report, &got, nullptr);
  base::EventCase on_done(done_);
  int which = base::Select(ctx, {&on_report, &on_done});
  if (which == 0 && got) return std::move(*got);
  if (which == -1) return *ctx.Err();
  // done_ and the report can be ready together. This last look keeps a line that did go out from
  // being reported as disconnected.
  if (auto late = report->TryRecv()) return std::move(*late);
  return errDisconnected;
}

base::Status Client::writeChecked(const base::Context& ctx, const boost::json::object& message,
                                  const Check& check) {
  std::string data = json::Write(message);
  data.push_back('\n');
  return writeRaw(ctx, std::move(data), check);
}

base::Result<boost::json::object> Client::askChecked(const base::Context& ctx,
                                                     std::string_view method,
                                                     boost::json::object params,
                                                     const Check& check) {
  // The number is used up even if the check refuses the request. Its decimal text is the key: a
  // reply with id 7 decodes to the text 7 and finds the entry.
  uint64_t id = ++seq_;
  std::string key = std::to_string(id);
  auto reply = std::make_shared<base::Channel<Envelope>>(1);
  {
    base::MutexLock lock(mu_);
    // Registered before the write, since the reader may receive the reply before writeChecked
    // returns.
    pending_[key] = reply;
  }
  // Covers the refused write, the ended context and the disconnect. After a normal reply the
  // reader has already removed the entry and this erase finds nothing.
  base::ScopedCleanup unregister([this, &key] {
    base::MutexLock lock(mu_);
    pending_.erase(key);
  });

  boost::json::object request{{"id", id}, {"method", method}, {"params", std::move(params)}};
  ZARN_RETURN_IF_ERROR(writeChecked(ctx, request, check));

  std::optional<Envelope> got;
  base::RecvCase<Envelope> on_reply(*reply, &got, nullptr);
  base::EventCase on_done(done_);
  int which = base::Select(ctx, {&on_reply, &on_done});
  if (which == -1) return *ctx.Err();
  if (which == 1) {
    // A reply that arrived just before the disconnect still counts.
    got = reply->TryRecv();
    if (!got) return errDisconnected;
  }
  // An error wins over a result. With neither, as when result is null, the reply is not
  // recognised.
  if (got->Error) return got->Error->asError();
  if (got->Result) return std::move(*got->Result);
  return errUnrecognisedReply;
}

base::Status Client::dispatch(std::string_view line) {
  ZARN_ASSIGN_OR_RETURN(Envelope env, decodeEnvelope(line));
  if (!env.Method.empty()) {
    // The hook runs on the reader thread: while it works nothing is read, so a hook that waited
    // here for the reply to its own request would hold that reply up.
    if (handle_) handle_(*this, env);
    return base::Ok();
  }
  std::shared_ptr<base::Channel<Envelope>> target;
  {
    base::MutexLock lock(mu_);
    auto it = pending_.find(env.ID);
    if (it != pending_.end()) {
      target = it->second;
      // Removing the entry at the first match means a repeated reply finds nobody. Like a reply to
      // an abandoned request, it is dropped without an error.
      pending_.erase(it);
    }
  }
  if (target) (void)target->TrySend(std::move(env));
  return base::Ok();
}

void Client::readLoop() {
  std::string buf;
  buf.reserve(kInitialLineBuffer);
  std::string chunk(65536, '\0');
  size_t scanned = 0;
  bool ok = true;
  while (ok) {
    auto n = stdout_->Read(chunk.data(), chunk.size());
    if (!n.ok()) break;
    if (*n == 0) {
      // A last line without a line feed still counts.
      if (!buf.empty()) (void)dispatch(buf);
      break;
    }
    buf.append(chunk.data(), *n);
    size_t start = 0;
    for (;;) {
      // scanned marks the bytes already known to hold no line feed, so a long line that comes in
      // many chunks is not searched from its start each time.
      size_t nl = buf.find('\n', std::max(start, scanned));
      if (nl == std::string::npos) break;
      // The line feed counts towards kMaxLine.
      if (nl - start + 1 > kMaxLine) {
        ok = false;
        break;
      }
      size_t end = nl;
      if (end > start && buf[end - 1] == '\r') --end;
      // One undecodable line ends the connection; the lines before it have been delivered.
      if (!dispatch(std::string_view(buf).substr(start, end - start)).ok()) {
        ok = false;
        break;
      }
      start = nl + 1;
    }
    if (!ok) break;
    // With "ab\ncd" in the buffer, "ab" was dispatched and start is 3, so "cd" stays and scanned
    // becomes 2.
    buf.erase(0, start);
    scanned = buf.size();
    if (buf.size() + 1 > kMaxLine) break;  // with its line feed it cannot fit
  }
  stop();
  // This task holds no reference of its own: the last one never goes here,
  // where the destructor could not join it. A destructor that runs on
  // another thread meanwhile waits in its join until this task is over, so
  // the client outlives the hook.
  if (shutdown_) shutdown_(*this);
  if (cmd_) cmd_->Wait();
  stdout_.reset();
  // Set last, so whoever waits for it finds the exit hook done and the process gone.
  stopped_.Set();
}

}  // namespace zarn::session
