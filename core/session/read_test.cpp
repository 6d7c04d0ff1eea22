// Thread reads against the scripted app-server: pages and cursors, the
// cache rules, the compact form and its previews, the failure table, the
// writer lock and the project folder.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "core/base/json.h"
#include "core/session/internal/engine_core.h"
#include "core/session/errors.h"
#include "core/session/testing/session_fixture.h"
#include "core/session/internal/writer_lock.h"
#include "core/sys/fd.h"

namespace zarn::session {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The one thread id of these tests: Native reports it, Params asks for it, and the lock file is
// named after it.
constexpr const char* kId = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

base::Context Background() { return base::Context::Background(); }

// One turn with a user message and the agent's reply, so each turn yields two texts: "one" becomes
// "one" and "re: one". Tests that expect two texts are counting one turn.
bj::object Turn(const std::string& id, const std::string& text, const char* status = "completed") {
  return {{"id", id},
          {"status", status},
          {"items", bj::array{bj::object{{"type", "userMessage"},
                                         {"id", id + "-u"},
                                         {"content", bj::array{bj::object{{"type", "text"}, {"text", text}}}}},
                              bj::object{{"type", "agentMessage"}, {"id", id + "-a"}, {"text", "re: " + text}}}}};
}

// A page as Codex gives it: newest turn first.
bj::object Page(bj::array newestFirst, const char* next = nullptr) {
  // On the last page nextCursor is sent as an explicit null, and the record built from it is
  // expected to have no nextCursor at all.
  bj::object o{{"data", std::move(newestFirst)}};
  o["nextCursor"] = next ? bj::value(next) : bj::value(nullptr);
  return o;
}

// Wraps a result in the form the script uses for success; a refusal is written as an object with
// "error" instead.
bj::object Reply(bj::object result) { return {{"result", std::move(result)}}; }

// Each test scripts the fake app-server, opens the engine, reads through the engine's public call,
// and then checks both the record and the requests the fake received. The script has to be written
// before the process that is to follow it starts.
class Read : public testing::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    fs::create_directories(tmp_.Sub("project"));
    // The canonical path has no links in it. A folder reached through a link is treated as
    // unusable, which would make canWrite false in every test.
    project_ = fs::canonical(tmp_.Sub("project")).string();
  }

  // The thread object as Codex reports it. Whether it is archived shows only in the folder of its
  // path; there is no separate flag. The status notLoaded keeps loadedThread false, so reads take
  // the plain fetch path.
  bj::object Native(const std::string& cwd, bool archived = false) const {
    std::string folder = archived ? "/archived_sessions/" : "/sessions/2025/01/02/";
    return {{"id", kId},     {"cwd", cwd}, {"path", home_ + folder + "rollout-x.jsonl"},
            {"name", "读我"}, {"updatedAt", 1700000000}, {"status", bj::object{{"type", "notLoaded"}}}};
  }

  // thread/read answers `native`; thread/turns/list answers `pages` in order.
  void ScriptRead(const bj::object& native, const bj::array& pages, const bj::object& extra = {}) {
    bj::array turns;
    // An entry with "error" goes into the script as it stands; any other page is wrapped as a
    // successful result.
    for (const auto& p : pages) turns.push_back(p.is_object() && p.as_object().contains("error") ? p : Reply(p.as_object()));
    // A single reply object serves every request for its method, while an array is used up in
    // order. Once an array runs out its last entry repeats, which tests with one page and several
    // fetches rely on.
    bj::object methods{{"thread/read", Reply({{"thread", native}})}};
    if (!turns.empty()) methods["thread/turns/list"] = std::move(turns);
    // Applied last, so an extra entry can also replace one of the two methods scripted above.
    for (const auto& kv : extra) methods[kv.key()] = kv.value();
    Script(base::json::Write(bj::object{{"userAgent", "fake/1"}, {"methods", std::move(methods)}}));
  }

  bj::object Params(bj::object extra = {}) const {
    bj::object p{{"providerId", "codex"}, {"cwd", project_}, {"threadId", kId}};
    // Extra keys override the defaults, so a test can change any parameter, not only add to them.
    for (auto& kv : extra) p[kv.key()] = kv.value();
    return p;
  }

  base::Result<bj::object> ReadThread(bj::object extra = {}) {
    auto r = engine_->Call(Background(), "thread", Params(std::move(extra)));
    if (!r.ok()) return r.error();
    return r->as_object();
  }

  // The params of every request for `method` the fake received.
  std::vector<bj::object> Requests(std::string_view method) const {
    std::vector<bj::object> out;
    for (const auto& o : Received()) {
      if (base::json::str(&o, "method") == method) out.push_back(o.at("params").as_object());
    }
    return out;
  }

  // The texts of all messages, from both roles, in the record's order, which is oldest first
  // within a page.
  static std::vector<std::string> Texts(const bj::object& record) {
    std::vector<std::string> out;
    for (const auto& m : record.at("messages").as_array()) out.push_back(std::string(m.at("text").as_string()));
    return out;
  }

  std::string project_;
};

TEST_F(Read, NewestPageFirstThenOlderPagesByCursor) {
  // The script lists t3 before t2, as Codex does, but the record must show them oldest first:
  // "two" and its reply, then "three" and its reply.
  ScriptRead(Native(project_), {Page({Turn("t3", "three"), Turn("t2", "two")}, "older-1"),
                                Page({Turn("t1", "one")}, nullptr)});
  Open();
  auto newest = ReadThread();
  ASSERT_TRUE(newest.ok()) << newest.error().text();
  EXPECT_EQ(Texts(*newest), (std::vector<std::string>{"two", "re: two", "three", "re: three"}));
  EXPECT_EQ(newest->at("nextCursor"), "older-1");
  EXPECT_EQ(newest->at("id"), kId);
  EXPECT_EQ(newest->at("cwd"), bj::value(project_));
  EXPECT_EQ(newest->at("title"), "读我");
  EXPECT_EQ(newest->at("status"), "completed");
  EXPECT_EQ(newest->at("canWrite"), true);

  auto older = ReadThread({{"cursor", "older-1"}});
  ASSERT_TRUE(older.ok()) << older.error().text();
  EXPECT_EQ(Texts(*older), (std::vector<std::string>{"one", "re: one"}));
  EXPECT_FALSE(older->contains("nextCursor"));

  auto reads = Requests("thread/read");
  // Two reads make two requests although no time passes between them, because a read with a cursor
  // does not use the cached state.
  ASSERT_EQ(reads.size(), 2u);
  for (const auto& p : reads) EXPECT_EQ(base::json::Write(p), std::string(R"({"threadId":")") + kId + R"(","includeTurns":false})");
  auto pages = Requests("thread/turns/list");
  ASSERT_EQ(pages.size(), 2u);
  // Compared as written text, so the order of the keys is fixed as well as their values. The
  // newest page is asked for without any cursor key.
  EXPECT_EQ(base::json::Write(pages[0]),
            std::string(R"({"threadId":")") + kId + R"(","sortDirection":"desc","itemsView":"full","limit":40})");
  EXPECT_EQ(base::json::Write(pages[1]), std::string(R"({"threadId":")") + kId +
                                             R"(","sortDirection":"desc","itemsView":"full","limit":40,"cursor":"older-1"})");
}

// Tests both sides of the limit: 4096 bytes reach Codex whole, and 4097 give errChanged.
TEST_F(Read, CursorOfAtMost4096BytesIsUsedAndLongerIsRefused) {
  ScriptRead(Native(project_), {Page({Turn("t1", "one")})});
  Open();
  auto fits = ReadThread({{"cursor", std::string(4096, 'c')}});
  ASSERT_TRUE(fits.ok()) << fits.error().text();
  ASSERT_EQ(Requests("thread/turns/list").size(), 1u);
  EXPECT_EQ(Requests("thread/turns/list")[0].at("cursor").as_string().size(), 4096u);

  auto tooLong = ReadThread({{"cursor", std::string(4097, 'c')}});
  ASSERT_FALSE(tooLong.ok());
  EXPECT_TRUE(base::Is(tooLong.error(), errChanged)) << tooLong.error().text();
  EXPECT_EQ(Requests("thread/read").size(), 1u);  // refused before asking Codex

  // A cursor that is no text is no cursor: the newest page.
  ASSERT_TRUE(ReadThread({{"cursor", 7}}).ok());
  // The last request is the newest page's, so the number given as cursor was dropped and not
  // passed on as text.
  EXPECT_FALSE(Requests("thread/turns/list").back().contains("cursor"));
}

TEST_F(Read, CodexMustConfirmTheThreadInThisProject) {
  fs::create_directories(tmp_.Sub("other"));
  bj::object wrongId = Native(project_);
  wrongId["id"] = "0199a1b2-c3d4-7e5f-8a9b-000000000000";
  // Used one per read, in order: the first five must each be refused, and the sixth, whose folder
  // only has a trailing slash, must be accepted.
  bj::array replies{
      bj::object{{"error", bj::object{{"code", -32600}, {"message", "thread not found"}}}},
      Reply({{"thread", wrongId}}),
      Reply({{"thread", Native(tmp_.Sub("other"))}}),
      Reply({{"thread", Native("")}}),
      Reply({{"nothing", true}}),
      Reply({{"thread", Native(project_ + "/")}}),  // the same folder, spelled otherwise
  };
  Script(base::json::Write(bj::object{
      {"userAgent", "fake/1"},
      {"methods", bj::object{{"thread/read", replies}, {"thread/turns/list", Reply(Page({}))}}}}));
  Open();
  for (int i = 0; i < 5; ++i) {
    auto r = ReadThread();
    ASSERT_FALSE(r.ok()) << i;
    EXPECT_TRUE(base::Is(r.error(), errNotInProject)) << i << " " << r.error().text();
  }
  // Each refusal came from the thread check, before any messages were asked for.
  EXPECT_TRUE(Requests("thread/turns/list").empty());
  EXPECT_TRUE(ReadThread().ok());
}

// The thread is always archived here and only the request changes. In view 2 the request must say
// so with the boolean true, for the newest page and for a cursor alike; the full form reads it
// either way.
TEST_F(Read, ArchivedStateMustMatchTheRequestInViewVersionTwo) {
  ScriptRead(Native(project_, true), {Page({Turn("t1", "one")})});
  Open();
  struct Case {
    bj::object extra;
    bool ok;
  } cases[] = {
      {{{"viewVersion", 2}}, false},
      {{{"viewVersion", 2}, {"archived", "true"}}, false},  // not a boolean: false
      {{{"viewVersion", 2}, {"archived", true}}, true},
      {{{"viewVersion", 2.9}, {"archived", true}, {"cursor", "c"}}, true},
      {{{"viewVersion", 2}, {"cursor", "c"}}, false},
      {{}, true},  // the full form does not check it
  };
  for (auto& c : cases) {
    std::string shown = base::json::Write(c.extra);
    auto r = ReadThread(c.extra);
    ASSERT_EQ(r.ok(), c.ok) << shown;
    if (r.ok()) {
      EXPECT_EQ(r->at("archived"), true) << shown;
      // An archived thread can be shown but not written to, in the full form as well.
      EXPECT_EQ(r->at("canWrite"), false) << shown;
    } else {
      EXPECT_TRUE(base::Is(r.error(), errNotInProject)) << shown;
    }
  }
}

// The fake answers thread/read and then exits on the turn list, so the read fails between the two
// requests, before anything is stored.
TEST_F(Read, CodexEndingDuringTheReadFailsItAndTheNextReadStartsAfresh) {
  Script(base::json::Write(bj::object{
      {"userAgent", "fake/1"},
      {"methods", bj::object{{"thread/read", Reply({{"thread", Native(project_)}})},
                             {"thread/turns/list", bj::object{{"exit", 3}}}}}}));
  Open();
  auto r = ReadThread();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), errDisconnected)) << r.error().text();
  EXPECT_FALSE(engine_->coreForTesting().recordForTesting(kId, false).has_value());  // nothing cached

  // The first process is gone, so the new script is followed by the one that the next read starts.
  ScriptRead(Native(project_), {Page({Turn("t1", "one")})});
  auto again = ReadThread();
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(Texts(*again).size(), 2u);
}

// No client exists after Open, so the preview has none to use and must fail with errDisconnected.
TEST_F(Read, PreviewNeverStartsCodex) {
  ScriptRead(Native(project_), {Page({Turn("t1", "one")})});
  Open();
  auto r = ReadThread({{"viewVersion", 2}, {"preview", true}});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), errDisconnected)) << r.error().text();
  // This file would be there if the fake had been started at all.
  EXPECT_FALSE(fs::exists(home_ + "/fake-start.json"));
  // Only the JSON value true makes a preview, and only in view version 2.
  ASSERT_TRUE(ReadThread({{"viewVersion", 2}, {"preview", 1}}).ok());
  ASSERT_TRUE(ReadThread({{"preview", true}}).ok());
}

// Per case: which reads run one after another, and how many thread/read
// requests (one per fetch) they make in all.
TEST_F(Read, CacheRules) {
  const bj::object full{};
  const bj::object compact{{"viewVersion", 2}};
  const bj::object readOnly{{"readOnly", true}};
  const bj::object compactReadOnly{{"viewVersion", 2}, {"readOnly", true}};
  const bj::object preview{{"viewVersion", 2}, {"preview", true}};
  // One read of a sequence. The clock moves before the read, so an advance of 1999 ms on the
  // second step makes the first state 1999 ms old when it is looked up.
  struct Step {
    bj::object params;
    std::chrono::milliseconds advance{0};  // before the read
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    size_t fetches;
  } cases[] = {
      {"two full reads within 2 s", {{full}, {full, 1999ms}}, 1},
      {"a full read 2 s later", {{full}, {full, 2000ms}}, 2},
      {"a compact state never answers a full read", {{compact}, {full}}, 2},
      {"a full state answers a compact read", {{full}, {compact}}, 1},
      {"readOnly never answers from the cache", {{full}, {readOnly}}, 2},
      {"a full readOnly read is cached", {{readOnly}, {full}}, 1},
      {"a compact readOnly read is not cached", {{compactReadOnly}, {compact}}, 2},
      {"a preview answers from the cache", {{compact}, {preview}}, 1},
      {"a preview is not cached", {{compact}, {preview, 2000ms}, {compact}}, 3},
      {"an older page neither uses nor fills the cache", {{bj::object{{"cursor", "c"}}}, {full}, {bj::object{{"cursor", "c"}}}}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The old engine is closed and the request log removed, so each case starts with an empty
    // cache and its count starts at zero.
    if (engine_) engine_->Close();
    engine_.reset();
    fs::remove(home_ + "/fake-received.jsonl");
    ScriptRead(Native(project_), {Page({Turn("t1", "one")})});
    Open();
    for (const Step& s : c.steps) {
      // A preview does not start Codex, so a client must be running beforehand. In these cases the
      // compact read has already started one.
      if (s.params.contains("preview")) {
        ASSERT_TRUE(engine_->coreForTesting().clientForTesting(Background()).ok());
      }
      // The age limit is met exactly at 2000 ms. In the uncached preview case, the compact read at
      // 0, the preview at 2000 ms and the last read at the same moment each fetch, giving 3; a
      // stored preview would give 2.
      clock_.Advance(s.advance);
      auto r = ReadThread(s.params);
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(Texts(*r).size(), 2u);
    }
    // Each fetch makes exactly one thread/read here, because the turn list is never refused and
    // the whole-thread fallback, which would send a second one, is not used.
    EXPECT_EQ(Requests("thread/read").size(), c.fetches);
  }
}

// The owned state and the scripted page hold different texts, so the result shows which of them
// each part of the record came from.
TEST_F(Read, OwnedStateAlwaysAnswersAndOlderPagesKeepItsRecord) {
  ScriptRead(Native(project_), {Page({Turn("t0", "zero")})});
  Open();
  ASSERT_TRUE(engine_->coreForTesting().clientForTesting(Background()).ok());
  ThreadState owned = fromNative(Native(project_), false, clock_.Now());
  owned.addHistory(bj::array{Turn("t1", "owned")});
  owned.model = "owned-model";
  engine_->coreForTesting().ownForTesting(std::move(owned));
  // Far beyond the two seconds that limit other cached states; an owned one has no age limit.
  clock_.Advance(60s);

  auto r = ReadThread();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(Texts(*r), (std::vector<std::string>{"owned", "re: owned"}));
  EXPECT_EQ(r->at("canNotify"), true);
  // The newest page came from the owned state alone, without asking Codex.
  EXPECT_TRUE(Requests("thread/read").empty());

  auto older = ReadThread({{"cursor", "c"}});
  ASSERT_TRUE(older.ok()) << older.error().text();
  EXPECT_EQ(older->at("model"), "owned-model");  // the owned record ...
  EXPECT_EQ(Texts(*older), (std::vector<std::string>{"zero", "re: zero"}));  // ... with the page's messages
}

// Codex places the thread in the requested project while the owned state names another folder. The
// cache lookup passes the state over, so each read goes through its requests and is refused only
// at the final check under the lock.
TEST_F(Read, AnOwnedStateOfAnotherFolderIsRefusedNotShown) {
  ScriptRead(Native(project_), {Page({Turn("t0", "zero")})});
  Open();
  ASSERT_TRUE(engine_->coreForTesting().clientForTesting(Background()).ok());
  fs::create_directories(tmp_.Sub("other"));
  engine_->coreForTesting().ownForTesting(fromNative(Native(tmp_.Sub("other")), false, clock_.Now()));
  // The empty cursor takes the newest-page path and "c" the older-page path; both make their own
  // folder check.
  for (const char* cursor : {"", "c"}) {
    auto r = ReadThread({{"cursor", cursor}});
    ASSERT_FALSE(r.ok()) << cursor;
    EXPECT_TRUE(base::Is(r.error(), errNotInProject)) << cursor;
  }
  EXPECT_EQ(Requests("thread/turns/list").size(), 2u);  // Codex confirmed the thread both times
}

// A turn without items gives no messages but still has a cursor. The second page is asked for from
// before-9, and the record must then carry before-8, or the next older read would repeat turn t8.
TEST_F(Read, CompactNewestPageLoadsFourTurnsAndOneMoreWhenTheyShowNothing) {
  bj::object silent{{"id", "t9"}, {"status", "completed"}, {"items", bj::array{}}};
  ScriptRead(Native(project_), {Page({silent}, "before-9"), Page({Turn("t8", "eight")}, "before-8")});
  Open();
  auto r = ReadThread({{"viewVersion", 2}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(Texts(*r), (std::vector<std::string>{"eight", "re: eight"}));
  EXPECT_EQ(r->at("nextCursor"), "before-8");
  auto pages = Requests("thread/turns/list");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].at("limit"), 4);
  EXPECT_FALSE(pages[0].contains("cursor"));
  // The extra page is as small as the first, not a full page of 40.
  EXPECT_EQ(pages[1].at("limit"), 4);
  EXPECT_EQ(pages[1].at("cursor"), "before-9");
}

// Same silent first page as in the test above, but a preview must stop there: no messages, its own
// cursor, and a single request although a second page is scripted.
TEST_F(Read, PreviewShowsTheNewestFourTurnsAsTheyAre) {
  bj::object silent{{"id", "t9"}, {"status", "completed"}, {"items", bj::array{}}};
  ScriptRead(Native(project_), {Page({silent}, "before-9"), Page({Turn("t8", "eight")})});
  Open();
  ASSERT_TRUE(engine_->coreForTesting().clientForTesting(Background()).ok());
  auto r = ReadThread({{"viewVersion", 2}, {"preview", true}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->at("messages").as_array().empty());
  EXPECT_EQ(r->at("nextCursor"), "before-9");
  ASSERT_EQ(Requests("thread/turns/list").size(), 1u);
  EXPECT_EQ(Requests("thread/turns/list")[0].at("limit"), 4);

  auto readOnly = ReadThread({{"viewVersion", 2}, {"readOnly", true}});
  ASSERT_TRUE(readOnly.ok());
  // View 2 with readOnly but no preview loads a full page of 40 turns, where the preview asked for
  // 4.
  EXPECT_EQ(Requests("thread/turns/list").back().at("limit"), 40);
}

// The three thread/read replies are, in order, the check of the first read, its fallback with all
// turns, and the check of the preview.
TEST_F(Read, RefusedTurnListFallsBackToTheWholeThreadExceptForPreviews) {
  bj::object whole = Native(project_);
  whole["turns"] = bj::array{Turn("t1", "one")};
  bj::object refused{{"error", bj::object{{"code", -32601}, {"message", "unknown method"}}}};
  Script(base::json::Write(bj::object{
      {"userAgent", "fake/1"},
      {"methods", bj::object{{"thread/read", bj::array{Reply({{"thread", Native(project_)}}), Reply({{"thread", whole}}),
                                                        Reply({{"thread", Native(project_)}})}},
                             {"thread/turns/list", refused}}}}));
  Open();
  auto r = ReadThread();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(Texts(*r).size(), 2u);
  auto reads = Requests("thread/read");
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[1].at("includeTurns"), true);

  // Without this step the full state just cached would answer the preview, and the refused turn
  // list would not be reached.
  clock_.Advance(5s);
  auto preview = ReadThread({{"viewVersion", 2}, {"preview", true}});
  ASSERT_FALSE(preview.ok());
  // Only one more than the two before: the preview made its check and did not ask for the whole
  // thread.
  EXPECT_EQ(Requests("thread/read").size(), 3u);
}

TEST_F(Read, AnotherClientsWriterLockLocksTheThread) {
  // The queue list is scripted too, because a thread with an external queue has its queue looked
  // up, and the count of 0 below comes from this empty list.
  ScriptRead(Native(project_), {Page({})}, {{"thread/queue/list", Reply({{"data", bj::array{}}})}});
  fs::create_directories(home_ + "/thread-writer-locks");
  std::string lock = home_ + "/thread-writer-locks/" + kId + ".lock";
  // The lock file has to be empty to count as a regular one; the last part of this test shows what
  // other content does.
  zarn::testing::WriteFile(lock, "");
  // This test process stands in for the other Codex client.
  sys::Fd held(::open(lock.c_str(), O_RDONLY | O_CLOEXEC));
  // The lock lasts as long as this open file does, so held must stay in scope. LOCK_NB makes the
  // test fail at once instead of waiting if the lock is taken.
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  Open();

  auto r = ReadThread();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->at("canWrite"), false);
  EXPECT_EQ(r->at("reason"), "可加入 Codex 原会话队列，由原客户端调度");
  // The turn list is empty and another process is the writer, so there is nothing to tell how the
  // thread stands.
  EXPECT_EQ(r->at("status"), "unknown");
  EXPECT_EQ(r->at("externalQueue"), true);  // proved, and the folder is usable
  EXPECT_EQ(r->at("nativeQueuedCount"), 0);

  ASSERT_EQ(::flock(held.get(), LOCK_UN), 0);
  // Exactly two seconds is enough to leave the cache, since a state must be younger than that to
  // answer.
  clock_.Advance(2s);
  auto freed = ReadThread();
  ASSERT_TRUE(freed.ok());
  EXPECT_EQ(freed->at("canWrite"), true);
  EXPECT_EQ(freed->at("reason"), "");
  EXPECT_FALSE(freed->contains("externalQueue"));

  // A lock file that is not as expected holds the thread without proof.
  fs::remove(lock);
  zarn::testing::WriteFile(lock, "not empty");
  clock_.Advance(2s);
  auto odd = ReadThread();
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd->at("canWrite"), false);
  // Nobody has this file locked, yet its content alone makes the thread count as held. Without
  // proof of a holder the general reason is given and no queue is offered.
  EXPECT_EQ(odd->at("reason"), errForeignWriter.text);
  EXPECT_FALSE(odd->contains("externalQueue"));
}

// The thread reports the linked path itself, so the project check passes; what fails is the
// folder's readiness. The messages must still be shown.
TEST_F(Read, AProjectFolderReachedThroughALinkIsReadOnly) {
  std::string linked = tmp_.Sub("linked-project");
  fs::create_directory_symlink(project_, linked);
  ScriptRead(Native(linked), {Page({Turn("t1", "one")})});
  Open();
  auto r = engine_->Call(Background(), "thread",
                         bj::object{{"providerId", "codex"}, {"cwd", linked}, {"threadId", kId}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->at("canWrite"), false);
  EXPECT_EQ(r->at("reason"), errProjectUnavailable.text);
  EXPECT_EQ(Texts(r->as_object()).size(), 2u);
}

TEST(LoadedThread, OnlyLiveDirectThreadsCanBeTakenOver) {
  // Starts from a thread that counts as loaded and changes one key, so a false result comes from
  // that key alone.
  auto thread = [](bj::object extra) {
    bj::object o{{"id", kId}, {"path", "/h/sessions/r.jsonl"}, {"status", bj::object{{"type", "idle"}}}};
    for (auto& kv : extra) o[kv.key()] = kv.value();
    return o;
  };
  struct Case {
    bj::object extra;
    bool loaded;
  } cases[] = {
      {{}, true},
      {{{"status", bj::object{{"type", "active"}}}}, true},
      {{{"status", bj::object{{"type", "notLoaded"}}}}, false},
      {{{"status", bj::object{{"type", "systemError"}}}}, false},
      {{{"status", nullptr}}, false},
      {{{"canAcceptDirectInput", true}}, true},
      {{{"canAcceptDirectInput", false}}, false},
      {{{"canAcceptDirectInput", "no"}}, true},
      {{{"ephemeral", true}}, false},
      {{{"path", "/h/archived_sessions/r.jsonl"}}, false},
  };
  // The text "no" in canAcceptDirectInput still counts as loaded because only a boolean false
  // refuses, while a null status leaves no type to match and is not loaded.
  for (auto& c : cases) EXPECT_EQ(loadedThread(thread(c.extra)), c.loaded) << base::json::Write(c.extra);
}

}  // namespace
}  // namespace zarn::session
