// Codex's events on the engine's threads: a recorded real session replayed
// into an owned thread, the edge cases of each notification, and the
// refusal of server requests as the scripted app-server receives it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/base/json.h"
#include "core/session/internal/engine_core.h"
#include "core/session/executable.h"
#include "core/session/internal/pipe_wire.h"
#include "core/session/testing/session_fixture.h"
#include "core/session/testing/live_turns.h"

namespace zarn::session {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using namespace thread_testing;

// Every notification that Note builds carries this id, and Record looks the thread up by it, so it
// has to equal the id of the thread LiveThread() yields.
constexpr const char* kThread = "01a2995f-feaf-79b3-94b5-a0ea60675c9a";
constexpr const char* kTurn = "turn-1";
// The tail of a refusal line from the comma after the id onward. Tests put {"id":X in front of it
// to compare a whole line, so the id's exact bytes are checked too. It also serves as the search
// text that picks refusals out of the received lines.
constexpr const char* kRefusal = R"(,"error":{"code":-32601,"message":"Unsupported request on Zarn controller"}})";

// Runs an engine against a scripted app-server with one owned thread. Most tests skip the wire
// inbound: Feed hands a decoded line straight to the engine, and Record reads the resulting state.
// Answers to server requests do travel to the fake, so they are read back from the file it writes.
class Events : public testing::EngineFixture {
 protected:
  // The script has to be written before Open and before the client is asked for, because the
  // app-server behind the client answers from it. The thread is owned last, once a client exists.
  void SetUp() override {
    EngineFixture::SetUp();
    Script(R"({"userAgent": "fake/1"})");
    Open();
    auto c = engine_->coreForTesting().clientForTesting(base::Context::Background());
    ASSERT_TRUE(c.ok()) << c.error().text();
    c_ = *c;
    engine_->coreForTesting().ownForTesting(fromNative(LiveThread(), false, clock_.Now()));
  }

  // A line that fails to decode fails the test but returns only from this helper, so the caller
  // runs on. The client is a parameter because one test feeds lines from a client that is not the
  // engine's current one.
  void Feed(Client& c, const std::string& line) {
    auto env = decodeEnvelope(line);
    ASSERT_TRUE(env.ok()) << line;
    engine_->coreForTesting().eventForTesting(c, *env);
  }
  void Feed(const std::string& line) { Feed(*c_, line); }
  // Takes params by value, so the thread id can be added without touching the caller's object.
  // emplace leaves an existing threadId alone, so a case could supply its own.
  void Note(const std::string& method, bj::object params) {
    params.emplace("threadId", kThread);
    Feed(base::json::Write(bj::object{{"method", method}, {"params", std::move(params)}}));
  }
  // A running turn kTurn on the owned thread.
  void Running() {
    // The start time is in seconds. TurnFilterAndTurnEnd relies on it: an end at 1'700'000'009 has
    // to give a duration of 9000 ms.
    Note("turn/started", {{"turn", {{"id", kTurn}, {"status", "inProgress"}, {"startedAt", 1'700'000'000}}}});
  }
  // Uses EXPECT because ASSERT cannot return from a function with a result. When the thread is
  // unknown the test is marked failed and goes on with an empty record.
  ThreadRecord Record() {
    auto r = engine_->coreForTesting().recordForTesting(kThread, true);
    EXPECT_TRUE(r.has_value());
    return r ? *r : ThreadRecord{};
  }
  bj::object Fields() { return Record().fields; }

  // Raw lines the fake received that contain `part`, waiting up to 5 s for
  // at least `want` of them.
  std::vector<std::string> Lines(const std::string& home, const std::string& part, size_t want) {
    // The whole file is read again on each pass, so the matches start from nothing each time;
    // otherwise earlier lines would be counted twice.
    std::vector<std::string> got;
    for (auto deadline = std::chrono::steady_clock::now() + 5s;;) {
      got.clear();
      std::string all = zarn::testing::ReadFile(home + "/fake-received.jsonl");
      for (size_t at = 0; at < all.size();) {
        size_t nl = all.find('\n', at);
        // A last line without its newline still counts. For kRefusal that is harmless, since the
        // text runs to the closing braces and a half-written refusal does not match.
        if (nl == std::string::npos) nl = all.size();
        std::string line = all.substr(at, nl - at);
        if (line.find(part) != std::string::npos) got.push_back(line);
        at = nl + 1;
      }
      // Reaching the deadline is no failure here: the shorter list comes back, and callers have to
      // check its size before indexing. With want 0 the first read returns at once, so an empty
      // result only tells what had arrived by then.
      if (got.size() >= want || std::chrono::steady_clock::now() > deadline) return got;
      std::this_thread::sleep_for(10ms);
    }
  }
  std::vector<std::string> Refusals(size_t want) { return Lines(home_, kRefusal, want); }

  std::shared_ptr<Client> c_;
};

// Replays the recording section by section and compares the thread after each listed one. The
// message counts are running totals over the whole thread, not per turn: the second turn takes it
// from 2 rows to 5. A null lastText leaves the last row's text unchecked.
TEST_F(Events, RecordedSessionFollowsEveryTurn) {
  struct Check {
    const char* title;
    size_t messages;
    const char* status;
    const char* lastText;
  } checks[] = {
      {"Say hello", 2, "completed", "Hello from the fake model!"},
      {"RUN: echo hi", 5, "completed", nullptr},
      {"PATCH add a file", 8, "completed", nullptr},
      {"RUNESC: touch x", 11, "completed", nullptr},
      {"HANG for a while", 13, "stopped", "Half an answer"},
  };
  std::vector<Section> sections = LiveSections();
  size_t next = 0;
  for (const Section& s : sections) {
    for (const std::string& line : s.lines) {
      if (!Parsed(line).contains("method")) continue;  // replies go to their callers, not here
      Feed(line);
      bj::object o = Parsed(line);
      // The streamed text can only be seen between two deltas, so the check hangs on one known
      // fragment. Once the turn has completed, the same row reads "Hello from the fake model!".
      if (base::json::str(&o, "method") == "item/agentMessage/delta" &&
          base::json::str(&o["params"].as_object(), "delta") == "from the ") {
        // Mid-stream: the streamed text so far, while the turn runs.
        ThreadRecord mid = Record();
        EXPECT_EQ(Text(mid.fields, "status"), "running");
        EXPECT_EQ(Text(MessageById(mid, "msg_2"), "text"), "Hello from the ");
      }
    }
    // A section without a check has still been fed, because later totals build on it. Checks are
    // matched strictly in order, so one missing title holds back all that follow.
    if (next >= std::size(checks) || s.title != checks[next].title) continue;
    const Check& c = checks[next++];
    SCOPED_TRACE(c.title);
    ThreadRecord r = Record();
    EXPECT_EQ(r.messages.size(), c.messages);
    EXPECT_EQ(Text(r.fields, "status"), c.status);
    if (c.lastText != nullptr) {
      EXPECT_EQ(Text(*r.messages.back(), "text"), c.lastText);
    }
  }
  // Without this, a renamed or missing section would skip its check silently and the test would
  // pass having compared less.
  EXPECT_EQ(next, std::size(checks));

  ThreadRecord r = Record();
  bj::object cmd = MessageById(r, "call_2");
  EXPECT_EQ(Text(cmd, "command"), "/bin/bash -lc 'echo hi > ran.txt'");
  EXPECT_EQ(cmd.at("exitCode"), 0);
  EXPECT_EQ(cmd.at("outputTruncated"), false);
  bj::object patch = MessageById(r, "call_8");
  EXPECT_EQ(Text(patch, "status"), "completed");
  EXPECT_EQ(patch.at("changes").as_array()[0].at("kind"), "add");
  // In the recording the approval was refused and Codex failed the command.
  EXPECT_EQ(Text(MessageById(r, "call_5"), "status"), "failed");
  // The last turn was stopped, yet the thread is still owned: it can be written to, while nothing
  // is left running to stop.
  EXPECT_EQ(r.fields.at("canWrite"), true);
  EXPECT_EQ(r.fields.at("canStop"), false);
}

TEST_F(Events, ItemAndDeltaEdgeCases) {
  Running();
  // Takes extra by value and sets type and id last, so these two win over equal keys in extra.
  auto item = [](const char* type, const char* id, bj::object extra) {
    extra["type"] = type;
    extra["id"] = id;
    return extra;
  };
  // A delta before its item makes the assistant row; an output delta does not.
  Note("item/agentMessage/delta", {{"turnId", kTurn}, {"itemId", "m1"}, {"delta", "early"}});
  Note("item/commandExecution/outputDelta", {{"turnId", kTurn}, {"itemId", "c1"}, {"delta", "lost"}});
  ThreadRecord r = Record();
  // Exactly one row proves both halves: the text delta for m1 created a row, and the output delta
  // for c1 did not.
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(Text(*r.messages[0], "role"), "assistant");
  EXPECT_EQ(Text(*r.messages[0], "text"), "early");

  // A second item/started leaves the row; item/completed applies the item.
  Note("item/started", {{"turnId", kTurn}, {"item", item("agentMessage", "m1", {{"text", "restart"}})}});
  // The row already holds "early" from the delta. If item/started were applied again, streamed
  // text would be replaced by the item's own "restart".
  EXPECT_EQ(Text(*Record().messages[0], "text"), "early");
  Note("item/completed", {{"turnId", kTurn}, {"item", item("agentMessage", "m1", {{"text", "final"}})}});
  EXPECT_EQ(Text(*Record().messages[0], "text"), "final");
  Note("item/agentMessage/delta", {{"turnId", kTurn}, {"itemId", "m1"}, {"delta", "late"}});
  EXPECT_EQ(Text(*Record().messages[0], "text"), "final");  // completed items take no deltas

  // Plan text grows while it is below the limit, then stops.
  Note("item/started", {{"turnId", kTurn}, {"item", item("plan", "p1", {{"text", std::string(kPlanLimit - 1, 'p')}})}});
  // The limit is tested before a delta is appended, and the delta is then taken whole. The text
  // starts at kPlanLimit - 1, so "ab" is accepted and brings it to kPlanLimit + 1; "cd" then finds
  // it over the limit and is dropped.
  Note("item/plan/delta", {{"turnId", kTurn}, {"itemId", "p1"}, {"delta", "ab"}});
  Note("item/plan/delta", {{"turnId", kTurn}, {"itemId", "p1"}, {"delta", "cd"}});
  EXPECT_EQ(Text(MessageById(Record(), "p1"), "text"), std::string(kPlanLimit - 1, 'p') + "ab");

  // Output deltas are capped; once cut, further deltas are dropped.
  Note("item/started", {{"turnId", kTurn}, {"item", item("commandExecution", "c1", {{"command", "yes"}})}});
  Note("item/commandExecution/outputDelta",
       {{"turnId", kTurn}, {"itemId", "c1"}, {"delta", std::string(kOutputLimit + 5, 'y')}});
  // The delta is 5 bytes over kOutputLimit, so one oversized delta is enough to set the truncated
  // flag. This row is kept whole for the comparison after the next delta.
  bj::object cmd = MessageById(Record(), "c1");
  EXPECT_EQ(cmd.at("outputTruncated"), true);
  // The clock has to move first: otherwise an update would write the same updatedAt, and the check
  // below could not tell a dropped delta from an applied one.
  clock_.Advance(1s);
  int64_t before = Fields().at("updatedAt").as_int64();
  Note("item/commandExecution/outputDelta", {{"turnId", kTurn}, {"itemId", "c1"}, {"delta", "more"}});
  EXPECT_EQ(MessageById(Record(), "c1"), cmd);
  EXPECT_EQ(Fields().at("updatedAt").as_int64(), before);  // dropped: nothing changed

  // A patch update re-applies the file change with the row's status.
  Note("item/started", {{"turnId", kTurn},
                        {"item", item("fileChange", "f1",
                                      {{"status", "inProgress"},
                                       {"changes", bj::array{{{"path", "/w/a"}, {"kind", {{"type", "add"}}}}}}})}});
  // The update carries changes but no status, so "inProgress" can only come from the row itself.
  // The new changes replace the old ones: the text names /w/b and no longer /w/a.
  Note("item/fileChange/patchUpdated",
       {{"turnId", kTurn},
        {"itemId", "f1"},
        {"changes", bj::array{{{"path", "/w/b"}, {"kind", {{"type", "update"}}}, {"diff", "+x"}}}}});
  bj::object fc = MessageById(Record(), "f1");
  EXPECT_EQ(Text(fc, "text"), "update /w/b");
  EXPECT_EQ(Text(fc, "status"), "inProgress");
  // m1 is an assistant row. Applying a patch to it would turn it into a file change, so its kind
  // has to survive.
  Note("item/fileChange/patchUpdated", {{"turnId", kTurn}, {"itemId", "m1"}, {"changes", bj::array{}}});
  EXPECT_EQ(Text(MessageById(Record(), "m1"), "kind"), "agentMessage");  // not a file row: ignored
}

// Events count only for the running turn, and a finished turn stays finished. The first half sends
// a foreign turn id, the second half repeats events for the turn that has just ended.
TEST_F(Events, TurnFilterAndTurnEnd) {
  Running();
  // Moves the clock away from the time Running left in updatedAt, so that an event that was
  // wrongly handled would show up there.
  clock_.Advance(1s);
  int64_t start = Fields().at("updatedAt").as_int64();
  Note("item/agentMessage/delta", {{"turnId", "other-turn"}, {"itemId", "m1"}, {"delta", "x"}});
  Note("turn/completed", {{"turn", {{"id", "other-turn"}, {"status", "completed"}}}});
  EXPECT_TRUE(Record().messages.empty());
  EXPECT_EQ(Fields().at("status"), "running");
  EXPECT_EQ(Fields().at("updatedAt").as_int64(), start);

  Note("turn/completed", {{"turn", {{"id", kTurn}, {"status", "completed"}, {"completedAt", 1'700'000'009}}}});
  bj::object f = Fields();
  EXPECT_EQ(f.at("status"), "completed");
  // 1'700'000'009 minus 1'700'000'000 is 9 seconds, reported in milliseconds. It comes from the
  // turn's own timestamps, not from the test clock, which moved by 1 s only.
  EXPECT_EQ(f.at("durationMs"), 9000);
  EXPECT_EQ(f.at("updatedAt").as_int64(), clock_.NowMillis());
  // The finalized turn takes no more events.
  Note("item/agentMessage/delta", {{"turnId", kTurn}, {"itemId", "m9"}, {"delta", "x"}});
  // A late turn/started with the same id must not reopen the turn, or the thread would show as
  // running with no end to come.
  Note("turn/started", {{"turn", {{"id", kTurn}, {"status", "inProgress"}}}});
  EXPECT_EQ(Fields().at("status"), "completed");
  EXPECT_TRUE(Record().messages.empty());
}

// Each case sends one notification to a freshly owned thread with a running turn. The owned flag
// gives the expected canNotify and canWrite, and also the status: a thread that was let go reads
// "unknown", because its turn can no longer be followed.
TEST_F(Events, ThreadNotificationsDetachOrUpdate) {
  struct Case {
    const char* name;
    const char* method;
    bj::object params;
    bool owned;
    const char* reason;
  } cases[] = {
      {"closed", "thread/closed", {}, false, "原会话已关闭"},
      {"deleted", "thread/deleted", {}, false, "原会话已关闭"},
      {"archived", "thread/archived", {}, false, "原会话已关闭"},
      {"reverted", "thread/reverted", {}, false, "原会话已回退，请刷新后重新同步"},
      {"unloaded", "thread/status/changed", {{"status", {{"type", "notLoaded"}}}}, false,
       "原会话已卸载，请刷新后重新接续"},
      {"system error", "thread/status/changed", {{"status", {{"type", "systemError"}}}}, false,
       "原生会话发生错误，请刷新后核实"},
      {"idle", "thread/status/changed", {{"status", {{"type", "idle"}}}}, true, ""},
      {"active", "thread/status/changed", {{"status", {{"type", "active"}}}}, true, ""},
      {"moved", "thread/settings/updated", {{"threadSettings", {{"cwd", "/elsewhere"}}}}, false,
       "原会话的项目目录已变化，请重新打开"},
      {"same folder spelled differently", "thread/settings/updated",
       {{"threadSettings", {{"cwd", "/home/user/zarn-run/work/"}, {"model", "gpt-x"}, {"effort", "high"}}}}, true,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Most cases detach the thread, so it is owned again before each one; otherwise a later case
    // would start from the previous one's result.
    engine_->coreForTesting().ownForTesting(fromNative(LiveThread(), false, clock_.Now()));
    Running();
    Note(c.method, c.params);
    bj::object f = Fields();
    EXPECT_EQ(f.at("canNotify"), c.owned);
    EXPECT_EQ(f.at("reason"), c.reason);
    EXPECT_EQ(f.at("status"), c.owned ? "running" : "unknown");
    EXPECT_EQ(f.at("canWrite"), c.owned);
    EXPECT_EQ(f.at("archived"), std::string(c.name) == "archived");
  }
  // Reads what the last case left behind, so that case has to stay last and keep the thread owned.
  // Its folder has a trailing slash and is still taken as the same project, and its "effort" shows
  // up as "reasoning".
  EXPECT_EQ(Fields().at("model"), "gpt-x");
  EXPECT_EQ(Fields().at("reasoning"), "high");

  Note("thread/name/updated", {{"threadName", "Renamed"}});
  // A null name leaves the title as it was, so "Renamed" from the line before has to remain.
  Note("thread/name/updated", {{"threadName", nullptr}});
  EXPECT_EQ(Fields().at("title"), "Renamed");
  Note("thread/tokenUsage/updated", {{"turnId", kTurn}, {"tokenUsage", {{"total", {{"totalTokens", 7}}}}}});
  EXPECT_EQ(Fields().at("tokenUsage").at("total").at("totalTokens"), 7);
  // Unlike the name, a malformed usage value clears the field: the total of 7 is gone rather than
  // kept as stale data.
  Note("thread/tokenUsage/updated", {{"turnId", kTurn}, {"tokenUsage", "bad"}});
  EXPECT_FALSE(Fields().contains("tokenUsage"));
}

// Each line is valid JSON with a method but has a field of the wrong type, a missing field or an
// unknown method. None may alter the running turn or its one row, m1. The lines are fed one after
// another to the same thread, so a change made by one would also fail those after it.
TEST_F(Events, MalformedParamsChangeNothing) {
  Running();
  Note("item/agentMessage/delta", {{"turnId", kTurn}, {"itemId", "m1"}, {"delta", "ok"}});
  clock_.Advance(1s);
  bj::object before = Record().json();
  const char* lines[] = {
      R"({"method":"turn/started","params":{"threadId":"%T","turn":"not an object"}})",
      R"({"method":"turn/completed","params":{"threadId":"%T","turn":{"status":"completed"}}})",
      R"({"method":"item/started","params":{"threadId":"%T","turnId":"turn-1","item":[1,2]}})",
      R"({"method":"item/completed","params":{"threadId":"%T","turnId":"turn-1","item":{"type":"agentMessage"}}})",
      R"({"method":"item/agentMessage/delta","params":{"threadId":"%T","turnId":"turn-1","itemId":7,"delta":"x"}})",
      R"({"method":"item/commandExecution/outputDelta","params":{"threadId":"%T","turnId":"turn-1","itemId":"m1","delta":"x"}})",
      R"({"method":"thread/status/changed","params":{"threadId":"%T","status":"notLoaded"}})",
      R"({"method":"thread/settings/updated","params":{"threadId":"%T","threadSettings":"x"}})",
      R"({"method":"serverRequest/resolved","params":{"threadId":"%T"}})",
      R"({"method":"no/such/notification","params":{"threadId":"%T"}})",
      R"({"method":"turn/started","params":{"threadId":["%T"],"turn":{"id":"turn-2"}}})",
  };
  for (const char* raw : lines) {
    std::string line = raw;
    // Each line holds the placeholder once. A line without it would make replace throw, since find
    // would return npos as the position.
    line.replace(line.find("%T"), 2, kThread);
    SCOPED_TRACE(line);
    Feed(line);
    // The whole record is compared rather than chosen fields, so a side effect anywhere in it is
    // noticed.
    bj::object now = Record().json();
    // Only updatedAt may move (a handled row with nothing to show).
    now["updatedAt"] = before["updatedAt"];
    EXPECT_EQ(now, before);
  }
}

TEST_F(Events, ServerRequestsAreRefusedWithTheirIdExactlyAsReceived) {
  Running();
  clock_.Advance(1s);
  // Taken after the clock has moved, so the later comparison shows that recording a reason does
  // not count as an update of the thread.
  int64_t before = Fields().at("updatedAt").as_int64();
  // Not a thread of ours: refused with the raw id text.
  Feed(R"({"id":"s\u002d1","method":"item/tool/requestUserInput","params":{"threadId":"someone-else"}})");
  // Ours, of a kind the engine does not handle: refused, and the thread says why;
  // repeats and resolved ids are ignored.
  std::string ours = std::string(R"({"id":"a\u0062","method":"item/permissions/requestApproval","params":{"threadId":")") +
                     kThread + R"(","turnId":"turn-1"}})";
  Feed(ours);
  // This id is above the largest signed 64-bit integer, 9223372036854775807, and has more digits
  // than a double can hold. Getting it back digit for digit shows that it was not squeezed through
  // either type.
  Feed(R"({"id":12345678901234567890,"method":"mcpServer/elicitation/request","params":{}})");
  Feed(R"({"id":null,"method":"mcpServer/elicitation/request","params":{}})");  // a request with id null
  // Refusals are written in the order the requests were fed, so the indexes below follow that
  // order, with the null id last.
  auto got = Refusals(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3], std::string(R"({"id":null)") + kRefusal);
  EXPECT_EQ(got[0], std::string(R"({"id":"s\u002d1")") + kRefusal);
  EXPECT_EQ(got[1], std::string(R"({"id":"ab")") + kRefusal);  // standard form
  EXPECT_EQ(got[2], std::string(R"({"id":12345678901234567890)") + kRefusal);
  bj::object f = Fields();
  EXPECT_EQ(f.at("reason"), "此请求无法在岚帆处理，请回到本机检查");
  EXPECT_EQ(f.at("updatedAt").as_int64(), before);

  // Resolved under another escaping, then asked again in the same turn.
  Note("serverRequest/resolved", {{"requestId", "ab"}});
  Feed(ours);
  // Shows that nothing was sent without having to wait out a timeout: a refusal of the repeat
  // would have been written earlier and would stand at index 4 in the marker's place.
  Feed(R"({"id":"marker","method":"x/y","params":{}})");
  got = Refusals(5);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[4], std::string(R"({"id":"marker")") + kRefusal);  // FIFO: no refusal of the repeat before it
  // A new turn forgets resolved ids.
  Note("turn/started", {{"turn", {{"id", "turn-2"}, {"status", "inProgress"}}}});
  std::string again = ours;
  // The request has to name the new turn. Both ids are 6 characters long, and this is the only
  // place where turn-1 occurs in the line.
  again.replace(again.find("turn-1"), 6, "turn-2");
  Feed(again);
  got = Refusals(6);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[5], std::string(R"({"id":"ab")") + kRefusal);
}

// Starts a second app-server with its own home and feeds its messages to the engine. Its
// notifications must not touch the owned thread, but its requests still get an answer, sent to
// that server and not to the current one.
TEST_F(Events, AClientThatIsNoLongerCurrentChangesNothing) {
  Running();
  std::string otherHome = tmp_.Sub("other-home");
  ::mkdir(otherHome.c_str(), 0700);
  ::setenv("CODEX_HOME", otherHome.c_str(), 1);
  // Has to exist before the process starts, since the handshake further down is answered from it.
  zarn::testing::WriteFile(otherHome + "/fake-script.json", R"({"userAgent": "fake/2"})");
  // The command takes its environment when it is built, which is why CODEX_HOME points to the
  // other home just around this call and is put back before the process starts.
  auto spec = codexCommand(zarn::testing::FakeCodexPath(), tmp_.path(), {});
  ::setenv("CODEX_HOME", home_.c_str(), 1);
  auto proc = sys::Process::Start(spec);
  ASSERT_TRUE(proc.ok());
  auto in = (*proc)->TakeStdin();
  auto out = (*proc)->TakeStdout();
  auto old = Client::initializeClient(base::Context::Background(), std::make_unique<PipeOut>(std::move(in)),
                                      std::make_unique<PipeIn>(std::move(out)), std::move(*proc), otherHome,
                                      zarn::testing::FakeCodexPath(), nullptr, nullptr);
  ASSERT_TRUE(old.ok()) << old.error().text();

  // The thread/closed fed next would detach the thread if it came from the current client, as
  // ThreadNotificationsDetachOrUpdate shows. An unchanged record therefore means that the sender
  // was checked.
  bj::object before = Record().json();
  Feed(**old, base::json::Write(bj::object{
                  {"method", "thread/closed"}, {"params", {{"threadId", kThread}}}}));
  Feed(**old, std::string(R"({"id":5,"method":"item/tool/requestUserInput","params":{"threadId":")") + kThread +
                  R"(","turnId":"turn-1"}})");
  EXPECT_EQ(Record().json(), before);
  auto got = Lines(otherHome, kRefusal, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::string(R"({"id":5)") + kRefusal);
  // By now the other server has received its refusal, so one sent to both clients would most
  // likely show here as well; want 0 means a single read without waiting.
  EXPECT_TRUE(Refusals(0).empty());  // nothing went to the current client
  (*old)->stop();
  (*old)->stopped().Wait();
}

// The whole wire: the scripted app-server streams a turn right after its
// reply, and the reader applies it in order before the next reply arrives.
TEST_F(Events, NotificationsOverTheWireArriveInOrder) {
  // Builds the same message as Note but returns it, so that the fake can send it instead of the
  // test feeding it.
  auto note = [](const std::string& method, bj::object params) {
    params.emplace("threadId", kThread);
    return bj::object{{"method", method}, {"params", std::move(params)}};
  };
  // Two deltas that form "one two" only in this order, then a request whose id is 0, which has to
  // count as a real id. The last delta is a number and must add nothing.
  bj::array after{
      note("turn/started", {{"turn", {{"id", kTurn}, {"status", "inProgress"}}}}),
      note("item/agentMessage/delta", {{"turnId", kTurn}, {"itemId", "m"}, {"delta", "one "}}),
      note("item/agentMessage/delta", {{"turnId", kTurn}, {"itemId", "m"}, {"delta", "two"}}),
      bj::object{{"id", 0},
                 {"method", "item/tool/requestUserInput"},
                 {"params", {{"threadId", kThread}, {"turnId", kTurn}, {"questions", bj::array{}}}}},
      note("item/agentMessage/delta", {{"turnId", kTurn}, {"itemId", "m"}, {"delta", 42}}),
  };
  bj::object script{{"userAgent", "fake/1"},
                    {"methods", {{"turn/start", {{"result", {{"turn", {{"id", kTurn}}}}}, {"after", after}}}}}};
  // The running app-server belongs to the old script, so the engine is closed and opened again.
  // The new engine knows no threads, hence the thread is owned once more below.
  Script(base::json::Write(script));
  engine_->Close();
  engine_.reset();
  Open();
  auto c = engine_->coreForTesting().clientForTesting(base::Context::Background());
  ASSERT_TRUE(c.ok());
  engine_->coreForTesting().ownForTesting(fromNative(LiveThread(), false, clock_.Now()));
  ASSERT_TRUE((*c)->ask(base::Context::Background(), "turn/start", {{"threadId", kThread}}).ok());
  // Any reply (here an error) comes after everything sent before it.
  (void)(*c)->ask(base::Context::Background(), "sync", {});
  // Can be read without polling: the reply to sync was queued behind the notifications, so they
  // have been applied by the time ask returns. The refusal goes the other way, to the fake's file,
  // and still needs the waiting Refusals.
  ThreadRecord r = Record();
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(Text(*r.messages[0], "text"), "one two");
  EXPECT_EQ(Refusals(1).size(), 1u);
}

}  // namespace
}  // namespace zarn::session
