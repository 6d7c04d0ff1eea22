/*
 * Checks how thread listings are loaded, cached, merged with live threads and enriched with turn
 * probes. The fixture tests script a fake Codex with one queue of replies per method, open the
 * engine, call "threads", and compare both the rows returned and the requests Codex received. The
 * script has to be set before Open, and owned threads or notifications are injected after a client
 * exists. The plain tests call the probing, reuse and preference functions directly. Time mostly
 * moves by hand through a fake clock, so cache ages are exact; the tests about loads in flight use
 * real delays instead.
 */
#include <gtest/gtest.h>
#include <sys/file.h>

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <thread>

#include "core/base/json.h"
#include "core/session/internal/engine_core.h"
#include "core/session/errors.h"
#include "core/session/internal/index.h"
#include "core/session/testing/session_fixture.h"
#include "core/sys/fd.h"

namespace zarn::session {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;
namespace json = base::json;

constexpr int64_t kSec = 1'700'000'000;  // Codex gives thread times in seconds

base::Context Background() { return base::Context::Background(); }

// Zero-padding makes text order agree with number order, so Id(8) sorts before Id(9) and tests on
// equal times can rely on it. The text is 36 characters long and fits the buffer with its
// terminator.
std::string Id(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

// A thread as Codex lists it, with `updated` in seconds; rows come back in milliseconds. The
// default type "notLoaded" is shown as "idle", and the preview becomes the row's title.
bj::object Native(const std::string& id, const std::string& cwd, int64_t updated, std::string type = "notLoaded") {
  return bj::object{{"id", id}, {"cwd", cwd}, {"updatedAt", updated}, {"preview", "about " + id},
                    {"status", bj::object{{"type", type}}}};
}

// One "thread/list" reply; `unread` ids get a first unread turn of revision "r1".
bj::object Page(bj::array data, bj::value cursor = nullptr, std::vector<std::string> unread = {},
                const std::string& revision = "r1") {
  bj::object states;
  // For a thread no other client holds, a first unread turn is what earns it a thread/turns/list
  // probe. Changing only `revision` makes an earlier probe result stale while the thread itself
  // looks unchanged.
  for (const auto& id : unread) {
    states[id] = bj::object{{"firstUnread", bj::object{{"type", "turn"}}}, {"revision", revision}};
  }
  return bj::object{{"result", bj::object{{"data", std::move(data)}, {"nextCursor", cursor}, {"readStates", states}}}};
}

bj::object Turns(bj::array turns) { return bj::object{{"result", bj::object{{"data", std::move(turns)}}}}; }

// A null `completed` describes a turn with no recorded end. The start is fixed at kSec + 10, which
// the rows must show as (kSec + 10) * 1000.
bj::object Turn(const std::string& id, const std::string& status, bj::value completed = nullptr) {
  return bj::object{{"id", id}, {"status", status}, {"startedAt", kSec + 10}, {"completedAt", completed},
                    {"durationMs", nullptr}};
}

// Keeps the order of the rows, so comparing with an expected vector checks sorting as well as
// membership.
std::vector<std::string> Ids(const bj::array& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(json::str(&r, "id"));
  return out;
}

// Returns a reference into `rows`, which must stay alive and unassigned while it is used. A
// missing id records a failure and gives an empty object, on which at() then throws.
const bj::object& Row(const bj::array& rows, const std::string& id) {
  for (const auto& r : rows) {
    if (json::str(&r, "id") == id) return r.as_object();
  }
  static const bj::object none;
  ADD_FAILURE() << "no row " << id;
  return none;
}

class ThreadIndex : public testing::EngineFixture {
 protected:
  // Each method maps to an array of replies handed out in request order. Where requests outnumber
  // replies, as in the limit test with one page for four loads, the last reply serves again.
  void Methods(bj::object methods) {
    Script(json::Write(bj::object{{"userAgent", "fake-codex/0.0.1"}, {"methods", std::move(methods)}}));
  }

  // Passes an error on instead of failing the test, so callers can check the failure itself;
  // MustList is the variant for calls expected to succeed.
  base::Result<bj::array> List(bj::object params, const base::Context& ctx = Background()) {
    params["providerId"] = "codex";
    ZARN_ASSIGN_OR_RETURN(bj::value v, engine_->Call(ctx, "threads", params));
    return v.as_array();
  }

  // A failed call is recorded and gives an empty array, so the test goes on to its own checks
  // rather than reading an absent value.
  bj::array MustList(bj::object params) {
    auto r = List(std::move(params));
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : bj::array();
  }

  // Gives the params of the matching requests in the order they arrived, so an index into the
  // result is the position in the request sequence.
  std::vector<bj::object> Requests(std::string_view method) const {
    std::vector<bj::object> out;
    for (const auto& o : Received()) {
      if (json::str(&o, "method") == method) out.push_back(o.at("params").as_object());
    }
    return out;
  }

  // Obtains the client ahead of the listing, so owned threads, notifications and timed loads start
  // from an existing one. Null follows a recorded failure, so callers assert on it.
  std::shared_ptr<Client> LiveClient() {
    auto c = engine_->coreForTesting().clientForTesting(Background());
    EXPECT_TRUE(c.ok());
    return c.ok() ? *c : nullptr;
  }

  // Unlike Native, this takes milliseconds. `fetched` must be set, because a thread without a
  // fetch time counts as invalidated and loses to the index copy.
  ThreadState Owned(const std::string& id, const std::string& cwd, int64_t updatedMs) {
    ThreadState t;
    t.id = id;
    t.cwd = cwd;
    t.title = "owned " + id;
    t.updated = updatedMs;
    t.fetched = clock_.Now();
    return t;
  }

  // Feeds the notification straight into the engine core, so nothing has to be scripted for the
  // fake Codex to send it.
  void Notify(Client& c, const std::string& method, bj::object params) {
    Envelope env;
    env.Method = method;
    env.Params = std::move(params);
    engine_->coreForTesting().eventForTesting(c, env);
  }
};

TEST_F(ThreadIndex, PagesThreadListAndSkipsEntriesItCannotShow) {
  bj::object ephemeral = Native(Id(4), "/proj", kSec);
  ephemeral["ephemeral"] = true;
  Methods({{"thread/list",
            bj::array{Page({Native(Id(1), "/proj", kSec + 1), Native("", "/proj", kSec), Native(Id(3), "rel/x", kSec),
                            ephemeral, Native(Id(5), "/other", kSec), Native(std::string(257, 'x'), "/proj", kSec)},
                           "c1"),
                      Page({Native(Id(1), "/proj", kSec + 50), Native(Id(2), "/proj/./", kSec + 2)})}}});
  Open();
  bj::array rows = MustList({{"cwd", "/proj/"}});
  // "/proj/./" and "/proj/" name the same folder, so Id(2) from the second page belongs here. It
  // sorts first with kSec + 2 against kSec + 1, because the repeated Id(1) at kSec + 50 is
  // ignored.
  EXPECT_EQ(Ids(rows), (std::vector<std::string>{Id(2), Id(1)}));
  const bj::object& first = Row(rows, Id(1));
  EXPECT_EQ(first.at("cwd"), "/proj/");  // the request's own text
  EXPECT_EQ(json::str(&first, "title"), "about " + Id(1));
  EXPECT_EQ(first.at("updatedAt"), (kSec + 1) * 1000);  // the first page's entry stands
  EXPECT_EQ(first.at("status"), "idle");
  EXPECT_EQ(first.at("canWrite"), true);
  EXPECT_FALSE(first.contains("messages"));

  auto sent = Requests("thread/list");
  ASSERT_EQ(sent.size(), 2u);
  // Compares the whole text, so key order and defaults are pinned too. The folder goes out as the
  // caller wrote it, trailing slash included.
  EXPECT_EQ(json::Write(sent[0]),
            R"({"sortKey":"updated_at","archived":false,"modelProviders":[],)"
            R"("sourceKinds":["cli","vscode","appServer","exec","unknown"],"cwd":"/proj/","limit":100})");
  EXPECT_EQ(json::str(&sent[1], "cursor"), "c1");
  // Only usable entries count towards the limit. Of the six on the first page just Id(1)
  // qualifies, so 100 - 1 = 99 remain to be asked for.
  EXPECT_EQ(json::number(&sent[1], "limit"), 99);
}

TEST_F(ThreadIndex, LimitsRowsButListsBusyOnesInSortedPlace) {
  bj::object asking = Native(Id(5), "/p", kSec + 200, "active");
  // Both flags are set on purpose: the row can show only one status, and the question has to win
  // over the approval.
  asking["status"].as_object()["activeFlags"] = bj::array{"waitingOnUserInput", "waitingOnApproval"};
  Methods({{"thread/list", bj::array{Page({Native(Id(9), "/p", kSec + 300), Native(Id(1), "/p", kSec + 100),
                                           asking, Native(Id(7), "/p", kSec + 400), Native(Id(8), "/p", kSec + 300)})}}});
  Open();
  // Sorted, the page reads 7, 8, 9, 5, 1. The limit of 2 keeps 7 and 8, drops 9 and 1, and lets 5
  // through because it is busy.
  bj::array rows = MustList({{"cwd", "/p"}, {"limit", 2}});
  // Equal times in ascending id order; the asking thread past the limit still shows.
  EXPECT_EQ(Ids(rows), (std::vector<std::string>{Id(7), Id(8), Id(5)}));
  EXPECT_EQ(Row(rows, Id(5)).at("status"), "question");
  // The thread is active but not owned by this engine, so it is listed as read-only.
  EXPECT_EQ(Row(rows, Id(5)).at("canWrite"), false);
  EXPECT_EQ(json::number(&Requests("thread/list")[0], "limit"), 2);
}

TEST_F(ThreadIndex, LimitDefaultsToOneHundredAndCapsAtTwoThousand) {
  bj::array data;
  // One hundred more than the cap, so the request for 5000 is cut to 2000 by the cap and not by
  // running out of threads.
  for (int i = 0; i < 2100; ++i) data.push_back(Native(Id(i), "/p", kSec + i));
  Methods({{"thread/list", bj::array{Page(std::move(data))}}});
  Open();
  // Zero and negative limits both fall back to 100. The scripted page ignores the requested limit
  // and sends all 2100 entries, so the engine itself must trim.
  struct Case {
    int64_t limit;
    size_t rows;
  } cases[] = {{0, 100}, {-3, 100}, {150, 150}, {5000, 2000}};
  for (const Case& c : cases) {
    clock_.Advance(kIndexFresh);  // a fresh load each time
    auto rows = List({{"cwd", "/p"}, {"limit", c.limit}});
    ASSERT_TRUE(rows.ok()) << c.limit;
    EXPECT_EQ(rows->size(), c.rows) << c.limit;
  }
}

TEST_F(ThreadIndex, CachesForThreeSecondsAndReusesUnchangedProbes) {
  // The first two loads see identical pages and the third differs only in the revision, which
  // isolates the revision as the cause of the second probe.
  bj::object page = Page({Native(Id(1), "/p", kSec)}, nullptr, {Id(1)});
  bj::object revised = Page({Native(Id(1), "/p", kSec)}, nullptr, {Id(1)}, "r2");
  Methods({{"thread/list", bj::array{page, page, revised}},
           {"thread/turns/list", bj::array{Turns({Turn("turn-1", "completed", kSec + 20)})}}});
  Open();
  bj::array rows = MustList({{"cwd", "/p"}});
  // Points into `rows`, so it must not be read after `rows` is assigned again below.
  const bj::object& r = Row(rows, Id(1));
  EXPECT_EQ(r.at("status"), "completed");
  EXPECT_EQ(r.at("turnId"), "turn-1");
  EXPECT_EQ(r.at("startedAt"), (kSec + 10) * 1000);
  EXPECT_EQ(r.at("completedAt"), (kSec + 20) * 1000);
  // One probe asks for just the newest turn, without its items.
  EXPECT_EQ(json::Write(Requests("thread/turns/list").at(0)),
            R"({"threadId":")" + Id(1) + R"(","sortDirection":"desc","itemsView":"notLoaded","limit":1})");

  // One millisecond short of the limit is still served from the cache; the further millisecond
  // below reaches kIndexFresh exactly, and that already counts as stale.
  clock_.Advance(kIndexFresh - 1ms);
  MustList({{"cwd", "/p"}});
  EXPECT_EQ(CountReceived("thread/list"), 1u);

  clock_.Advance(1ms);
  rows = MustList({{"cwd", "/p"}});
  EXPECT_EQ(CountReceived("thread/list"), 2u);
  EXPECT_EQ(CountReceived("thread/turns/list"), 1u);  // the thread is unchanged
  EXPECT_EQ(Row(rows, Id(1)).at("status"), "completed");

  clock_.Advance(kIndexFresh);
  MustList({{"cwd", "/p"}});
  EXPECT_EQ(CountReceived("thread/turns/list"), 2u);  // a new read-state revision
}

TEST_F(ThreadIndex, ServesFromACompleteListingAndContinuesAnIncompleteOne) {
  Methods({{"thread/list", bj::array{Page({Native(Id(1), "/a", kSec), Native(Id(2), "/a", kSec)}),
                                     Page({Native(Id(3), "/b", kSec), Native(Id(4), "/b", kSec)}, "more"),
                                     Page({Native(Id(5), "/b", kSec)})}}});
  Open();
  EXPECT_EQ(MustList({{"cwd", "/a"}, {"limit", 2}}).size(), 2u);
  // The first page came without a cursor, so the listing is known to be complete. Asking for more
  // than it holds needs no request.
  EXPECT_EQ(MustList({{"cwd", "/a"}, {"limit", 5}}).size(), 2u);
  EXPECT_EQ(CountReceived("thread/list"), 1u);

  EXPECT_EQ(MustList({{"cwd", "/b"}, {"limit", 2}}).size(), 2u);
  // Here the cursor "more" was left over, so the load resumes from it and asks only for what is
  // missing: 5 - 2 = 3.
  EXPECT_EQ(MustList({{"cwd", "/b"}, {"limit", 5}}).size(), 3u);
  auto sent = Requests("thread/list");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(json::str(&sent[2], "cursor"), "more");
  EXPECT_EQ(json::number(&sent[2], "limit"), 3);
}

TEST_F(ThreadIndex, ARepeatedOrOverlongCursorEndsPaging) {
  // One byte over the accepted length, the smallest cursor that must be refused.
  std::string huge(kMaxListCursorBytes + 1, 'c');
  Methods({{"thread/list", bj::array{Page({Native(Id(1), "/a", kSec)}, "same"), Page({Native(Id(2), "/a", kSec)}, "same"),
                                     Page({Native(Id(3), "/b", kSec)}, bj::value(huge))}}});
  Open();
  // The second page hands back the cursor that was just used to fetch it. Following it would ask
  // for the same page without end, so paging stops with both rows kept.
  EXPECT_EQ(MustList({{"cwd", "/a"}}).size(), 2u);
  EXPECT_EQ(CountReceived("thread/list"), 2u);
  EXPECT_EQ(MustList({{"cwd", "/b"}}).size(), 1u);
  EXPECT_EQ(CountReceived("thread/list"), 3u);
  // Both listings count as complete: a larger request is served from them.
  MustList({{"cwd", "/a"}, {"limit", 500}});
  MustList({{"cwd", "/b"}, {"limit", 500}});
  EXPECT_EQ(CountReceived("thread/list"), 3u);
}

TEST_F(ThreadIndex, AFailedPageFailsTheLoadAndCachesNothing) {
  Methods({{"thread/list", bj::array{Page({Native(Id(1), "/a", kSec)}, "c"),
                                     bj::object{{"error", bj::object{{"code", -32603}, {"message", "boom"}}}},
                                     Page({Native(Id(2), "/a", kSec)}), bj::object{{"exit", 3}}}}});
  Open();
  EXPECT_FALSE(List({{"cwd", "/a"}}).ok());
  // Id(1) arrived before the page that failed. Its absence shows that nothing of the failed load
  // was kept for the next one.
  EXPECT_EQ(Ids(MustList({{"cwd", "/a"}})), (std::vector<std::string>{Id(2)}));
  EXPECT_FALSE(Requests("thread/list")[2].contains("cursor"));  // begun afresh

  auto gone = List({{"cwd", "/z"}});  // Codex dies on this page
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(base::Is(gone.error(), errDisconnected)) << gone.error().text();
}

TEST_F(ThreadIndex, ConcurrentCallersShareOneLoad) {
  // The delay keeps the load in flight long enough for the other callers to arrive and wait on it.
  Methods({{"thread/list", bj::array{bj::object{{"delayMs", 300}, {"result", Page({Native(Id(1), "/p", kSec)})["result"]}}}}});
  Open();
  ASSERT_TRUE(LiveClient());
  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates under them.
  std::vector<base::Result<bj::array>> got(3, base::Result<bj::array>(bj::array()));
  {
    // The threads join when this block ends, so the results are complete before the loop below
    // reads them.
    std::vector<std::jthread> callers;
    for (auto& slot : got) callers.emplace_back([&] { slot = List({{"cwd", "/p"}}); });
  }
  for (auto& r : got) {
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(Ids(*r), (std::vector<std::string>{Id(1)}));
  }
  EXPECT_EQ(CountReceived("thread/list"), 1u);
}

TEST_F(ThreadIndex, WaitersLoadAgainWhenTheLoadersDeadlinePasses) {
  bj::value page = Page({Native(Id(1), "/p", kSec)})["result"];
  // The first reply comes after 600 ms, well past the loader's 150 ms deadline; the second has no
  // delay and serves the waiter's own load.
  Methods({{"thread/list", bj::array{bj::object{{"delayMs", 600}, {"result", page}}, bj::object{{"result", page}}}}});
  Open();
  ASSERT_TRUE(LiveClient());
  base::ScopedContext shortCtx(base::WithTimeout(Background(), 150ms));
  base::Result<bj::array> loader(bj::array{});
  std::jthread first([&] { loader = List({{"cwd", "/p"}}, shortCtx); });
  // Gives the first caller time to start its load, so that the call below becomes a waiter and not
  // the loader.
  std::this_thread::sleep_for(50ms);
  auto waiter = List({{"cwd", "/p"}});
  // `loader` is written on the other thread, so it may be read only after the join.
  first.join();
  ASSERT_FALSE(loader.ok());
  // The deadline belongs to the caller that set it. The waiter has none, so it must not inherit
  // this error and sends the second request instead.
  EXPECT_TRUE(base::Is(loader.error(), base::kDeadlineExceeded)) << loader.error().text();
  ASSERT_TRUE(waiter.ok()) << waiter.error().text();
  EXPECT_EQ(Ids(*waiter), (std::vector<std::string>{Id(1)}));
  EXPECT_EQ(CountReceived("thread/list"), 2u);
}

TEST_F(ThreadIndex, ALoadAcrossAnEpochChangeIsReturnedButNotCached) {
  bj::object renamed{{"method", "thread/name/updated"}, {"params", bj::object{{"threadId", Id(9)}, {"threadName", "renamed"}}}};
  bj::object first = Page({Native(Id(1), "/p", kSec)});
  // Codex sends the rename ahead of the page, so an owned thread changes while the listing is
  // still being loaded.
  first["before"] = bj::array{renamed};
  Methods({{"thread/list", bj::array{first, Page({Native(Id(1), "/p", kSec)})}}});
  Open();
  ASSERT_TRUE(LiveClient());
  engine_->coreForTesting().ownForTesting(Owned(Id(9), "/p", (kSec - 100) * 1000));
  bj::array rows = MustList({{"cwd", "/p"}});
  EXPECT_EQ(Ids(rows), (std::vector<std::string>{Id(1), Id(9)}));
  EXPECT_EQ(Row(rows, Id(9)).at("title"), "renamed");
  // The clock has not moved, so a request here can only mean that the first load was not cached.
  MustList({{"cwd", "/p"}});
  EXPECT_EQ(CountReceived("thread/list"), 2u);
  MustList({{"cwd", "/p"}});
  EXPECT_EQ(CountReceived("thread/list"), 2u);  // the second load was cached
}

TEST_F(ThreadIndex, OwnedThreadsAreLiveAndDroppedCachedOnesFollowCodex) {
  Methods({{"thread/list", bj::array{Page({Native(Id(1), "/p", kSec), Native(Id(2), "/p", kSec)})}}});
  Open();
  auto c = LiveClient();
  ASSERT_TRUE(c);
  // Same update time as in Codex's listing, so the live status and turn win because the thread is
  // owned, not because it is newer.
  ThreadState running = Owned(Id(1), "/p", kSec * 1000);
  running.status = "running";
  running.turn = "turn-live";
  engine_->coreForTesting().ownForTesting(running);
  engine_->coreForTesting().ownForTesting(Owned(Id(2), "/p", kSec * 1000));
  engine_->coreForTesting().ownForTesting(Owned(Id(3), "/p", kSec * 1000));
  engine_->coreForTesting().ownForTesting(Owned(Id(4), "/elsewhere", kSec * 1000));
  // Closing ends ownership and marks the kept copy as stale. Id(2) is then shown from Codex's
  // listing, while Id(3), which Codex does not list, disappears.
  Notify(*c, "thread/closed", {{"threadId", Id(2)}});  // no longer owned, and stale
  Notify(*c, "thread/closed", {{"threadId", Id(3)}});  // neither owned nor listed by Codex

  bj::array rows = MustList({{"cwd", "/p"}});
  EXPECT_EQ(Ids(rows), (std::vector<std::string>{Id(1), Id(2)}));
  EXPECT_EQ(Row(rows, Id(1)).at("status"), "running");  // Codex lists it idle
  EXPECT_EQ(Row(rows, Id(1)).at("turnId"), "turn-live");
  EXPECT_EQ(Row(rows, Id(1)).at("canNotify"), true);
  EXPECT_EQ(Row(rows, Id(2)).at("canNotify"), false);
  EXPECT_EQ(Row(rows, Id(2)).at("reason"), "");  // the index copy, not the detached state

  clock_.Advance(kIndexFresh);
  rows = MustList({{"cwd", ""}});
  EXPECT_EQ(Ids(rows), (std::vector<std::string>{Id(1), Id(2), Id(4)}));
  // Codex's archived listing stands alone: no live thread is laid over it.
  rows = MustList({{"cwd", "/p"}, {"archived", true}});
  EXPECT_EQ(Ids(rows), (std::vector<std::string>{Id(1), Id(2)}));
  EXPECT_EQ(Row(rows, Id(1)).at("status"), "idle");
  EXPECT_EQ(Row(rows, Id(1)).at("archived"), true);
}

TEST_F(ThreadIndex, ArchivedListingsAreTheirOwnKeyAndAreNotProbed) {
  bj::object moved = Native(Id(2), "/p", kSec);
  moved["path"] = "/home/u/.codex/ARCHIVED_SESSIONS/rollout-2.jsonl";
  // Both pages carry an unread turn, so the single probe counted below shows that archived threads
  // are skipped even when they would otherwise qualify.
  Methods({{"thread/list", bj::array{Page({Native(Id(1), "/p", kSec)}, nullptr, {Id(1)}),
                                     Page({moved}, nullptr, {Id(2)})}},
           {"thread/turns/list", bj::array{Turns({Turn("t", "completed", kSec)})}}});
  Open();
  bj::array live = MustList({{"cwd", "/p"}});
  bj::array archived = MustList({{"cwd", "/p"}, {"archived", true}});
  EXPECT_EQ(Ids(live), (std::vector<std::string>{Id(1)}));
  EXPECT_EQ(Ids(archived), (std::vector<std::string>{Id(2)}));
  EXPECT_EQ(Row(archived, Id(2)).at("archived"), true);
  EXPECT_EQ(Row(archived, Id(2)).at("canWrite"), false);
  // No time passed between the calls, so the second request shows that the archived flag is part
  // of the cache key.
  auto sent = Requests("thread/list");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].at("archived"), true);
  EXPECT_EQ(CountReceived("thread/turns/list"), 1u);  // only the live listing's thread
}

TEST_F(ThreadIndex, AThreadAnotherClientHoldsIsLockedAndProbedFirst) {
  std::string locks = home_ + "/thread-writer-locks";
  std::filesystem::create_directories(locks);
  // A lock lasts as long as its descriptor, so these must stay open until the listing is done.
  // flock ties a lock to one opening of the file, so a separate open conflicts with it even within
  // this process.
  std::vector<sys::Fd> held;
  for (int n : {1, 2}) {
    sys::Fd f(::open((locks + "/" + Id(n) + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
    ASSERT_TRUE(f);
    ASSERT_EQ(::flock(f.get(), LOCK_EX), 0);
    held.push_back(std::move(f));
  }
  // The page order 3, 1, 2 matches neither id nor time order, so the probe order 1, 2, 3 can only
  // come from held threads going first in listed order. The scripted turn replies rely on that
  // order.
  Methods({{"thread/list", bj::array{Page({Native(Id(3), "/p", kSec + 3), Native(Id(1), "/p", kSec + 1),
                                           Native(Id(2), "/p", kSec + 2)},
                                          nullptr, {Id(3)})}},
           {"thread/turns/list",
            bj::array{Turns({Turn("stopped-open", "interrupted")}), Turns({}), Turns({Turn("t3", "completed", kSec)})}}});
  Open();
  bj::array rows = MustList({{"cwd", "/p"}});
  const bj::object& open = Row(rows, Id(1));
  // An interrupted turn with no end, on a thread someone else holds, is taken as still running.
  // `estimated` marks that this was inferred and not reported.
  EXPECT_EQ(open.at("status"), "running");
  EXPECT_EQ(open.at("estimated"), true);
  EXPECT_EQ(open.at("canWrite"), false);
  EXPECT_EQ(open.at("reason"), errForeignWriter.text);
  const bj::object& bare = Row(rows, Id(2));
  // The probe found no turns, so nothing suggests a status, yet the lock alone still blocks
  // writing.
  EXPECT_EQ(bare.at("status"), "unknown");
  EXPECT_EQ(bare.at("canWrite"), false);
  EXPECT_EQ(bare.at("reason"), errForeignWriter.text);
  EXPECT_EQ(Row(rows, Id(3)).at("status"), "completed");
  auto probes = Requests("thread/turns/list");
  ASSERT_EQ(probes.size(), 3u);
  EXPECT_EQ(json::str(&probes[0], "threadId"), Id(1));  // held threads first, in listed order
  EXPECT_EQ(json::str(&probes[1], "threadId"), Id(2));
  EXPECT_EQ(json::str(&probes[2], "threadId"), Id(3));
}

// The probes on their own: budget, order, time and reuse.

std::vector<TurnProbe> Probes(int n, int external, const base::Clock& clock) {
  std::vector<TurnProbe> out;
  for (int i = 0; i < n; ++i) {
    auto t = std::make_shared<ThreadState>();
    t->id = Id(i);
    t->cwd = "/p";
    t->updated = kSec * 1000;
    t->fetched = clock.Now();
    out.push_back(TurnProbe{t, i >= n - external, "r"});
  }
  return out;
}

TEST(ListedTurnProbes, SpendAtMostTwentyFourRequestsHeldThreadsFirst) {
  base::FakeClock clock;
  std::vector<std::string> asked;
  AskFunc ask = [&](const base::Context&, std::string_view, bj::object p) -> base::Result<bj::object> {
    asked.push_back(json::str(&p, "threadId"));
    return Turns({Turn("t-" + asked.back(), "completed", kSec + 20)})["result"].as_object();
  };
  std::vector<TurnProbe> probes = Probes(30, 10, clock);
  std::map<std::string, ListedTurn> results;
  probeListedTurns(Background(), ask, probes, {}, results, clock);
  ASSERT_EQ(asked.size(), 24u);
  // The ten held threads go first and leave 24 - 10 = 14 requests, which reach Id(0) to Id(13).
  // That makes index 13 the last one probed and index 14 the first left alone.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(asked[i], Id(20 + i));
  EXPECT_EQ(asked[10], Id(0));
  EXPECT_EQ(results.size(), 24u);
  // The outcome is written into the shared ThreadState, so it shows through the pointers kept here
  // as well as in `results`.
  EXPECT_EQ(probes[13].thread->status, "completed");
  EXPECT_EQ(probes[14].thread->status, "idle");  // past the budget: as listed
  EXPECT_TRUE(results.at(Id(20)).external);
  EXPECT_EQ(json::str(&results.at(Id(0)).metadata, "id"), "t-" + Id(0));
}

TEST(ListedTurnProbes, StartNoneOnceTheirTimeRunsOut) {
  base::FakeClock clock;
  std::atomic<int> asked{0};
  // Blocks until the context ends, so only the time limit can finish the first probe.
  AskFunc ask = [&](const base::Context& ctx, std::string_view, bj::object) -> base::Result<bj::object> {
    ++asked;
    ctx.Done().Wait();  // Codex does not answer
    return *ctx.Err();
  };
  std::map<std::string, ListedTurn> results;
  std::jthread probing([&] { probeListedTurns(Background(), ask, Probes(5, 0, clock), {}, results, clock); });
  while (asked == 0) std::this_thread::yield();  // the first probe waits for Codex
  // Must follow the first request. If the clock moved before probing began, the deadline would be
  // counted from the later time and nothing would end the wait.
  clock.Advance(kListProbeTime);
  // `results` belongs to the probing thread until this returns.
  probing.join();
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(results.empty());
}

TEST(ListedTurnProbes, ReuseOnlyWhatStillHolds) {
  base::FakeClock clock;
  ThreadState t;
  t.id = Id(1);
  t.cwd = "/p";
  t.updated = (kSec - 60) * 1000;
  // Builds a result that matches `t` in every respect, so each case below breaks a single
  // condition.
  auto probe = [&](bool external) {
    ListedTurn r;
    r.cwd = "/p";
    r.revision = "r";
    r.updated = t.updated;
    r.checked = clock.Now();
    r.checkedMillis = clock.NowMillis();  // well after the thread's update
    r.external = external;
    return r;
  };
  // `external` is whether the thread is held now, while r.external is whether it was held at the
  // probe. A held thread has stricter rules: updated + 999 ms is still the second of the update,
  // so a later change in that second would not show. An age of exactly kListExternalReuse is
  // already too old.
  struct Case {
    const char* name;
    std::function<void(ListedTurn&)> change;
    bool external;
    bool reusable;
  } cases[] = {
      {"unchanged", [](ListedTurn&) {}, false, true},
      {"other folder", [](ListedTurn& r) { r.cwd = "/q"; }, false, false},
      {"other update", [](ListedTurn& r) { r.updated += 1; }, false, false},
      {"other revision", [](ListedTurn& r) { r.revision = "r2"; }, false, false},
      {"held since", [](ListedTurn& r) { r.external = false; }, true, false},
      {"held, recent", [](ListedTurn&) {}, true, true},
      {"held, was running", [](ListedTurn& r) { r.active = true; }, true, false},
      {"held, same second", [&](ListedTurn& r) { r.checkedMillis = t.updated + 999; }, true, false},
      {"held, 15 s old", [&](ListedTurn& r) { r.checked = clock.Now() - kListExternalReuse; }, true, false},
      {"old but not held", [&](ListedTurn& r) { r.checked = clock.Now() - 1h; }, false, true},
  };
  for (const Case& c : cases) {
    ListedTurn r = probe(c.external);
    c.change(r);
    EXPECT_EQ(r.reusable(t, c.external, "r", clock), c.reusable) << c.name;
  }

  // A reused result is applied without a request and keeps its time.
  ListedTurn kept = probe(false);
  kept.metadata = Turn("done", "completed", kSec + 20);
  // Ten seconds old, then eleven after the advance, so a thread stamped with the current time
  // would not match `kept.checked`.
  kept.checked = clock.Now() - 10s;
  clock.Advance(1s);
  int asked = 0;
  AskFunc ask = [&](const base::Context&, std::string_view, bj::object) -> base::Result<bj::object> {
    ++asked;
    return bj::object{};
  };
  auto copy = std::make_shared<ThreadState>(t);
  std::map<std::string, ListedTurn> results;
  probeListedTurns(Background(), ask, {TurnProbe{copy, false, "r"}}, {{t.id, kept}}, results, clock);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(copy->status, "completed");
  EXPECT_EQ(copy->cachedTurnAt, kept.checked);
  // The reused entry is carried into the new results, so it stays available to a later load.
  EXPECT_EQ(results.count(t.id), 1u);
}

TEST(PreferIndex, WhenTheIndexCopyWinsOverACachedThread) {
  base::TimePoint t0 = base::FakeClock().Now();
  // Each setup changes a pair that starts out equal. A missing live fetch time or a newer update
  // decides first. Differing locks go to the later fetch, and a tie goes to the locked side. After
  // that the index wins only with a later observed turn, or with a busy status fetched later.
  struct Case {
    const char* name;
    std::function<void(ThreadState& index, ThreadState& live)> setup;
    bool wins;
  } cases[] = {
      {"same state", [](ThreadState&, ThreadState&) {}, false},
      {"live invalidated", [](ThreadState&, ThreadState& l) { l.fetched = {}; }, true},
      {"live older", [](ThreadState& i, ThreadState&) { i.updated += 1; }, true},
      {"live newer", [](ThreadState&, ThreadState& l) { l.updated += 1; }, false},
      {"index locked, same fetch", [](ThreadState& i, ThreadState&) { i.locked = true; }, true},
      {"live locked, same fetch", [](ThreadState&, ThreadState& l) { l.locked = true; }, false},
      {"lock differs, index fetched later", [&](ThreadState& i, ThreadState& l) { l.locked = true; i.fetched = t0 + 1s; }, true},
      {"lock differs, index fetched earlier", [&](ThreadState& i, ThreadState&) { i.locked = true; i.fetched = t0 - 1s; }, false},
      {"index turn observed later", [&](ThreadState& i, ThreadState&) { i.turn = "t"; i.cachedTurnAt = t0 + 1s; }, true},
      {"index turn observed earlier", [&](ThreadState& i, ThreadState&) { i.turn = "t"; i.cachedTurnAt = t0 - 1s; }, false},
      {"index running, fetched later", [&](ThreadState& i, ThreadState&) { i.status = "question"; i.fetched = t0 + 1s; }, true},
      {"index idle, fetched later", [&](ThreadState& i, ThreadState&) { i.fetched = t0 + 1s; }, false},
  };
  for (const Case& c : cases) {
    ThreadState index, live;
    index.updated = live.updated = kSec * 1000;
    index.fetched = live.fetched = t0;
    c.setup(index, live);
    EXPECT_EQ(preferIndexStatus(index, live), c.wins) << c.name;
  }
}

}  // namespace
}  // namespace zarn::session
