// readView's rules: request validation, the engine reply check, tokens,
// item chunks, the single-flight gate, stage timings and the sync feed.
#include "core/agent/views/thread_views.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "core/agent/views/errors.h"
#include "core/agent/views/testing/fixture.h"
#include "core/agent/views/view_text.h"
#include "core/base/encoding.h"
#include "core/session/steps.h"

namespace zarn::agent {
namespace {

namespace bj = boost::json;
namespace json = base::json;
using namespace std::chrono_literals;
using testing::PagedThreadEngine;

base::Context Background() { return base::Context::Background(); }

// Two neighbouring numbers share a turn: messages 0 and 1 are in t0, 2 and 3 in t1. This gives
// each question and its answer one turn id.
bj::object Msg(int i, const std::string& role, std::string text) {
  return bj::object{{"id", "m" + std::to_string(i)},
                    {"turnId", "t" + std::to_string(i / 2)},
                    {"role", role},
                    {"kind", role == "user" ? "userMessage" : "agentMessage"},
                    {"status", "completed"},
                    {"text", std::move(text)}};
}

// The id, cwd, providerId and archived members agree with Params(), so readView's reply check
// passes unless a test changes one of them.
bj::object Thread(bj::array messages) {
  return bj::object{{"id", "th1"},
                    {"cwd", "/work"},
                    {"providerId", "codex"},
                    {"archived", false},
                    {"status", "idle"},
                    {"turnId", "t0"},
                    {"title", "标题"},
                    {"canWrite", true},
                    {"pending", bj::array()},
                    {"messages", std::move(messages)}};
}

// Members of extra replace the defaults, which lets a test change the subject, for example.
// viewVersion is left out because threadItem requests do not need it.
bj::object Params(bj::object extra = {}) {
  bj::object p{
      {"providerId", "codex"}, {"cwd", "/work"}, {"threadId", "th1"}, {"subject", "local"}};
  for (auto& kv : extra) p[kv.key()] = kv.value();
  return p;
}

class Views : public ::testing::Test {
 protected:
  // The scope is computed from the same params as the request, so a changed subject or archived
  // flag changes the scope along with it.
  base::Result<bj::object> Read(std::string_view op, const bj::object& params) {
    return views_.readView(Background(), op, params, readScope(params, 0, ""), engine_.Hooks());
  }
  base::Result<bj::object> Fresh(bj::object extra = {}) {
    extra["viewVersion"] = 2;
    return Read("thread", Params(extra));
  }
  // Checks which sentinel the error is, so that a refusal for another reason does not pass as the
  // expected one.
  static bool Refused(const base::Result<bj::object>& r, const base::Sentinel& s) {
    return !r.ok() && base::Is(r.error(), s);
  }

  // Must come before views_, which keeps a reference to it.
  base::FakeClock clock_;
  ThreadViews views_{clock_};
  // The second message is long enough to be cut in a frame, which gives the tests a detailToken to
  // work with.
  PagedThreadEngine engine_{Thread({Msg(0, "user", "q"), Msg(1, "assistant", std::string(30000, 'a'))})};
};

// Most rows fail the checks on the request's shape. The unknown cursor and the unknown or missing
// item token get further and fail in the token lookup, which also comes before the engine read.
TEST_F(Views, BadRequestsAreRefusedBeforeTheEngineIsAsked) {
  struct Case {
    const char* name;
    std::string op;
    bj::object params;
  } cases[] = {
      {"item with a cursor", "threadItem", {{"cursor", "x"}, {"token", "t"}}},
      {"item of a preview", "threadItem", {{"preview", true}, {"token", "t"}}},
      {"thread without version 2", "thread", {}},
      {"preview without version 2", "thread", {{"preview", true}}},
      {"version as text", "thread", {{"viewVersion", "2"}}},
      {"version 3", "thread", {{"viewVersion", 3}}},
      {"preview with a cursor", "thread", {{"viewVersion", 2}, {"preview", true}, {"cursor", "x"}}},
      {"preview of an archived thread",
       "thread",
       {{"viewVersion", 2}, {"preview", true}, {"archived", true}}},
      {"empty cursor", "thread", {{"viewVersion", 2}, {"cursor", ""}}},
      {"null cursor", "thread", {{"viewVersion", 2}, {"cursor", nullptr}}},
      {"cursor not a text", "thread", {{"viewVersion", 2}, {"cursor", 5}}},
      {"unknown cursor", "thread", {{"viewVersion", 2}, {"cursor", "nope"}}},
      {"unknown item token", "threadItem", {{"token", "nope"}}},
      {"item without token", "threadItem", {}},
      {"another op", "threads", {{"viewVersion", 2}}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(Refused(Read(c.op, Params(c.params)), errViewChanged)) << c.name;
  }
  // One count after the loop covers all rows: had any of them reached the engine, it would not be
  // zero.
  EXPECT_EQ(engine_.calls(), 0);
  // 2.9 counts as version 2, as its integer part does.
  EXPECT_TRUE(Fresh({{"viewVersion", 2.9}}).ok());
}

// Each row changes a single member of a record that would otherwise be accepted. The null id reads
// as empty text, which differs from "th1".
TEST_F(Views, AReplyForAnotherThreadFolderProviderOrArchiveIsRefused) {
  struct Case {
    const char* name;
    const char* key;
    bj::value value;
  } cases[] = {
      {"other thread", "id", "th2"},
      {"other folder", "cwd", "/other"},
      {"other provider", "providerId", "x"},
      {"archived", "archived", true},
      {"no id", "id", nullptr},
  };
  for (const auto& c : cases) {
    bj::object record = Thread({});
    record[c.key] = c.value;
    // Each row has an engine of its own, but views_ is shared. A refused read must therefore
    // release the scope's gate, or the next row would wait for it without end.
    PagedThreadEngine engine(record);
    bj::object p = Params({{"viewVersion", 2}});
    auto r = views_.readView(Background(), "thread", p, readScope(p, 0, ""), engine.Hooks());
    EXPECT_TRUE(Refused(r, errPermission)) << c.name;
  }
  // The archived request wants an archived reply.
  bj::object p = Params({{"viewVersion", 2}, {"archived", true}});
  // Here the request is the odd one: it asks for an archived thread while the record says archived
  // false.
  EXPECT_TRUE(Refused(Read("thread", p), errPermission));
  // Not an object at all.
  ReadHooks hooks;
  // The read itself succeeds but delivers a number, which has no members to compare with the
  // request.
  hooks.read = [](const base::Context&, const bj::object&) -> base::Result<json::Value> {
    return json::Value(5);
  };
  p = Params({{"viewVersion", 2}});
  EXPECT_TRUE(Refused(views_.readView(Background(), "thread", p, readScope(p, 0, ""), hooks),
                      errPermission));
  // Engine errors pass unchanged.
  static constexpr base::Sentinel kLost{"Codex 连接已断开，请核对原会话后再操作"};
  // kLost is static, so the lambda can return it without capturing anything.
  hooks.read = [](const base::Context&, const bj::object&) -> base::Result<json::Value> {
    return kLost;
  };
  EXPECT_TRUE(
      Refused(views_.readView(Background(), "thread", p, readScope(p, 0, ""), hooks), kLost));
}

TEST_F(Views, TheEngineRequestIsANewObjectWithTheViewFlags) {
  // small, inlineChecks and extra must not show up in the engine request. Of these only small is
  // used further, as an option of the frame builder.
  auto fresh = Fresh({{"enrich", true}, {"small", true}, {"inlineChecks", true}, {"extra", 1}});
  ASSERT_TRUE(fresh.ok()) << fresh.error().text();
  bj::object want{{"threadId", "th1"},     {"cwd", "/work"},   {"subject", "local"},
                  {"providerId", "codex"}, {"viewVersion", 2}, {"readOnly", false},
                  {"preview", false},      {"enrich", true}};
  // Objects compare equal regardless of member order, but a surplus or absent member fails. No
  // cursor is expected, since a fresh read has no native cursor to pass on.
  EXPECT_EQ(engine_.last(), want);

  const std::string detail = json::str(&fresh->at("messages").as_array()[1], "detailToken");
  ASSERT_FALSE(detail.empty());
  auto item = Read("threadItem", Params({{"token", detail}, {"enrich", true}}));
  ASSERT_TRUE(item.ok()) << item.error().text();
  EXPECT_EQ(engine_.last().at("readOnly"), true);
  // The caller asked for enrich, but the token names a message, and only a controls token can
  // switch it on for an item.
  EXPECT_EQ(engine_.last().at("enrich"), false);
}

TEST_F(Views, TokensOfOtherScopesOrClassesOrTooOldAreRefused) {
  auto fresh = Fresh();
  ASSERT_TRUE(fresh.ok());
  const std::string detail = json::str(&fresh->at("messages").as_array()[1], "detailToken");
  // Shows that the token works before anything is changed, so each refusal below comes from the
  // one input its row alters.
  ASSERT_TRUE(Read("threadItem", Params({{"token", detail}})).ok());
  // The first four rows change the subject, the epoch, the project and the archived flag, each a
  // part of the read scope. The last one keeps the scope but uses a message token where a history
  // token is needed.
  struct Case {
    const char* name;
    std::string op;
    bj::object params;
    int64_t epoch;
    std::string project;
  } cases[] = {
      {"another caller", "threadItem", Params({{"token", detail}, {"subject", "remote/d/u"}}), 0,
       ""},
      {"another epoch", "threadItem", Params({{"token", detail}}), 1, ""},
      {"another project", "threadItem", Params({{"token", detail}}), 0, "p"},
      {"archived", "threadItem", Params({{"token", detail}, {"archived", true}}), 0, ""},
      {"message token as cursor", "thread", Params({{"viewVersion", 2}, {"cursor", detail}}), 0,
       ""},
  };
  for (const auto& c : cases) {
    auto r = views_.readView(Background(), c.op, c.params, readScope(c.params, c.epoch, c.project),
                             engine_.Hooks());
    EXPECT_TRUE(Refused(r, errViewChanged)) << c.name;
  }
  // Exactly the idle limit after the last successful use. The refused lookups in between did not
  // renew the token.
  clock_.Advance(600s);
  EXPECT_TRUE(Refused(Read("threadItem", Params({{"token", detail}})), errViewChanged));
  // A restarted agent knows no token.
  ThreadViews restarted(clock_);
  // The request is the one that worked before, but tokens live only in the registry of the object
  // that issued them.
  bj::object p = Params({{"token", detail}});
  EXPECT_TRUE(Refused(
      restarted.readView(Background(), "threadItem", p, readScope(p, 0, ""), engine_.Hooks()),
      errViewChanged));
}

TEST_F(Views, ChangedContentInvalidatesItsTokens) {
  bj::array list;
  for (int i = 0; i < 60; ++i) list.push_back(Msg(i, i % 2 ? "assistant" : "user", "m"));
  // Makes 61 messages: more than the frame shows, so it has a nextCursor, and with a last one that
  // is long enough for a detailToken.
  list.push_back(Msg(60, "assistant", std::string(30000, 'x')));
  engine_.record() = Thread(list);
  auto fresh = Fresh();
  ASSERT_TRUE(fresh.ok());
  const std::string history = json::str(&*fresh, "nextCursor");
  const std::string detail = json::str(&fresh->at("messages").as_array().back(), "detailToken");
  // Control read before the changes: the anchor is still in the engine's page, so the older
  // messages can be cut off in front of it.
  ASSERT_TRUE(Read("thread", Params({{"viewVersion", 2}, {"cursor", history}})).ok());

  // The answer grew: its detail token no longer matches.
  engine_.record()["messages"].as_array().back().as_object()["text"] = std::string(30001, 'x');
  // The message is still found by id and turn, so the refusal comes from itemChunk, which is given
  // the reference with the version of the shorter text.
  EXPECT_TRUE(Refused(Read("threadItem", Params({{"token", detail}})), errViewChanged));
  // The anchor left the engine's page.
  engine_.record()["messages"].as_array().erase(engine_.record()["messages"].as_array().begin() +
                                                11);
  // The other 60 messages are still there, but without the anchor there is no telling where the
  // older page should end, so it is refused instead of being served shifted.
  EXPECT_TRUE(
      Refused(Read("thread", Params({{"viewVersion", 2}, {"cursor", history}})), errViewChanged));
}

TEST_F(Views, ItemChunksTakeExactOffsets) {
  // A message whose JSON text is exactly 16,384 bytes.
  bj::object m = Msg(1, "tool", "");
  m["kind"] = "commandExecution";
  // The size with an empty text is measured first. Each letter added needs no escape and so adds
  // exactly one byte, which brings the JSON to 16,384.
  const size_t bare = viewJson(m).size();
  m["text"] = std::string(kItemChunk - bare, 'o');
  ASSERT_EQ(viewJson(m).size(), kItemChunk);
  engine_.record() = Thread({Msg(0, "user", "q"), m});
  auto fresh = Fresh();
  ASSERT_TRUE(fresh.ok()) << fresh.error().text();
  const std::string token = json::str(&fresh->at("messages").as_array()[1], "detailToken");
  ASSERT_FALSE(token.empty());

  // No offset means 0. The item fills one chunk exactly, so no nextOffset may follow, which would
  // point at an empty chunk.
  auto whole = Read("threadItem", Params({{"token", token}}));
  ASSERT_TRUE(whole.ok());
  EXPECT_FALSE(whole->contains("nextOffset"));
  EXPECT_EQ(*base::Base64Decode(json::str(&*whole, "chunk")), viewJson(m));

  // 16383 is the last byte and the highest offset that works; 16384 equals the length and is
  // refused. The fraction, the negative number, the text and the boolean fail while the offset is
  // read, whereas 2^63 and 1e300 become INT64_MAX and fail as lying beyond the item.
  struct Case {
    bj::value offset;
    bool ok;
  } cases[] = {{nullptr, true},
               {0, true},
               {16383, true},
               {16383.0, true},
               {16384, false},
               {16384.0, false},
               {16383.5, false},
               {-1, false},
               {"16", false},
               {true, false},
               {bj::value(uint64_t{1} << 63), false},
               {1e300, false}};
  for (const auto& c : cases) {
    auto r = Read("threadItem", Params({{"token", token}, {"offset", c.offset}}));
    EXPECT_EQ(r.ok(), c.ok) << json::Write(c.offset);
    if (!r.ok()) {
      EXPECT_TRUE(base::Is(r.error(), errViewChanged));
    }
  }
  // Two chunks: the first names where the second starts.
  m["text"] = std::string(kItemChunk - bare + 1, 'o');
  engine_.record() = Thread({Msg(0, "user", "q"), m});
  // A new frame is needed because the changed text has a new version and with it a new token.
  fresh = Fresh();
  const std::string longer = json::str(&fresh->at("messages").as_array()[1], "detailToken");
  auto first = Read("threadItem", Params({{"token", longer}}));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->at("nextOffset"), 16384);
  // The offset goes in as a double on purpose: a whole number in that form must work like the
  // integer.
  auto second = Read("threadItem", Params({{"token", longer}, {"offset", 16384.0}}));
  ASSERT_TRUE(second.ok());
  // The item now has 16,385 bytes, so the second chunk holds just the closing brace.
  EXPECT_EQ(*base::Base64Decode(json::str(&*second, "chunk")), "}");
  EXPECT_FALSE(second->contains("nextOffset"));
}

TEST_F(Views, PreviewsAreBudgetedAndARefusedOneChargesNothing) {
  bj::object preview{{"viewVersion", 2}, {"preview", true}};
  auto first = Read("thread", Params(preview));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->at("preview"), true);
  // No stream id, so a client has nothing to continue from after a preview.
  EXPECT_FALSE(first->contains("streamId"));
  EXPECT_EQ(engine_.last().at("preview"), true);

  // A preview while another runs is refused.
  engine_.onRead_ = [&](const base::Context&, const bj::object&) {
    // Runs inside the engine read of the outer preview, when the flag is set but no lock is held.
    // Previews take no read gate, so the inner one is refused at once instead of waiting for the
    // outer.
    EXPECT_TRUE(Refused(Read("thread", Params(preview)), errPreviewBusy));
    return base::Ok();
  };
  ASSERT_TRUE(Read("thread", Params(preview)).ok());
  engine_.onRead_ = nullptr;
  // Two previews have been charged so far and these eight make ten. Had the refused one been
  // charged too, the last round would fail.
  for (int i = 2; i < 10; ++i) ASSERT_TRUE(Read("thread", Params(preview)).ok()) << i;
  const int calls = engine_.calls();
  EXPECT_TRUE(Refused(Read("thread", Params(preview)), errPreviewBusy));
  // The refusal comes before the engine read, so the count has not moved.
  EXPECT_EQ(engine_.calls(), calls);
  // The clock has stood still since the first preview, so this ends its window exactly.
  clock_.Advance(60s);
  EXPECT_TRUE(Read("thread", Params(preview)).ok());
}

TEST_F(Views, FreshReadsOfOneScopeRunOneAfterAnother) {
  std::atomic<int> inside{0}, most{0};
  base::Event entered, release;
  // Keeps a reader inside the engine until release is set and notes the highest number of readers
  // seen there together. The time limit keeps a failure from hanging the test.
  engine_.onRead_ = [&](const base::Context&, const bj::object&) {
    most = std::max(most.load(), ++inside);
    entered.Set();
    release.WaitUntil(base::SteadyClock::now() + 10s);
    --inside;
    return base::Ok();
  };
  // Two threads append here through the stage hook, so the list has its own mutex.
  std::vector<std::string> stages;
  base::Mutex mu;
  ReadHooks hooks = engine_.Hooks();
  hooks.stage = [&](const base::Context&, std::string_view stage, base::TimePoint) {
    base::MutexLock lock(mu);
    stages.emplace_back(stage);
  };
  const bj::object p = Params({{"viewVersion", 2}});
  const std::string scope = readScope(p, 0, "");
  std::jthread a(
      [&] { EXPECT_TRUE(views_.readView(Background(), "thread", p, scope, hooks).ok()); });
  // a must be inside the engine, and so hold the gate, before b starts; otherwise either of them
  // could be first.
  ASSERT_TRUE(entered.WaitUntil(base::SteadyClock::now() + 10s));
  std::jthread b(
      [&] { EXPECT_TRUE(views_.readView(Background(), "thread", p, scope, hooks).ok()); });
  // Polls because nothing signals that a caller has begun to wait. The deadline turns a missing
  // waiter into a failure.
  for (auto until = base::SteadyClock::now() + 10s; views_.waitingForTesting() == 0;) {
    ASSERT_LT(base::SteadyClock::now(), until);
    std::this_thread::yield();
  }
  EXPECT_EQ(engine_.calls(), 1);  // b waits at the gate, not in the engine
  // A waiter whose context ends gives up with the context's error.
  auto [ctx, cancel] = base::WithCancel(Background());
  cancel();
  // a still holds the gate and the context has already ended, so the wait returns straight away
  // without asking the engine.
  auto gave = views_.readView(ctx, "thread", p, scope, hooks);
  ASSERT_FALSE(gave.ok());
  EXPECT_TRUE(base::Is(gave.error(), base::kCanceled));
  // Another scope is not held up.
  PagedThreadEngine other(Thread({}));
  // Another subject gives another gate key. This read uses an engine of its own, because the hook
  // of engine_ would block it.
  bj::object q = Params({{"viewVersion", 2}, {"subject", "remote/d/u"}});
  EXPECT_TRUE(views_.readView(Background(), "thread", q, readScope(q, 3, "p"), other.Hooks()).ok());
  // Lets a finish, and its gate then passes to b.
  release.Set();
  a.join();
  b.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(engine_.calls(), 2);
  base::MutexLock lock(mu);
  // Three waits are recorded: a, b and the cancelled reader, whose wait counts although it failed.
  // That reader never got to the engine, so the other two stages appear twice. The read of the
  // other scope has no stage hook.
  EXPECT_EQ(std::count(stages.begin(), stages.end(), "readWaitMs"), 3);
  EXPECT_EQ(std::count(stages.begin(), stages.end(), "nativeMs"), 2);
  EXPECT_EQ(std::count(stages.begin(), stages.end(), "projectMs"), 2);
}

TEST_F(Views, TheEngineReportsItsQueueInspectionThroughTheReadRecord) {
  std::vector<std::pair<std::string, int64_t>> stages;
  ReadHooks hooks = engine_.Hooks();
  hooks.read = [&](const base::Context& ctx, const bj::object& r) {
    // readView attaches the queue record to the context it passes to the engine, and this is how
    // an engine gets at it.
    auto queue = session::queueReadFrom(ctx);
    EXPECT_TRUE(queue != nullptr);
    if (queue) {
      EXPECT_FALSE(queue->Inline);
      const int64_t start = clock_.NowMillis();
      // The only movement of the fake clock, placed between the start and the report, so the queue
      // stage must come out at exactly 25 ms.
      clock_.Advance(25ms);
      queue->Observe(start);
    }
    return engine_.Read(ctx, r);
  };
  hooks.stage = [&](const base::Context&, std::string_view stage, base::TimePoint start) {
    // Measures up to now, as a real hook would. Observe therefore has to hand over a start that
    // lies 25 ms back on this clock.
    stages.emplace_back(
        stage, std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now() - start).count());
  };
  bj::object p = Params({{"viewVersion", 2}});
  ASSERT_TRUE(views_.readView(Background(), "thread", p, readScope(p, 0, ""), hooks).ok());
  EXPECT_NE(
      std::find(stages.begin(), stages.end(), std::pair<std::string, int64_t>{"nativeQueueMs", 25}),
      stages.end());
  // The queue time is also part of the whole read, so this stage shows the same 25 ms.
  EXPECT_NE(
      std::find(stages.begin(), stages.end(), std::pair<std::string, int64_t>{"nativeMs", 25}),
      stages.end());
}

TEST_F(Views, AttachmentsJoinFreshFramesUnlessTheControlsDeferThem) {
  int listed = 0;
  ReadHooks hooks = engine_.Hooks();
  // Stands in for the attachment index. The counter tells whether readView called it, and the list
  // it adds to the record must come out in the frame.
  hooks.uploads = [&](const base::Context&, const bj::object&, bj::object& view) {
    ++listed;
    view["attachments"] = bj::array{bj::object{{"id", "a1"}, {"name", "x.txt"}}};
    return base::Ok();
  };
  bj::object p = Params({{"viewVersion", 2}});
  auto fresh = views_.readView(Background(), "thread", p, readScope(p, 0, ""), hooks);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->at("attachments").as_array().size(), 1u);
  EXPECT_EQ(listed, 1);
  bj::object pv = Params({{"viewVersion", 2}, {"preview", true}});
  auto preview = views_.readView(Background(), "thread", pv, readScope(pv, 0, ""), hooks);
  ASSERT_TRUE(preview.ok());
  // Still one, so the preview did not ask for attachments.
  EXPECT_EQ(listed, 1);
  static constexpr base::Sentinel kIndex{"附件索引不可用"};
  hooks.uploads = [](const base::Context&, const bj::object&, bj::object&) {
    return base::Status(kIndex);
  };
  // A failing hook ends the read with its own error; no frame without attachments is served in its
  // place.
  EXPECT_TRUE(
      Refused(views_.readView(Background(), "thread", p, readScope(p, 0, ""), hooks), kIndex));
}

// The client's view of a thread: a snapshot's members and messages, then
// each delta applied on top.
struct Client {
  bj::object header;
  bj::array messages;
  void Apply(const bj::object& frame) {
    // Each frame, a delta too, carries the full set of header members, so starting from empty also
    // drops members that are gone.
    header.clear();
    for (const auto& kv : frame) {
      std::string_view k = kv.key();
      // These describe the messages or the kind of transfer, and differ between a delta and a
      // snapshot of the same state.
      if (k != "messages" && k != "changes" && k != "baseSeq" && k != "syncMode")
        header[k] = kv.value();
    }
    if (frame.at("syncMode") == "snapshot") {
      messages = frame.at("messages").as_array();
      return;
    }
    // The size must be set before the changes are applied. Going from 2 to 3 messages, slot 2 is
    // null until the change with index 2 fills it; a smaller count cuts off the end.
    messages.resize(frame.at("messageCount").as_int64());
    for (const auto& c : frame.at("changes").as_array())
      messages[c.at("index").as_int64()] = c.at("message");
  }
};

TEST_F(Views, ADeltaAppliedToThePreviousFrameGivesTheNextSnapshot) {
  // The fixed seed gives the same sequence of steps in each run, so a failing step can be
  // reproduced by its number.
  std::mt19937 rng(3);
  bj::array list;
  const bj::array& recorded = testing::Recorded().at("messages").as_array();
  for (const auto& m : recorded) list.push_back(m);
  engine_.record() = testing::Recorded();
  engine_.record()["messages"] = list;
  // The recording has its own id and folder; readView would refuse it for Params() unless they are
  // replaced.
  engine_.record()["id"] = "th1";
  engine_.record()["cwd"] = "/work";
  bj::object& record = engine_.record();
  Client client;
  auto first = Fresh();
  ASSERT_TRUE(first.ok());
  client.Apply(*first);
  int next = 0;
  int deltas = 0;
  for (int step = 0; step < 150; ++step) {
    bj::array& msgs = record["messages"].as_array();
    // Seven outcomes, of which 6 lands in default and changes nothing, so a read without any
    // change is covered as well.
    switch (rng() % 7) {
      case 0: {  // a new turn: a user message and a growing answer
        bj::object u = recorded[0].as_object();
        u["id"] = "u" + std::to_string(next);
        u["turnId"] = "n" + std::to_string(next);
        bj::object a = recorded[1].as_object();
        a["id"] = "a" + std::to_string(next);
        // The counter moves on only here, after both messages have used it, so that they share one
        // turn id.
        a["turnId"] = "n" + std::to_string(next++);
        msgs.push_back(u);
        msgs.push_back(a);
        break;
      }
      case 1: {  // the answer streams on
        bj::object& last = msgs.back().as_object();
        // Adds 0 to 2,999 letters, so the answer can grow past the length that a frame shows.
        last["text"] = json::str(&last, "text") + std::string(rng() % 3000, 'w');
        break;
      }
      case 2:
        record["status"] = record["status"] == "running" ? "completed" : "running";
        break;
      case 3: {  // a recorded tool row, with its long output, arrives
        bj::object t = recorded[rng() % recorded.size()].as_object();
        t["id"] = "x" + std::to_string(next++);
        msgs.push_back(t);
        break;
      }
      case 4:
        // Removing the oldest message shifts the index of all others. The guard keeps messages in
        // the list, as case 1 needs a last one.
        if (msgs.size() > 2) msgs.erase(msgs.begin());  // the engine's page moved on
        break;
      case 5:
        record["title"] = "标题 " + std::to_string(step);
        break;
      default:
        break;
    }
    // Names the stream and the last event the client has seen, which lets the feed answer with a
    // delta.
    bj::object known{{"streamId", client.header.at("streamId")},
                     {"afterSeq", client.header.at("eventSeq")}};
    auto delta = Fresh(known);
    ASSERT_TRUE(delta.ok()) << delta.error().text();
    // The limit counts the "data" wrapper around the frame as well, not just the frame.
    ASSERT_LE(jsonSize(bj::object{{"data", *delta}}), 65536u);
    deltas += delta->at("syncMode") == "delta";
    client.Apply(*delta);
    // Without a stream id the same record comes back as a full snapshot, which is the state the
    // client should have reached through its deltas.
    auto snapshot = Fresh();
    ASSERT_TRUE(snapshot.ok());
    ASSERT_EQ(snapshot->at("syncMode"), "snapshot");
    Client fresh;
    fresh.Apply(*snapshot);
    ASSERT_TRUE(fresh.messages == client.messages)
        << step << "\n"
        << json::Write(fresh.messages).substr(0, 2000) << "\n"
        << json::Write(client.messages).substr(0, 2000) << "\n"
        << json::Write(*delta).substr(0, 3000);
    // The header includes streamId and eventSeq, so this also shows that reading an unchanged
    // record again did not advance the sequence.
    ASSERT_TRUE(fresh.header == client.header) << step;
  }
  EXPECT_GT(deltas, 100);  // a moved page anchor is a new feed key, so a snapshot
}

TEST_F(Views, ThePlainReadWithASyncVersionGoesThroughTheSameFeed) {
  bj::object p = Params({{"syncVersion", 1}});
  EXPECT_TRUE(plainSyncApplies(p));
  EXPECT_FALSE(plainSyncApplies(Params({{"syncVersion", nullptr}})));
  EXPECT_FALSE(plainSyncApplies(Params({{"syncVersion", 1}, {"cursor", "c"}})));
  EXPECT_TRUE(plainSyncApplies(Params({{"syncVersion", 1}, {"cursor", ""}})));
  EXPECT_FALSE(plainSyncApplies(Params()));
  const std::string scope = readScope(p, 0, "");
  auto body = [&](const base::Context& ctx) { return engine_.Read(ctx, p); };
  auto first = views_.syncedRead(Background(), scope, p, body);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->at("syncMode"), "snapshot");
  EXPECT_EQ(first->at("messageCount"), 2);
  p["streamId"] = first->at("streamId");
  p["afterSeq"] = first->at("eventSeq");
  auto second = views_.syncedRead(Background(), scope, p, body);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->at("syncMode"), "delta");
  // The record did not change between the two reads, so the delta lists no messages.
  EXPECT_EQ(second->at("changes"), bj::array());
  // An empty delta still brings the header members along.
  EXPECT_EQ(second->at("canWrite"), true);
  // A reply that is no record passes through; an error too.
  auto plain = views_.syncedRead(Background(), scope, p, [](const base::Context&) {
    return base::Result<json::Value>(json::Value(bj::array{1}));
  });
  // Only object replies become frames. An array has no messages to track and comes back as it is.
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, bj::value(bj::array{1}));
  // The gate is the one fresh version-2 reads of the scope use.
  auto release = views_.beginRead(Background(), std::string(kGatePrefix) + scope);
  ASSERT_TRUE(release.ok());
  auto [ctx, cancel] = base::WithCancel(Background());
  cancel();
  // The test holds the gate under the key that readView builds. If syncedRead used another key it
  // would run and succeed; with the same key it has to wait, and the cancelled context ends that
  // wait.
  auto held = views_.syncedRead(ctx, scope, p, body);
  ASSERT_FALSE(held.ok());
  EXPECT_TRUE(base::Is(held.error(), base::kCanceled));
  (*release)();
}

}  // namespace
}  // namespace zarn::agent
