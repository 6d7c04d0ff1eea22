// "threads" against the real Codex CLI, with real turns against the local
// fake model server: Codex's own paging, its row shapes, archived threads,
// and the engine's live layer over them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "core/base/json.h"
#include "core/session/internal/engine_core.h"
#include "core/session/internal/index.h"
#include "core/session/testing/session_fixture.h"

namespace zarn::session {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;

constexpr auto kTurnLimit = 30s;

base::Context Background() { return base::Context::Background(); }

class RealIndex : public testing::RealCodexFixture {
 protected:
  void SetUp() override {
    RealCodexFixture::SetUp();
    if (IsSkipped()) return;
    // "HANG" keeps its turn running (a response that never completes);
    // everything else is answered at once.
    bj::object created{{"type", "response.created"}, {"response", {{"id", "resp_h"}}}};
    model_.Rules(json::Write(bj::array{bj::object{{"match", "HANG"}, {"events", bj::array{created}}, {"hang", true}}}));
    ASSERT_TRUE(model_.Start()) << model_.error();
    model_.UseFrom(home_);
    Open();
    auto c = engine_->coreForTesting().clientForTesting(Background());
    ASSERT_TRUE(c.ok()) << c.error().text();
    c_ = *c;
  }

  bj::object NewThread() {
    auto r = c_->ask(Background(), "thread/start", {{"cwd", work_}});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    const bj::object* native = json::object(r.ok() ? &*r : nullptr, "thread");
    return native != nullptr ? *native : bj::object();
  }

  // Starts a turn and waits for its end.
  void RunTurn(const std::string& id, const std::string& text) {
    bj::object params{{"threadId", id}, {"input", bj::array{{{"type", "text"}, {"text", text}}}}};
    auto r = c_->ask(Background(), "turn/start", params);
    ASSERT_TRUE(r.ok()) << r.error().text();
    for (auto deadline = std::chrono::steady_clock::now() + kTurnLimit;;) {
      auto turns = c_->ask(Background(), "thread/turns/list",
                           {{"threadId", id}, {"sortDirection", "desc"}, {"itemsView", "notLoaded"}, {"limit", 1}});
      ASSERT_TRUE(turns.ok()) << turns.error().text();
      const bj::array& data = json::list(&*turns, "data");
      if (!data.empty() && json::str(&data[0], "status") == "completed") return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "turn did not end: " << json::Write(*turns);
      std::this_thread::sleep_for(50ms);
    }
  }

  // Starts a turn that never ends and waits until Codex lists the thread as
  // active (it lists a thread only once its first message is stored).
  void HangTurn(const std::string& id) {
    bj::object params{{"threadId", id}, {"input", bj::array{{{"type", "text"}, {"text", "HANG here"}}}}};
    auto r = c_->ask(Background(), "turn/start", params);
    ASSERT_TRUE(r.ok()) << r.error().text();
    for (auto deadline = std::chrono::steady_clock::now() + kTurnLimit;;) {
      auto list = c_->ask(Background(), "thread/list", {{"cwd", work_}, {"limit", 20}});
      ASSERT_TRUE(list.ok()) << list.error().text();
      for (const auto& t : json::list(&*list, "data")) {
        if (json::str(&t, "id") == id && json::str(json::object(&t, "status"), "type") == "active") return;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "not listed as active: " << json::Write(*list);
      std::this_thread::sleep_for(50ms);
    }
  }

  bj::array List(bj::object params) {
    params["providerId"] = "codex";
    auto r = engine_->Call(Background(), "threads", params);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    return r.ok() ? r->as_array() : bj::array();
  }

  static std::set<std::string> Ids(const bj::array& rows) {
    std::set<std::string> out;
    for (const auto& r : rows) out.insert(json::str(&r, "id"));
    return out;
  }

  static const bj::object* Row(const bj::array& rows, const std::string& id) {
    for (const auto& r : rows) {
      if (json::str(&r, "id") == id) return &r.as_object();
    }
    return nullptr;
  }

  testing::FakeModelServer model_{tmp_.Sub("rules.json")};
  std::shared_ptr<Client> c_;
};

TEST_F(RealIndex, ListsThreadsInPagesLiveAndArchived) {
  std::vector<std::string> done;
  for (int i = 0; i < 3; ++i) {
    bj::object t = NewThread();
    std::string id = json::str(&t, "id");
    RunTurn(id, "hello " + std::to_string(i));
    done.push_back(id);
  }
  bj::object hanging = NewThread();
  std::string busy = json::str(&hanging, "id");
  HangTurn(busy);
  // Codex lists no thread before its first message: only the live layer knows this one.
  bj::object fresh = NewThread();
  std::string freshId = json::str(&fresh, "id");
  engine_->coreForTesting().ownForTesting(fromNative(fresh, false, clock_.Now()));

  // Codex pages at 2, and the next request continues from its cursor.
  // Rows past the limit are only busy ones (a turn may still be finishing).
  bj::array page = List({{"cwd", work_}, {"limit", 2}});
  ASSERT_GE(page.size(), 2u);
  for (size_t i = 2; i < page.size(); ++i) EXPECT_EQ(json::str(&page[i], "status"), "running") << json::Write(page);
  bj::array rows = List({{"cwd", work_}, {"limit", 10}});
  std::set<std::string> all(done.begin(), done.end());
  all.insert(busy);
  all.insert(freshId);
  EXPECT_EQ(Ids(rows), all);
  for (size_t i = 1; i < rows.size(); ++i) {
    int64_t a = json::number(&rows[i - 1], "updatedAt"), b = json::number(&rows[i], "updatedAt");
    EXPECT_TRUE(a > b || (a == b && json::str(&rows[i - 1], "id") < json::str(&rows[i], "id")))
        << json::Write(rows);
  }
  for (int i = 0; i < 3; ++i) {
    const bj::object* r = Row(rows, done[i]);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->at("providerId"), "codex");
    EXPECT_EQ(json::str(r, "cwd"), work_);
    EXPECT_EQ(json::str(r, "title"), "hello " + std::to_string(i));
    // The first unread turn was probed: its end, not Codex's plain "idle".
    EXPECT_EQ(r->at("status"), "completed") << json::Write(*r);
    EXPECT_FALSE(json::str(r, "turnId").empty());
    EXPECT_GT(json::number(r, "startedAt"), 1'000'000'000'000);
    EXPECT_GE(json::number(r, "completedAt"), json::number(r, "startedAt"));
    EXPECT_GT(json::number(r, "updatedAt"), 1'000'000'000'000);
    // Our own Codex holds these threads' writer locks: not another writer.
    EXPECT_EQ(r->at("canWrite"), true) << json::Write(*r);
    EXPECT_EQ(r->at("reason"), "");
    EXPECT_EQ(r->at("canNotify"), false);
    EXPECT_EQ(r->at("archived"), false);
  }
  const bj::object* running = Row(rows, busy);
  ASSERT_NE(running, nullptr);
  EXPECT_EQ(running->at("status"), "running") << json::Write(*running);
  EXPECT_EQ(running->at("canWrite"), false);  // running elsewhere than under this engine's control
  EXPECT_EQ(running->at("reason"), "正在核对原会话的运行状态");
  const bj::object* owned = Row(rows, freshId);
  ASSERT_NE(owned, nullptr);
  EXPECT_EQ(owned->at("canNotify"), true);
  EXPECT_EQ(owned->at("title"), "新会话");

  auto archived = c_->ask(Background(), "thread/archive", {{"threadId", done[0]}});
  ASSERT_TRUE(archived.ok()) << archived.error().text();
  clock_.Advance(kIndexFresh);
  bj::array gone = List({{"cwd", work_}, {"archived", true}});
  ASSERT_EQ(Ids(gone), std::set<std::string>{done[0]}) << json::Write(gone);
  EXPECT_EQ(gone[0].at("archived"), true);
  EXPECT_EQ(gone[0].at("canWrite"), false);
  EXPECT_EQ(json::str(&gone[0], "title"), "hello 0");
  all.erase(done[0]);
  EXPECT_EQ(Ids(List({{"cwd", work_}})), all);
  EXPECT_EQ(Ids(List({{"cwd", ""}})), all);  // every folder: this Codex home has no others
}

}  // namespace
}  // namespace zarn::session
