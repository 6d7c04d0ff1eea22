// The workspace application end to end: the real `zarn --background` with
// a temporary data folder, the real Codex against the fake model, and the
// bundled page in headless Chromium, on the desktop road (the window's own
// files, its binding carried over the instance pipe) and on the remote road
// (signed in through the fake control service, over the data channel); and
// the real window under a virtual display. Screenshots at desktop and phone
// sizes in both themes are left in the build tree.
//
// The tests that drive the workspace's screens skip while the bundle has
// no workspace UI.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/e2e/access/background_fixture.h"
#include "tests/e2e/workspace/workspace_fixture.h"

namespace zarn::e2e::workspace {
namespace {

class Workspace : public BackgroundFixture {
 protected:
  void SetUp() override {
    StartBackground(ModelRules());
    if (IsSkipped() || HasFatalFailure()) return;
    seed_ = std::make_unique<Seeder>(*pc_, work_);
    // The first call starts the background; the project is opened on this PC.
    ASSERT_TRUE(Desk("status").is_object());
    ASSERT_TRUE(Desk("openProject", {{"cwd", work_}}).is_object());
    ASSERT_TRUE(WriteServedTree(tmp_.Sub("served")));
    page_ = std::make_unique<Page>(tmp_.Sub("served"), SocketOf(pipe()));
    ASSERT_TRUE(page_->ready()) << "Chromium did not start";
  }
  void TearDown() override {
    page_.reset();
    seed_.reset();
    BackgroundFixture::TearDown();
  }
  static std::string Thread(const std::string& id) { return "[data-thread=\"" + id + "\"]"; }
  static std::string Open(const std::string& id) { return "[data-open-thread=\"" + id + "\"]"; }

  // The page on a road has settled its first list load.
  void Load(const std::string& road, int width = 1280, int height = 800, const std::string& scheme = "light",
            const std::string& origin = "") {
    ASSERT_TRUE(page_->Open(road, width, height, scheme, origin)) << page_->last_error();
    ASSERT_TRUE(page_->Wait("body[data-workspace=\"ready\"]", 60s)) << page_->waited();
  }
  // Opens the thread from the list (choosing its project first when the
  // list shows projects only) and waits for its messages.
  void OpenThread(const std::string& id, const std::string& text) {
    if (!page_->Wait(Thread(id), 5s)) {
      ASSERT_TRUE(page_->Wait("[data-project=\"" + work_ + "\"]")) << page_->waited();
      ASSERT_TRUE(page_->Click("[data-project=\"" + work_ + "\"]")) << page_->last_error();
      ASSERT_TRUE(page_->Wait(Thread(id))) << page_->waited() << "\nthe page shows: " << Shown();
    }
    ASSERT_TRUE(page_->Click(Thread(id))) << page_->last_error();
    ASSERT_TRUE(page_->Wait(Open(id) + " [data-message]", 30s)) << page_->waited();
    ASSERT_TRUE(page_->Wait(Open(id), 30s, text)) << page_->waited();
  }
  // What the page shows, for failure messages.
  std::string Shown() {
    return bj::serialize(page_->Eval("() => document.body.innerText.replace(/\\s+/g, ' ').slice(0, 1500)"));
  }
  std::string Artefact(const std::string& name) const { return std::string(ZARN_SCREENSHOT_DIR) + "/" + name; }

  std::unique_ptr<Seeder> seed_;
  std::unique_ptr<Page> page_;
};

// The page outside the window gets the binding the window gives it: the
// transport script builds window.zarnDesktop from the served marker and
// runtime, and each call reaches the real background over the pipe.
TEST_F(Workspace, ThePageReachesTheBackgroundThroughTheWindowsBinding) {
  std::string id = seed_->Turn("STREAM hello");
  ASSERT_FALSE(id.empty()) << seed_->error();
  std::string tool = seed_->Turn("LONGOUT please");
  ASSERT_FALSE(tool.empty()) << seed_->error();
  ASSERT_TRUE(page_->Open("desktop", 1280, 800, "light")) << page_->last_error();
  bj::value seen = page_->Eval(R"JS(async ([cwd, tool]) => {
    const d = window.zarnDesktop;
    const status = await d.call('status', {});
    const list = await d.call('threads', { providerId: 'codex', cwd, archived: false, limit: 50 });
    const rows = Array.isArray(list) ? list : list.threads;
    const chat = rows.find((r) => r.id !== tool);
    const thread = await d.call('thread', { providerId: 'codex', cwd, threadId: chat.id });
    let refused = '';
    try { await d.call('thread', { providerId: 'codex', cwd: cwd + '/elsewhere', threadId: chat.id }); }
    catch (e) { refused = e.message; }
    // The long output is left out of the view and read through its token.
    const at = { providerId: 'codex', cwd, threadId: tool, archived: false };
    const view = await d.call('thread', { ...at, viewVersion: 2, syncVersion: 1, small: true });
    const cmd = view.messages.find((m) => m.kind === 'commandExecution');
    let bytes = '', offset = 0;
    for (;;) {
      const r = await d.call('threadItem', { ...at, token: cmd.detailToken, offset });
      const piece = atob(r.chunk);
      bytes += piece;
      offset += piece.length;
      if (r.nextOffset === undefined || r.nextOffset === null) break;
    }
    const detail = JSON.parse(new TextDecoder().decode(Uint8Array.from(bytes, (c) => c.charCodeAt(0))));
    return { frozen: Object.isFrozen(d), desktop: !!document.querySelector('meta[name="zarn-desktop"]'),
             instance: status.instanceId, ids: rows.map((r) => r.id), text: JSON.stringify(thread.messages), refused,
             partial: cmd.partial === true, inline: JSON.stringify(cmd).length, detailId: detail.id === cmd.id,
             output: String(detail.output || detail.text || '').slice(-40) };
  })JS", bj::array{bj::value(work_), bj::value(tool)});
  ASSERT_TRUE(seen.is_object()) << page_->last_error();
  const bj::object& s = seen.as_object();
  EXPECT_EQ(s.at("frozen"), true);
  EXPECT_EQ(s.at("desktop"), true);
  EXPECT_FALSE(Str(s, "instance").empty()) << bj::serialize(s);
  ASSERT_EQ(s.at("ids").as_array().size(), 2u) << bj::serialize(s);
  EXPECT_NE(Str(s, "text").find("Zarn answers."), std::string::npos) << bj::serialize(s);
  // The agent's own sentence comes back as the thrown error.
  EXPECT_FALSE(Str(s, "refused").empty());
  EXPECT_EQ(s.at("partial"), true) << bj::serialize(s);
  EXPECT_LT(s.at("inline").to_number<int>(), 2000) << bj::serialize(s);
  EXPECT_EQ(s.at("detailId"), true);
  EXPECT_NE(Str(s, "output").find("\n3300"), std::string::npos) << bj::serialize(s);
  // Every call went over the pipe, the page's own start-up calls included.
  bj::array calls = page_->Bridge();
  int statuses = 0, threads = 0, items = 0;
  for (const auto& c : calls) {
    statuses += c.at("op") == "status";
    threads += c.at("op") == "thread";
    items += c.at("op") == "threadItem";
  }
  EXPECT_GE(statuses, 2) << bj::serialize(calls);
  EXPECT_EQ(threads, 3) << bj::serialize(calls);
  EXPECT_GE(items, 1) << bj::serialize(calls);
}

// On the desktop: the list shows the real threads, a thread is read, a long
// command output is read through its token, and a thread whose turn is
// running is followed live through deltas.
TEST_F(Workspace, DesktopListsReadsExpandsALongOutputAndFollowsALiveTurn) {
  if (!WorkspaceUiBuilt()) GTEST_SKIP() << kNoUi;
  std::string chat = seed_->Turn("STREAM hello");
  ASSERT_FALSE(chat.empty()) << seed_->error();
  std::string tool = seed_->Turn("LONGOUT please");
  ASSERT_FALSE(tool.empty()) << seed_->error();
  Load("desktop");
  if (HasFatalFailure()) return;
  OpenThread(chat, "Zarn answers.");
  if (HasFatalFailure()) return;
  EXPECT_TRUE(page_->Wait(Thread(tool))) << "both threads are listed: " << page_->waited();
  EXPECT_TRUE(page_->Wait(Open(chat) + " [data-message][data-role=\"user\"]", 5s, "STREAM hello")) << page_->waited();

  // The long output is folded; its whole text is read through its token.
  ASSERT_TRUE(page_->Click(Thread(tool))) << page_->last_error();
  std::string expand = Open(tool) + " [data-item-kind=\"command\"] [data-action=\"expand\"]";
  ASSERT_TRUE(page_->Wait(expand)) << page_->waited();
  page_->Bridge(true);
  ASSERT_TRUE(page_->Click(expand)) << page_->last_error();
  ASSERT_TRUE(page_->Wait("[data-detail]", 30s, "\n3300"))
      << page_->waited() << "\nthe pipe calls: " << bj::serialize(page_->Bridge());
  bool items = false;
  for (const auto& c : page_->Bridge()) items = items || c.at("op") == "threadItem";
  EXPECT_TRUE(items) << "the detail came through threadItem reads";

  // A turn starts elsewhere; the list shows it running, and the thread
  // opened then grows on screen as the answer streams.
  std::string turn = seed_->Send(chat, "SLOWSTREAM now");
  ASSERT_FALSE(turn.empty()) << seed_->error();
  Load("desktop");
  if (HasFatalFailure()) return;
  if (!page_->Wait(Thread(chat), 5s)) ASSERT_TRUE(page_->Click("[data-project=\"" + work_ + "\"]"));
  ASSERT_TRUE(page_->Wait(Thread(chat) + "[data-status=\"running\"]", 10s)) << page_->waited();
  // Every text the open thread's assistant messages show, as it changes.
  page_->Eval(R"JS(() => {
    window.zarnSeen = [];
    const note = () => {
      const text = [...document.querySelectorAll('[data-open-thread] [data-role="assistant"]')].map((e) => e.textContent).join('|');
      if (window.zarnSeen[window.zarnSeen.length - 1] !== text) window.zarnSeen.push(text);
    };
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
  })JS");
  page_->Bridge(true);
  ASSERT_TRUE(page_->Click(Thread(chat))) << page_->last_error();
  EXPECT_EQ(seed_->Finish(chat, turn), "completed") << seed_->error();
  ASSERT_TRUE(page_->Wait(Open(chat), 30s, "全部完成。"))
      << page_->waited() << "\nshown: " << bj::serialize(page_->Eval("() => window.zarnSeen"));
  EXPECT_TRUE(page_->Wait(Thread(chat) + ":not([data-status=\"running\"])", 20s)) << page_->waited();
  bj::value seen = page_->Eval("() => window.zarnSeen");
  bool partial = false;
  for (const auto& t : seen.as_array()) {
    std::string text(t.as_string());
    partial = partial || (text.find("第一段。") != std::string::npos && text.find("全部完成。") == std::string::npos);
  }
  EXPECT_TRUE(partial) << bj::serialize(seen);
  bool delta = false;
  for (const auto& c : page_->Bridge()) delta = delta || (c.at("op") == "thread" && c.at("syncMode") == "delta");
  EXPECT_TRUE(delta) << "the running turn came as delta frames: " << bj::serialize(page_->Bridge());
}

// The same page remotely: signed in through the control service with the
// code it mailed, the PC chosen, and a shared project's thread read over
// the data channel.
TEST_F(Workspace, RemotePageSignsInAndReadsASharedThread) {
  if (!WorkspaceUiBuilt()) GTEST_SKIP() << kNoUi;
  bj::object cfg{{"acceptRegistration", true}, {"deviceId", "none-yet"}};
  svc_ = std::make_unique<ControlService>(bj::serialize(cfg), ZARN_CONTROL_SERVICE,
                                          std::vector<std::string>{"--web-root", ZARN_WEB_ROOT});
  ASSERT_TRUE(svc_->ok());
  const std::string email = "alice@example.com";
  auto code = [&] {
    bj::object r = page_->Fetch(svc_->control("/test/code?wait=10000&email=" + email));
    return r["status"] == 200 ? Str(r["body"].as_object(), "code") : std::string();
  };
  // The PC signs in as the desktop page does and shares the project.
  page_->Fetch(svc_->origin() + "/v1", "POST", bj::object{{"op", "requestCode"}, {"email", email}});
  bj::object login = page_->Fetch(svc_->origin() + "/v1", "POST",
                                  bj::object{{"op", "login"}, {"email", email}, {"code", code()}});
  ASSERT_EQ(login["status"], 200) << bj::serialize(login);
  std::string token = Str(login["body"].at("data").as_object(), "token");
  ASSERT_EQ(Desk("saveSession", {{"server", svc_->origin()}, {"token", token}}), bj::value(true));
  ASSERT_TRUE(Desk("syncHost", {{"server", svc_->origin()}, {"email", email}, {"token", token}}).is_object());
  for (auto deadline = Clock::now() + 20s; Desk("settings").at("online") != true;) {
    ASSERT_LT(Clock::now(), deadline) << bj::serialize(Desk("settings"));
    std::this_thread::sleep_for(50ms);
  }
  std::string id = seed_->Turn("STREAM hello");
  ASSERT_FALSE(id.empty()) << seed_->error();
  bj::object accounts = page_->Fetch(svc_->control("/test/accounts"));
  ASSERT_EQ(accounts["body"].at("devices").as_array().size(), 1u) << bj::serialize(accounts);
  std::string device = Str(accounts["body"].at("devices").at(0).as_object(), "id");

  Load("remote", 1280, 800, "light", svc_->origin());
  if (HasFatalFailure()) return;
  ASSERT_TRUE(page_->Wait("[data-view=\"signin\"]")) << page_->waited();
  if (page_->Wait("[data-view=\"signin\"] [name=\"server\"]", 1s)) {
    ASSERT_TRUE(page_->Fill("[data-view=\"signin\"] [name=\"server\"]", svc_->origin()));
  }
  ASSERT_TRUE(page_->Fill("[data-view=\"signin\"] [name=\"email\"]", email)) << page_->last_error();
  ASSERT_TRUE(page_->Click("[data-action=\"request-code\"]")) << page_->last_error();
  ASSERT_TRUE(page_->Wait("[data-view=\"signin\"] [name=\"code\"]")) << page_->waited();
  ASSERT_TRUE(page_->Fill("[data-view=\"signin\"] [name=\"code\"]", code())) << page_->last_error();
  ASSERT_TRUE(page_->Click("[data-action=\"login\"]")) << page_->last_error();
  std::string target = "[data-target=\"" + device + "\"]";
  ASSERT_TRUE(page_->Wait(target)) << page_->waited();
  if (!page_->Wait(target + "[aria-pressed=\"true\"]", 2s)) {
    ASSERT_TRUE(page_->Click(target)) << page_->last_error();
  }
  OpenThread(id, "Zarn answers.");
  if (HasFatalFailure()) return;
  page_->Shot(Artefact("workspace-remote-1280x800-light.png"));
  // The page reached the PC over the data channel, as a login of the account.
  bj::object state = page_->Fetch(svc_->control("/test/state"));
  std::string ops = bj::serialize(state["body"].at("accountOps"));
  EXPECT_NE(ops.find("\"connect\""), std::string::npos) << ops;
  EXPECT_NE(ops.find("\"me\""), std::string::npos) << ops;
}

// Screenshots of an open thread at desktop and phone sizes in both themes.
TEST_F(Workspace, ScreenshotsAtDesktopAndPhoneSizesInBothThemes) {
  if (!WorkspaceUiBuilt()) GTEST_SKIP() << kNoUi;
  std::string tool = seed_->Turn("LONGOUT please");
  ASSERT_FALSE(tool.empty()) << seed_->error();
  std::string chat = seed_->Turn("STREAM hello");
  ASSERT_FALSE(chat.empty()) << seed_->error();
  struct Size {
    const char* name;
    int width, height;
  };
  for (Size size : {Size{"desktop", 1280, 800}, Size{"phone", 360, 780}}) {
    for (const char* scheme : {"light", "dark"}) {
      SCOPED_TRACE(std::string(size.name) + " " + scheme);
      Load("desktop", size.width, size.height, scheme);
      if (HasFatalFailure()) return;
      EXPECT_EQ(page_->Eval("() => document.documentElement.dataset.theme"), bj::value(scheme));
      std::string base = std::string("workspace-") + size.name + "-" + std::to_string(size.width) + "x" +
                         std::to_string(size.height) + "-" + scheme;
      ASSERT_TRUE(page_->Shot(Artefact(base + "-list.png")));
      OpenThread(tool, "seq 1 3300");
      if (HasFatalFailure()) return;
      // The output unfolded, when the screen offers it.
      std::string expand = Open(tool) + " [data-item-kind=\"command\"] [data-action=\"expand\"]";
      if (page_->Wait(expand, 2s) && page_->Click(expand)) page_->Wait(Open(tool) + " [data-detail]", 10s);
      ASSERT_TRUE(page_->Shot(Artefact(base + "-thread.png")));
      std::printf("screenshots: %s-{list,thread}.png\n", Artefact(base).c_str());
    }
  }
}

// The real window under its own virtual display shows the workspace: the
// window's probe reports once the page has settled its first list load.
TEST_F(Workspace, TheRealWindowShowsTheWorkspace) {
  if (!WorkspaceUiBuilt()) GTEST_SKIP() << kNoUi;
  std::string chat = seed_->Turn("STREAM hello");
  ASSERT_FALSE(chat.empty()) << seed_->error();
  ChildProcess xvfb({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1400x900x24", "-nolisten", "tcp"}, true);
  xvfb.set_grace(0ms);
  auto number = xvfb.ReadLine(Clock::now() + 30s);
  ASSERT_TRUE(number) << "Xvfb did not start";
  std::string display = ":" + *number;
  setEnv("DISPLAY", display);
  setEnv("ZARN_WEB_CONSOLE", "1");
  ChildProcess window({ZARN_BINARY}, true);
  window.set_grace(0ms);
  bool ready = false;
  std::string shown;
  for (auto deadline = Clock::now() + 90s; !ready;) {
    auto line = window.ReadLine(deadline);
    if (!line) break;
    shown += *line + "\n";
    ready = line->find("zarn-page: workspace ready") != std::string::npos;
  }
  ASSERT_TRUE(ready) << display << ": " << shown;

  std::string shot = Artefact("window-workspace.png");
  std::filesystem::create_directories(ZARN_SCREENSHOT_DIR);
  std::filesystem::remove(shot);
  {
    ChildProcess grab({"/usr/bin/import", "-display", display, "-window", "root", shot});
    grab.CloseStdin();
    grab.ReadLine(Clock::now() + 30s);  // ends with the program
  }
  ASSERT_TRUE(std::filesystem::exists(shot));
  // A blank screen has one colour; the workspace's text and panes many.
  ChildProcess count({"/usr/bin/identify", "-format", "%k\n", shot});
  auto colours = count.ReadLine(Clock::now() + 30s);
  ASSERT_TRUE(colours);
  EXPECT_GT(std::stoi("0" + *colours), 16) << shot;
  std::printf("screenshot: %s\n", shot.c_str());
}

}  // namespace
}  // namespace zarn::e2e::workspace
