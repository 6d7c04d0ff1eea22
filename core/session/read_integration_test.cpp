// Thread reads against the real Codex CLI, with turns run against the local
// fake model server: pages newest first and older ones by cursor, and the
// writer lock of a thread that a second Codex process holds, in reads and in
// the listing.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "core/base/json.h"
#include "core/session/internal/engine_core.h"
#include "core/session/internal/index.h"
#include "core/session/internal/writer_lock.h"
#include "core/session/errors.h"
#include "core/session/executable.h"
#include "core/session/internal/pipe_wire.h"
#include "core/session/testing/session_fixture.h"
#include "core/sys/confined.h"
#include "core/sys/fd.h"
#include "core/sys/file_identity.h"
#include "core/sys/process.h"
#include "core/sys/proc_locks.h"

namespace zarn::session {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kTurnLimit = 30s;

base::Context Background() { return base::Context::Background(); }

class RealReads : public testing::RealCodexFixture {
 protected:
  void SetUp() override {
    RealCodexFixture::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(model_.Start()) << model_.error();  // no rules: every answer is "ok"
    model_.UseFrom(home_);
    Open();
  }
  static std::string StartThread(Client& c, const std::string& cwd) {
    auto started = c.ask(Background(), "thread/start", {{"cwd", cwd}});
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().text());
    return base::json::str(base::json::object(started.ok() ? &*started : nullptr, "thread"), "id");
  }

  // Runs one real turn and waits until Codex reports it finished.
  static void RunTurn(Client& c, const std::string& id, const std::string& text) {
    bj::object params{{"threadId", id},
                      {"input", bj::array{{{"type", "text"}, {"text", text}, {"text_elements", bj::array{}}}}}};
    auto r = c.ask(Background(), "turn/start", params);
    ASSERT_TRUE(r.ok()) << r.error().text();
    std::string turn = base::json::str(base::json::object(&*r, "turn"), "id");
    for (auto deadline = std::chrono::steady_clock::now() + kTurnLimit;;) {
      auto page = c.ask(Background(), "thread/turns/list",
                        {{"threadId", id}, {"sortDirection", "desc"}, {"itemsView", "full"}, {"limit", 1}});
      // A turn still running may be listed as "interrupted" (its rollout
      // has no end yet), so only "completed" ends the wait. Before the
      // first turn's rollout exists, a busy Codex refuses the listing.
      const bj::array& data = base::json::list(page.ok() ? &*page : nullptr, "data");
      if (!data.empty() && base::json::str(&data[0], "id") == turn &&
          base::json::str(&data[0], "status") == "completed") {
        break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << text << " did not complete: " << (page.ok() ? base::json::Write(*page) : page.error().text());
      std::this_thread::sleep_for(50ms);
    }
    // The thread itself can stay "active" a moment longer, and a read
    // then rightly shows it as still being checked.
    for (auto deadline = std::chrono::steady_clock::now() + kTurnLimit;;) {
      auto read = c.ask(Background(), "thread/read", {{"threadId", id}, {"includeTurns", false}});
      ASSERT_TRUE(read.ok()) << read.error().text();
      const bj::object* thread = base::json::object(&*read, "thread");
      if (base::json::str(base::json::object(thread, "status"), "type") != "active") return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << text << " stayed active: " << base::json::Write(*read);
      std::this_thread::sleep_for(20ms);
    }
  }

  base::Result<bj::object> ReadThread(const std::string& id, bj::object extra = {}) {
    bj::object p{{"providerId", "codex"}, {"cwd", work_}, {"threadId", id}};
    for (auto& kv : extra) p[kv.key()] = kv.value();
    auto r = engine_->Call(Background(), "thread", p);
    if (!r.ok()) return r.error();
    return r->as_object();
  }

  static std::vector<std::string> UserTexts(const bj::object& record) {
    std::vector<std::string> out;
    for (const auto& m : record.at("messages").as_array()) {
      if (m.at("role") == "user") out.push_back(std::string(m.at("text").as_string()));
    }
    return out;
  }

  // The pid of the flock the kernel lists on the thread's lock file, or 0.
  int64_t LockHolder(const std::string& id) const {
    auto locks = sys::ConfinedDir::Open(home_ + "/thread-writer-locks");
    if (!locks.ok()) return 0;
    auto st = locks->Examine(id + ".lock");
    if (!st.ok() || !st->has_value()) return 0;
    auto text = sys::ReadProcLocks();
    if (!text.ok()) return 0;
    for (const auto& l : sys::ParseProcLocks(*text)) {
      if (l.kind == "FLOCK" && !l.waiting && l.inode == (*st)->inode && l.major == (*st)->deviceMajor &&
          l.minor == (*st)->deviceMinor) {
        return l.pid;
      }
    }
    return 0;
  }
  // Codex takes the writer lock when it first persists the thread, which
  // can come just after the turn's completion reaches us.
  int64_t LockHolderOnce(const std::string& id, int64_t want) const {
    for (auto deadline = base::SteadyClock::now() + 10s; base::SteadyClock::now() < deadline;) {
      if (int64_t pid = LockHolder(id); pid == want) return pid;
      std::this_thread::sleep_for(20ms);
    }
    return LockHolder(id);
  }

  testing::FakeModelServer model_{tmp_.Sub("rules.json")};
};

TEST_F(RealReads, NewestPageFirstThenOlderPagesByCursorWhileOurOwnCodexHoldsTheLock) {
  auto c = engine_->coreForTesting().clientForTesting(Background());
  ASSERT_TRUE(c.ok()) << c.error().text();
  std::string id = StartThread(**c, work_);
  ASSERT_FALSE(id.empty());
  const std::vector<std::string> all{"turn 1", "turn 2", "turn 3", "turn 4", "turn 5", "turn 6"};
  for (const auto& text : all) {
    RunTurn(**c, id, text);
    if (HasFatalFailure()) return;
  }
  // Our own app-server has the thread loaded and holds its writer lock.
  EXPECT_EQ(LockHolderOnce(id, (*c)->pid()), (*c)->pid());

  auto newest = ReadThread(id, {{"viewVersion", 2}});
  ASSERT_TRUE(newest.ok()) << newest.error().text();
  EXPECT_EQ(UserTexts(*newest), (std::vector<std::string>{"turn 3", "turn 4", "turn 5", "turn 6"}));
  // Writable but not ours: Codex's queue is checked later, beside the page.
  ASSERT_TRUE(newest->contains("queuePending")) << base::json::Write(*newest);
  EXPECT_EQ(newest->at("queuePending"), true);
  EXPECT_EQ(newest->at("canWrite"), false);
  EXPECT_EQ(newest->at("reason"), "");
  EXPECT_EQ(newest->at("status"), "completed");
  ASSERT_TRUE(newest->contains("nextCursor"));
  for (const auto& m : newest->at("messages").as_array()) {
    if (m.at("role") == "assistant") {
      EXPECT_EQ(m.at("text"), "ok");
    }
  }

  auto older = ReadThread(id, {{"viewVersion", 2}, {"cursor", newest->at("nextCursor")}});
  ASSERT_TRUE(older.ok()) << older.error().text();
  EXPECT_EQ(UserTexts(*older), (std::vector<std::string>{"turn 1", "turn 2"}));
  EXPECT_FALSE(older->contains("nextCursor"));
  EXPECT_EQ(older->at("canWrite"), true);

  auto full = ReadThread(id);
  ASSERT_TRUE(full.ok()) << full.error().text();
  EXPECT_EQ(UserTexts(*full), all);
  EXPECT_EQ(full->at("messages").as_array().size(), 2 * all.size());
  EXPECT_EQ(full->at("canWrite"), true);  // its queue checked at once: empty
  EXPECT_EQ(full->at("nativeQueuedCount"), 0);
  EXPECT_FALSE(full->contains("nextCursor"));

  // Another project folder does not see the thread.
  fs::create_directories(tmp_.Sub("elsewhere"));
  auto other = engine_->Call(Background(), "thread",
                             bj::object{{"providerId", "codex"}, {"cwd", tmp_.Sub("elsewhere")}, {"threadId", id}});
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(base::Is(other.error(), errNotInProject)) << other.error().text();
}

TEST_F(RealReads, AThreadLoadedByASecondCodexProcessIsHeldUntilThatProcessEnds) {
  std::shared_ptr<Client> second = Second();
  ASSERT_TRUE(second);
  std::string id = StartThread(*second, work_);
  ASSERT_FALSE(id.empty());
  RunTurn(*second, id, "written elsewhere");
  if (HasFatalFailure()) return;
  ASSERT_EQ(LockHolderOnce(id, second->pid()), second->pid());

  auto held = ReadThread(id);
  ASSERT_TRUE(held.ok()) << held.error().text();
  EXPECT_EQ(held->at("canWrite"), false) << base::json::Write(*held);
  EXPECT_EQ(held->at("reason"), "可加入 Codex 原会话队列，由原客户端调度");
  EXPECT_EQ(held->at("status"), "completed");  // its turn is known
  EXPECT_EQ(held->at("externalQueue"), true);
  EXPECT_EQ(held->at("nativeQueuedCount"), 0);
  EXPECT_EQ(UserTexts(*held), (std::vector<std::string>{"written elsewhere"}));
  // Reading did not take the thread over: the other process still holds it.
  EXPECT_EQ(LockHolder(id), second->pid());

  second->stop();
  ASSERT_TRUE(second->stopped().WaitUntil(base::SteadyClock::now() + 10s));
  EXPECT_EQ(LockHolder(id), 0);
  clock_.Advance(2s);  // past the cache
  auto freed = ReadThread(id);
  ASSERT_TRUE(freed.ok()) << freed.error().text();
  EXPECT_EQ(freed->at("canWrite"), true) << base::json::Write(*freed);
  EXPECT_EQ(freed->at("reason"), "");
  EXPECT_FALSE(freed->contains("externalQueue"));
}

TEST_F(RealReads, ALockTakenByASecondCodexAfterTheListingReadTheLockTableIsStillSeen) {
  auto c = engine_->coreForTesting().clientForTesting(Background());
  ASSERT_TRUE(c.ok()) << c.error().text();
  std::string ours = StartThread(**c, work_);
  ASSERT_FALSE(ours.empty());
  RunTurn(**c, ours, "written here");
  if (HasFatalFailure()) return;
  ASSERT_EQ(LockHolder(ours), (*c)->pid());
  {
    // Until the file clock has passed the lock file's last change, a table
    // read now could not speak for it.
    sys::Fd f(::open((home_ + "/thread-writer-locks/" + ours + ".lock").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(f);
    auto v = sys::VersionOf(f.get());
    ASSERT_TRUE(v.ok());
    while (sys::FileClockNs() <= v->changedNs) std::this_thread::sleep_for(1ms);
  }
  std::optional<sys::ConfinedDir> markers = writerMarkers(home_);
  ASSERT_TRUE(markers.has_value());
  LockTables tables;
  tables.prefetch(Background());
  EXPECT_EQ(writerState(&*markers, ours, {(*c)->pid()}, &tables), (WriterProbe{false, false}));
  ASSERT_EQ(tables.lockReads(), 1);

  std::shared_ptr<Client> second = Second();
  ASSERT_TRUE(second);
  std::string theirs = StartThread(*second, work_);
  ASSERT_FALSE(theirs.empty());
  RunTurn(*second, theirs, "written elsewhere");
  if (HasFatalFailure()) return;
  ASSERT_EQ(LockHolder(theirs), second->pid());
  EXPECT_EQ(writerState(&*markers, theirs, {(*c)->pid()}, &tables), (WriterProbe{true, true}));
  EXPECT_EQ(tables.lockReads(), 2);

  // The listing, whose table is read beside its first request, tells the two apart.
  auto list = [&] {
    auto r = engine_->Call(Background(), "threads", bj::object{{"providerId", "codex"}, {"cwd", work_}});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    std::map<std::string, bj::object> rows;
    if (r.ok()) {
      for (const auto& row : r->as_array()) rows[std::string(row.at("id").as_string())] = row.as_object();
    }
    return rows;
  };
  auto rows = list();
  ASSERT_EQ(rows.count(ours), 1u);
  ASSERT_EQ(rows.count(theirs), 1u);
  EXPECT_EQ(rows[ours].at("canWrite"), true) << base::json::Write(rows[ours]);
  EXPECT_EQ(rows[theirs].at("canWrite"), false) << base::json::Write(rows[theirs]);
  EXPECT_EQ(rows[theirs].at("reason"), errForeignWriter.text);
  EXPECT_EQ(rows[theirs].at("status"), "completed");  // its latest turn, probed

  second->stop();
  ASSERT_TRUE(second->stopped().WaitUntil(base::SteadyClock::now() + 10s));
  clock_.Advance(kIndexFresh);
  rows = list();
  ASSERT_EQ(rows.count(theirs), 1u);
  EXPECT_EQ(rows[theirs].at("canWrite"), true) << base::json::Write(rows[theirs]);
}

}  // namespace
}  // namespace zarn::session
