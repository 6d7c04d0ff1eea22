// A scripted stand-in for `codex app-server`, for the session engine's tests.
//
// Started as `codex app-server`, it speaks one compact JSON object per line on
// stdin/stdout. Everything it uses lives under $CODEX_HOME (the working folder
// when that is unset), because the engine filters its environment:
//   fake-script.json    the script below (comments and trailing commas allowed)
//   fake-received.jsonl every received line, exactly as received, one per line,
//                       written before the line is handled
//   fake-start.json     {"argv", "cwd", "env": ["NAME=value", ...], "pid"} at start
//                       (plus "scriptError" when the script does not parse; exit 97)
//
// Script (every member optional):
// {
//   "userAgent": "fake-codex/0.0.1",   // initialize's userAgent; when the member is
//                                      // absent the reply has none (incompatible path)
//   "ignoreStdinClose": false,         // true: keep running after stdin ends, until killed
//   "exitOnStdinClose": 0,             // exit code when stdin ends
//   "methods": {"<method>": <reply> or [<reply>, ...]},  // a list is used in order,
//                                                        // its last entry repeats
//   "default": <reply>,                // methods not listed (else -32600 unknown variant)
//   "onStart": [<action>, ...],        // once, when "initialized" arrives
//   "onNotification": {"<method>": [<action>, ...]},  // each time it arrives
//   "onReply": {"<id>": [<action>, ...]}  // when the client answers our request <id>
// }
// <reply> steps, in this order, each optional:
//   "delayMs": n        wait first, on a thread of its own (other requests go on)
//   "before": [m, ...]  messages sent first (object: encoded; string: that exact line)
//   then one of
//     "exit": n           exit at once with code n (death mid-call)
//     "hold": true        never answer
//     "raw": "line"       write this line instead of a reply; "$ID" becomes the id text
//     "longLineBytes": n  a valid reply padded to n bytes before the line feed
//     "result": v / "error": v   (neither: "result": {}) the reply, echoing the
//                         request's id text exactly; "idAsString": true quotes it
//   "after": [m, ...]   messages sent after the reply
// <action>: {"send": m} | {"raw": "line"} | {"delayMs": n} | {"exit": n} |
//           {"closeStdout": true}
//   A list runs on the reader until its first delayMs; from there on it runs on a
//   thread of its own, so the fake keeps answering meanwhile.
// Built in unless listed in "methods": initialize ({"userAgent", "codexHome",
// "platformFamily", "platformOs"}), account/read ({"account": null,
// "requiresOpenaiAuth": true}), model/list ({"data": [], "nextCursor": null}).
// Like the real server, any other request before initialize gets -32600
// "Not initialized", and a line that is not JSON is ignored.
// No script file: userAgent "fake-codex/0.0.1" and the built-ins.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <list>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace json = boost::json;

namespace {

constexpr const char* kDefaultUserAgent = "fake-codex/0.0.1";
constexpr int kScriptErrorExit = 97;
constexpr int kUsageExit = 2;

struct Fake {
  std::string home;
  json::object script;
  std::optional<json::value> userAgent;
  int receivedFd = -1;
  std::map<std::string, size_t> calls;  // reader only: replies used per method
  bool initializeSeen = false;
  bool started = false;
  std::mutex outMu;  // one line goes out whole
  bool stdoutClosed = false;
  // The helper threads of delayed actions, joined by Exit.
  struct Helper {
    std::thread::id id;
    bool done = false;    // its actions are over: it may be joined
    bool parked = false;  // it called Exit while another thread was ending the process
    std::jthread thread;
  };
  std::mutex threadsMu;
  std::condition_variable threadsCv;
  bool stopping = false;  // Exit has begun: sleeps end, no new action runs
  std::list<Helper> threads;
};

Fake fake;

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void Emit(std::string line) {
  line.push_back('\n');
  std::lock_guard lock(fake.outMu);
  if (!fake.stdoutClosed) WriteAll(STDOUT_FILENO, line);
}

void CloseStdout() {
  std::lock_guard lock(fake.outMu);
  if (!fake.stdoutClosed) ::close(STDOUT_FILENO);
  fake.stdoutClosed = true;
}

bool Stopping() {
  std::lock_guard lock(fake.threadsMu);
  return fake.stopping;
}

// Ends the process like a crash (no destructors, no flushing), but first
// stops and joins the helper threads so that none ends unjoined.
[[noreturn]] void Exit(int code) {
  const auto self = std::this_thread::get_id();
  std::unique_lock lock(fake.threadsMu);
  if (fake.stopping) {
    // Another thread is ending the process: wait here for it.
    for (auto& h : fake.threads) {
      if (h.id == self) h.parked = true;
    }
    fake.threadsCv.notify_all();
    for (;;) fake.threadsCv.wait(lock);
  }
  fake.stopping = true;
  fake.threadsCv.notify_all();
  for (auto& h : fake.threads) {
    if (h.id == self) continue;
    fake.threadsCv.wait(lock, [&] { return h.done || h.parked; });
    if (h.done) {
      lock.unlock();
      h.thread.join();
      lock.lock();
    }
  }
  ::_exit(code);
}

void Spawn(std::function<void()> fn) {
  std::lock_guard lock(fake.threadsMu);
  if (fake.stopping) return;
  Fake::Helper& h = fake.threads.emplace_back();
  h.thread = std::jthread([&h, fn = std::move(fn)] {
    fn();
    std::lock_guard done(fake.threadsMu);
    h.done = true;
    fake.threadsCv.notify_all();
  });
  h.id = h.thread.get_id();
}

// Sleeps, cut short when the process ends.
void SleepMs(const json::value& v) {
  auto n = v.if_int64();
  if (!n) return;
  std::unique_lock lock(fake.threadsMu);
  fake.threadsCv.wait_for(lock, std::chrono::milliseconds(*n), [] { return fake.stopping; });
}

int IntOf(const json::value* v, int fallback) {
  if (v == nullptr || !v->is_int64()) return fallback;
  return static_cast<int>(v->as_int64());
}

bool FlagOf(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v != nullptr && v->is_bool() && v->as_bool();
}

// A message from the script: objects are encoded, strings go out as they are.
void SendMessage(const json::value& m) {
  if (auto s = m.if_string()) {
    Emit(std::string(*s));
  } else {
    Emit(json::serialize(m));
  }
}

void SendAll(const json::value* list) {
  if (list == nullptr || !list->is_array()) return;
  for (const auto& m : list->as_array()) SendMessage(m);
}

// --- raw member text -------------------------------------------------------
// Request ids are echoed byte for byte, so they are cut out of the line
// instead of being re-encoded (a big integer would not survive a double).

size_t SkipWs(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

size_t SkipString(std::string_view s, size_t i) {  // s[i] is the opening quote
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

size_t SkipValue(std::string_view s, size_t i) {
  if (i < s.size() && s[i] == '"') return SkipString(s, i);
  int depth = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      i = SkipString(s, i) - 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
      return i;
    }
  }
  return i;
}

// The raw text of a top-level member of an object line already known to parse.
std::optional<std::string_view> RawMember(std::string_view s, std::string_view name) {
  size_t i = SkipWs(s, 0);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  ++i;
  while (true) {
    i = SkipWs(s, i);
    if (i >= s.size() || s[i] != '"') return std::nullopt;
    size_t keyEnd = SkipString(s, i);
    std::string_view key = s.substr(i + 1, keyEnd - i - 2);
    i = SkipWs(s, keyEnd);
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    i = SkipWs(s, i + 1);
    size_t valueEnd = SkipValue(s, i);
    if (key == name) return s.substr(i, valueEnd - i);
    i = SkipWs(s, valueEnd);
    if (i >= s.size() || s[i] != ',') return std::nullopt;
    ++i;
  }
}

// --- actions and replies ---------------------------------------------------

void RunActions(const json::array& actions, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (Stopping()) return;
    if (!actions[i].is_object()) continue;
    const auto& a = actions[i].as_object();
    if (auto* v = a.if_contains("send")) SendMessage(*v);
    if (auto* v = a.if_contains("raw"); v && v->is_string()) Emit(std::string(v->as_string()));
    if (auto* v = a.if_contains("delayMs")) SleepMs(*v);
    if (a.contains("exit")) Exit(IntOf(a.if_contains("exit"), 0));
    if (FlagOf(a, "closeStdout")) CloseStdout();
  }
}

// Runs on the reader up to the first delay, so that undelayed actions keep
// their order against the replies; the rest goes to a thread of its own (the
// script is never changed after loading, so the thread may refer to it).
void RunActionList(const json::value* list) {
  if (list == nullptr || !list->is_array()) return;
  const json::array& actions = list->as_array();
  size_t firstDelay = 0;
  while (firstDelay < actions.size() &&
         !(actions[firstDelay].is_object() && actions[firstDelay].as_object().contains("delayMs"))) {
    ++firstDelay;
  }
  RunActions(actions, 0, firstDelay);
  if (firstDelay < actions.size()) {
    Spawn([&actions, firstDelay] { RunActions(actions, firstDelay, actions.size()); });
  }
}

std::string QuotedId(std::string_view id) {
  if (!id.empty() && id.front() == '"') return std::string(id);
  return "\"" + std::string(id) + "\"";
}

void Answer(const json::object& spec, const std::string& rawId) {
  SendAll(spec.if_contains("before"));
  std::string id = FlagOf(spec, "idAsString") ? QuotedId(rawId) : rawId;
  if (spec.contains("exit")) Exit(IntOf(spec.if_contains("exit"), 0));
  if (FlagOf(spec, "hold")) return;
  if (auto* raw = spec.if_contains("raw"); raw && raw->is_string()) {
    std::string line(raw->as_string());
    for (size_t at = line.find("$ID"); at != std::string::npos; at = line.find("$ID", at + id.size())) {
      line.replace(at, 3, id);
    }
    Emit(std::move(line));
  } else if (auto* n = spec.if_contains("longLineBytes"); n && n->is_int64()) {
    std::string head = "{\"id\":" + id + ",\"result\":{\"pad\":\"";
    std::string tail = "\"}}";
    size_t want = static_cast<size_t>(n->as_int64());
    size_t pad = want > head.size() + tail.size() ? want - head.size() - tail.size() : 0;
    Emit(head + std::string(pad, 'x') + tail);
  } else if (auto* err = spec.if_contains("error")) {
    Emit("{\"id\":" + id + ",\"error\":" + json::serialize(*err) + "}");
  } else {
    auto* result = spec.if_contains("result");
    Emit("{\"id\":" + id + ",\"result\":" + (result ? json::serialize(*result) : "{}") + "}");
  }
  SendAll(spec.if_contains("after"));
}

std::optional<json::object> BuiltIn(const std::string& method) {
  if (method == "initialize") {
    json::object r;
    if (fake.userAgent) r["userAgent"] = *fake.userAgent;
    r["codexHome"] = fake.home;
    r["platformFamily"] = "unix";
    r["platformOs"] = "linux";
    return json::object{{"result", std::move(r)}};
  }
  if (method == "account/read") {
    return json::object{{"result", json::object{{"account", nullptr}, {"requiresOpenaiAuth", true}}}};
  }
  if (method == "model/list") {
    return json::object{{"result", json::object{{"data", json::array{}}, {"nextCursor", nullptr}}}};
  }
  return std::nullopt;
}

json::object ErrorReply(std::string message) {
  return json::object{{"error", json::object{{"code", -32600}, {"message", std::move(message)}}}};
}

// The reply spec for this call of `method`.
json::object ReplyFor(const std::string& method) {
  if (method != "initialize" && !fake.initializeSeen) return ErrorReply("Not initialized");
  if (method == "initialize") fake.initializeSeen = true;
  const json::value* listed = nullptr;
  if (auto* methods = fake.script.if_contains("methods"); methods && methods->is_object()) {
    listed = methods->as_object().if_contains(method);
  }
  if (listed != nullptr) {
    size_t n = fake.calls[method]++;
    if (listed->is_object()) return listed->as_object();
    if (listed->is_array() && !listed->as_array().empty()) {
      const auto& list = listed->as_array();
      const auto& v = list[std::min(n, list.size() - 1)];
      if (v.is_object()) return v.as_object();
    }
    return json::object{};
  }
  if (auto built = BuiltIn(method)) return *built;
  if (auto* d = fake.script.if_contains("default"); d && d->is_object()) return d->as_object();
  return ErrorReply("Invalid request: unknown variant `" + method + "`");
}

const json::value* Member(std::string_view section, std::string_view key) {
  auto* s = fake.script.if_contains(section);
  if (s == nullptr || !s->is_object()) return nullptr;
  return s->as_object().if_contains(key);
}

void HandleLine(std::string_view line) {
  std::string logged(line);
  logged.push_back('\n');
  WriteAll(fake.receivedFd, logged);

  boost::system::error_code ec;
  json::value v = json::parse(line, ec);
  if (ec || !v.is_object()) return;  // the real server ignores such lines too
  const auto& msg = v.as_object();
  auto rawId = RawMember(line, "id");
  const json::value* method = msg.if_contains("method");

  if (method != nullptr && method->is_string()) {
    std::string name(method->as_string());
    if (!rawId) {  // a notification
      if (name == "initialized" && !fake.started) {
        fake.started = true;
        RunActionList(fake.script.if_contains("onStart"));
      }
      RunActionList(Member("onNotification", name));
      return;
    }
    json::object spec = ReplyFor(name);
    std::string id(*rawId);
    if (auto* d = spec.if_contains("delayMs")) {
      json::value delay = *d;
      Spawn([spec = std::move(spec), id = std::move(id), delay] {
        SleepMs(delay);
        Answer(spec, id);
      });
    } else {
      Answer(spec, id);
    }
    return;
  }
  if (rawId) {  // the client's answer to one of our server requests
    const json::value* actions = Member("onReply", *rawId);
    if (actions == nullptr && rawId->size() >= 2 && rawId->front() == '"') {
      actions = Member("onReply", rawId->substr(1, rawId->size() - 2));
    }
    RunActionList(actions);
  }
}

// --- start-up ---------------------------------------------------------------

void WriteStartFile(int argc, char** argv, const std::string& scriptError) {
  json::object start;
  json::array args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  start["argv"] = std::move(args);
  std::error_code ec;
  start["cwd"] = std::filesystem::current_path(ec).string();
  json::array env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  start["env"] = std::move(env);
  start["pid"] = static_cast<std::int64_t>(::getpid());
  if (!scriptError.empty()) start["scriptError"] = scriptError;
  // Written aside and renamed, so a test polling for it never reads half a file.
  std::string path = fake.home + "/fake-start.json";
  {
    std::ofstream out(path + ".tmp", std::ios::binary | std::ios::trunc);
    out << json::serialize(start) << "\n";
  }
  std::filesystem::rename(path + ".tmp", path, ec);
}

// Returns an error text, empty when the script is fine or absent.
std::string LoadScript() {
  std::ifstream in(fake.home + "/fake-script.json", std::ios::binary);
  if (!in) {
    fake.userAgent = json::value(kDefaultUserAgent);
    return "";
  }
  std::stringstream text;
  text << in.rdbuf();
  json::parse_options opts;
  opts.allow_comments = true;
  opts.allow_trailing_commas = true;
  boost::system::error_code ec;
  json::value v = json::parse(text.str(), ec, {}, opts);
  if (ec) return "fake-script.json: " + ec.message();
  if (!v.is_object()) return "fake-script.json: not an object";
  fake.script = std::move(v.as_object());
  if (auto* ua = fake.script.if_contains("userAgent")) fake.userAgent = *ua;
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);  // a closed pipe must show as a failed write
  const char* home = std::getenv("CODEX_HOME");
  std::error_code ec;
  fake.home = home && *home ? home : std::filesystem::current_path(ec).string();

  std::string scriptError = LoadScript();
  WriteStartFile(argc, argv, scriptError);
  if (!scriptError.empty()) {
    std::fprintf(stderr, "%s\n", scriptError.c_str());
    return kScriptErrorExit;
  }
  if (argc < 2 || std::string_view(argv[1]) != "app-server") {
    std::fprintf(stderr, "usage: codex app-server\n");
    return kUsageExit;
  }
  fake.receivedFd = ::open((fake.home + "/fake-received.jsonl").c_str(),
                           O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);

  std::string buf;
  size_t scanned = 0;
  char chunk[1 << 16];
  while (true) {
    ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl = buf.find('\n', scanned); nl != std::string::npos; nl = buf.find('\n', start)) {
      HandleLine(std::string_view(buf).substr(start, nl - start));
      start = nl + 1;
    }
    buf.erase(0, start);
    scanned = buf.size();
  }
  if (!buf.empty()) HandleLine(buf);  // a last line without its line feed

  if (FlagOf(fake.script, "ignoreStdinClose")) {
    while (true) ::pause();
  }
  Exit(IntOf(fake.script.if_contains("exitOnStdinClose"), 0));
}
