// The workspace's end-to-end pieces, shared by its tests and its benchmark:
// the page driver (workspace_page.mjs: headless Chromium on the desktop
// road through the instance pipe, or on the remote road), the window's
// asset answers written to a folder for it, the check that the bundle
// carries the workspace UI, the fake model's rules and seeded Codex
// threads. Only for tests and benchmarks.
//
//   WriteServedTree(dir);
//   Page page(dir, SocketOf(app.pipe));
//   page.Open("desktop", 1280, 800, "light");
//   page.Wait("body[data-workspace=ready]");
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "apps/desktop/assets.h"
#include "core/session/testing/model_replies.h"
#include "core/session/testing/session_fixture.h"
#include "core/sys/local_ipc.h"
#include "tests/e2e/access/pc.h"
#include "tests/e2e/transport/remote_fixture.h"
#include "web/embedded.h"

namespace zarn::e2e::workspace {

// Whether the bundled application is the workspace UI, by the markers of
// the DOM its tests drive.
inline bool WorkspaceUiBuilt() {
  auto js = web::embeddedFile("assets/workspace.js");
  return js && js->find("data-open-thread") != std::string_view::npos &&
         js->find("data-thread") != std::string_view::npos;
}
inline constexpr char kNoUi[] = "workspace UI not built: assets/workspace.js has no data-open-thread";

// Writes every front-end file as the window's asset handler answers it
// (index.html with the desktop marker, the page runtime), under dir.
inline bool WriteServedTree(const std::string& dir) {
  auto assets = desktop::desktopAssets([](std::string_view p) { return web::embeddedFile(p); });
  auto put = [&](const std::string& path) {
    desktop::AssetReply r = assets.serve({path, ""});
    if (r.status != 200) return false;
    std::filesystem::path file = dir + path;
    std::filesystem::create_directories(file.parent_path());
    zarn::testing::WriteFile(file.string(), r.body);
    return true;
  };
  for (std::string_view p : web::embeddedPaths()) {
    if (!put("/" + std::string(p))) return false;
  }
  return put(std::string(desktop::kRuntimePath));
}

inline std::string SocketOf(const std::string& pipe) {
  auto path = sys::LocalSocketPath(pipe);
  return path.ok() ? *path : std::string();
}

// The driver of one headless Chromium; see workspace_page.mjs for the commands.
class Page : public JsonChild {
 public:
  Page(const std::string& served, const std::string& socket)
      : JsonChild({ZARN_NODE, ZARN_WORKSPACE_PAGE, served, socket}) {
    ready_ = WaitFor("ready", 60s).has_value();
  }
  bool ready() const { return ready_; }

  bool Open(const std::string& road, int width, int height, const std::string& scheme,
            const std::string& origin = "") {
    return Do({{"cmd", "open"}, {"road", road}, {"width", width}, {"height", height},
               {"colorScheme", scheme}, {"origin", origin}},
              "opened")
        .has_value();
  }
  // Until the selector is in the page (and its text holds text, when given).
  bool Wait(const std::string& selector, std::chrono::milliseconds limit = 30s, const std::string& text = "") {
    bj::object cmd{{"cmd", "wait"}, {"selector", selector}, {"timeout", limit.count()}};
    if (!text.empty()) cmd["text"] = text;
    auto r = Do(cmd, "waited", limit + 30s);
    waited_ = r ? Str(*r, "text") : last_error();
    return r && (*r)["ok"] == true;
  }
  // The element's text after a successful Wait, else why it failed.
  const std::string& waited() const { return waited_; }
  bool Click(const std::string& selector) { return Do({{"cmd", "click"}, {"selector", selector}}, "done").has_value(); }
  bool Fill(const std::string& selector, const std::string& value) {
    return Do({{"cmd", "fill"}, {"selector", selector}, {"value", value}}, "done").has_value();
  }
  // Runs a function's source in the page with arg; its value (null on failure).
  bj::value Eval(const std::string& js, bj::value arg = nullptr, Clock::duration limit = 60s) {
    auto r = Do({{"cmd", "eval"}, {"js", js}, {"arg", std::move(arg)}}, "value", limit);
    return r ? (*r)["value"] : bj::value(nullptr);
  }
  bool Shot(const std::string& path) { return Do({{"cmd", "screenshot"}, {"path", path}}, "saved").has_value(); }
  // The pipe exchanges the page made: {op, ms, bytes, syncMode, afterSeq, threadId, at}.
  bj::array Bridge(bool clear = false) {
    auto r = Do({{"cmd", "bridge"}, {"clear", clear}}, "bridge");
    return r ? (*r)["calls"].as_array() : bj::array{};
  }
  // {status, body} of an HTTP request made from the driver.
  bj::object Fetch(const std::string& url, const std::string& method = "GET", bj::value body = nullptr) {
    bj::object cmd{{"cmd", "fetch"}, {"url", url}, {"method", method}};
    if (!body.is_null()) cmd["body"] = std::move(body);
    auto r = Do(cmd, "fetched");
    return r ? *r : bj::object{};
  }
  // Starts a Chromium performance trace into path; Trace("") stops and writes it.
  bool Trace(const std::string& path) {
    bj::object cmd{{"cmd", "trace"}};
    if (!path.empty()) cmd["path"] = path;
    return Do(cmd, "traced").has_value();
  }
  // Cumulative CPU seconds: the page's main thread, and every Chromium process.
  std::optional<std::pair<double, double>> Cpu() {
    auto r = Do({{"cmd", "cpu"}}, "cpu");
    if (!r) return std::nullopt;
    return std::pair{(*r)["taskSeconds"].to_number<double>(), (*r)["browserSeconds"].to_number<double>()};
  }

 private:
  bool ready_ = false;
  std::string waited_;
};

// The fake model: "SLOWSTREAM" streams its answer a part a second, "STREAM"
// answers at once, "LONGOUT" runs a command whose output (15 kB, ending
// "3300") is too long for a view but kept whole by the agent, "MANY"
// answers with 19 messages; a tool's output is answered by a recorded reply.
inline constexpr int kManyMessages = 19;
inline boost::json::array ManyMessages() {
  using session::testing::ModelEvent;
  bj::array out{ModelEvent("response.created", {{"response", {{"id", "resp_many"}}}})};
  for (int i = 0; i < kManyMessages; ++i) {
    std::string id = "msg_many_" + std::to_string(i);
    std::string text = "第 " + std::to_string(i + 1) + " 条回答：检查了 `src/app.js`，一切正常。";
    out.push_back(ModelEvent("response.output_item.done",
                             {{"output_index", i},
                              {"item", {{"type", "message"}, {"id", id}, {"role", "assistant"}, {"status", "completed"},
                                        {"content", bj::array{{{"type", "output_text"}, {"text", text},
                                                               {"annotations", bj::array{}}}}}}}}));
  }
  out.push_back(ModelEvent("response.completed", {{"response", {{"id", "resp_many"}}}}));
  return out;
}
inline const std::vector<std::string> kSlowParts = {"第一段。", "第二段。", "第三段。", "第四段。",
                                                   "第五段。", "第六段。", "第七段。", "全部完成。"};
inline std::string ModelRules() {
  bj::array rules{
      bj::object{{"match", "SLOWSTREAM"}, {"events", session::testing::Streamed(kSlowParts)}, {"eventDelayMs", 1000}},
      bj::object{{"match", "STREAM"}, {"events", session::testing::Streamed({"Zarn ", "answers."})}},
      bj::object{{"match", "LONGOUT"}, {"events", session::testing::Command("seq 1 3300")}},
      bj::object{{"match", "MANY"}, {"events", ManyMessages()}},
      bj::object{{"sample", "after-tool-output.sse"}},
  };
  return base::json::Write(rules);
}

// Codex threads made through the instance pipe, as the window makes them.
class Seeder {
 public:
  Seeder(Pc& pc, std::string cwd) : pc_(pc), cwd_(std::move(cwd)) {}

  // A new thread's id, "" on failure (why in error()).
  std::string Create() {
    auto r = pc_.Local("create", {{"providerId", "codex"}, {"cwd", cwd_}, {"requestId", next("c")}});
    if (!r.ok()) return fail(r.error().text());
    return Str(r->as_object(), "id");
  }
  // Sends text; the turn id, "" on failure.
  std::string Send(const std::string& thread, const std::string& text) {
    auto r = pc_.Local("send", {{"providerId", "codex"}, {"cwd", cwd_}, {"threadId", thread},
                                {"requestId", next("s")}, {"text", text}});
    if (!r.ok()) return fail(r.error().text());
    return Str(r->as_object(), "turnId");
  }
  // Until the turn has ended; its status ("" when it did not end in time).
  std::string Finish(const std::string& thread, const std::string& turn, Clock::duration limit = 90s) {
    for (auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
      auto r = pc_.Local("thread", {{"providerId", "codex"}, {"cwd", cwd_}, {"threadId", thread}});
      if (r.ok() && r->is_object()) {
        const bj::object& t = r->as_object();
        std::string status = Str(t, "status");
        if (Str(t, "turnId") == turn && status != "running" && status != "approval") return status;
      }
      std::this_thread::sleep_for(100ms);
    }
    return fail("turn " + turn + " did not end");
  }
  // A thread with one finished turn of text; its id.
  std::string Turn(const std::string& text) {
    std::string id = Create();
    if (id.empty()) return id;
    std::string turn = Send(id, text);
    if (turn.empty() || Finish(id, turn).empty()) return "";
    return id;
  }
  const std::string& error() const { return error_; }

 private:
  std::string next(const char* kind) { return std::string(kind) + "-" + std::to_string(++n_); }
  std::string fail(std::string why) {
    error_ = std::move(why);
    return "";
  }
  Pc& pc_;
  std::string cwd_, error_;
  int n_ = 0;
};

}  // namespace zarn::e2e::workspace
