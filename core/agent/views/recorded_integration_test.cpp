// Thread views over the real Codex CLI, whose turns run against the local
// fake model server: a long answer, a command with a long output, a patch
// with a long diff. Frames keep their budget, and every part a frame
// leaves out comes back through its token. With ZARN_RECORD_VIEWS set to a
// folder, the thread records read here are written there as
// recorded-thread.json (the fixture of the unit tests).
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "core/agent/views/errors.h"
#include "core/agent/views/thread_views.h"
#include "core/agent/views/view_text.h"
#include "core/base/encoding.h"
#include "core/base/json.h"
#include "core/session/engine.h"
#include "core/session/internal/engine_core.h"
#include "core/session/testing/model_replies.h"
#include "core/session/testing/session_fixture.h"

namespace zarn::agent {
namespace {

namespace bj = boost::json;
namespace json = base::json;
using namespace std::chrono_literals;
using session::testing::Command;
using session::testing::ModelEvent;
using session::testing::Said;

// Runs six turns through the real CLI and compares the views of that thread with one full read of
// it. The fixture scripts the model's replies by words in the prompts, and RunTurn returns only
// when its turn is completed, so the thread no longer changes while it is being read. The regular
// and the small pass then each poll once, walk the older pages back and fetch left-out messages by
// token, all on one ThreadViews, because streams and tokens from one read are used by the next.
constexpr auto kTurnLimit = 60s;

base::Context Background() { return base::Context::Background(); }

// Item ids repeat across turns (the fake model names its answers alike).
std::string Key(const bj::value& m) { return json::str(&m, "turnId") + "/" + json::str(&m, "id"); }

// Mixes three-byte characters with quotes, tabs and line ends that JSON has to escape, so that
// byte, character and JSON lengths all differ.
std::string Essay() {
  std::string out;
  for (int i = 0; i < 120; ++i) {
    out += "第" + std::to_string(i) +
           "段：模型的回答 <b>bold</b> & \"quoted\" text, with a tab\tand more words here.\n";
  }
  return out;
}

bj::array BigPatch() {
  // Each added line has at least 40 bytes, so 1,500 of them make 60,000 or more, well past the
  // 32,768 bytes of diff the test asks for.
  std::string patch = "*** Begin Patch\n*** Add File: big.txt\n";
  for (int i = 0; i < 1500; ++i)
    patch += "+line " + std::to_string(i) + ": <tag> & text of the added file\n";
  patch += "*** End Patch\n";
  bj::object call{{"type", "custom_tool_call"}, {"id", "ctc_big"}, {"call_id", "call_big"},
                  {"name", "apply_patch"},      {"input", patch},  {"status", "completed"}};
  // The reply is one complete response: created, a single finished tool call, completed. The first
  // and last events carry the same response id.
  return bj::array{ModelEvent("response.created", {{"response", {{"id", "resp_big"}}}}),
                   ModelEvent("response.output_item.done", {{"output_index", 0}, {"item", call}}),
                   ModelEvent("response.completed", {{"response", {{"id", "resp_big"}}}})};
}

class RecordedViews : public session::testing::RealCodexFixture {
 protected:
  void SetUp() override {
    RealCodexFixture::SetUp();
    // A skip in the base class only returns from its own SetUp, so it has to be checked here
    // before the server is started.
    if (IsSkipped()) return;
    // The words to match are those in the prompts the test sends.
    bj::array rules{
        bj::object{{"match", "LONGRUN"}, {"events", Command("seq 1 30000")}},
        bj::object{{"match", "BIGPATCH"}, {"events", BigPatch()}},
        bj::object{{"match", "ESSAY"}, {"events", Said(Essay())}},
        bj::object{{"sample", "after-tool-output.sse"}},
    };
    model_.Rules(json::Write(rules));
    // The server has to be running before the home folder is pointed at it, and both come before
    // the session is opened.
    ASSERT_TRUE(model_.Start()) << model_.error();
    model_.UseFrom(home_);
    Open();
  }

  std::string StartThread(session::Client& c) {
    auto started = c.ask(Background(), "thread/start", {{"cwd", work_}});
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().text());
    // On failure the id comes from a null object; the test stops if it is empty.
    return json::str(json::object(started.ok() ? &*started : nullptr, "thread"), "id");
  }

  void RunTurn(session::Client& c, const std::string& id, const std::string& text) {
    bj::object params{
        {"threadId", id},
        {"input", bj::array{{{"type", "text"}, {"text", text}, {"text_elements", bj::array{}}}}}};
    auto r = c.ask(Background(), "turn/start", params);
    ASSERT_TRUE(r.ok()) << r.error().text();
    std::string turn = json::str(json::object(&*r, "turn"), "id");
    // The reply to turn/start does not mean that the turn is done, so the newest turn is polled
    // until it has this id and is completed. A turn that ends in another status is waited for
    // until the time limit.
    for (auto deadline = std::chrono::steady_clock::now() + kTurnLimit;;) {
      auto page =
          c.ask(Background(), "thread/turns/list",
                {{"threadId", id}, {"sortDirection", "desc"}, {"itemsView", "full"}, {"limit", 1}});
      ASSERT_TRUE(page.ok()) << page.error().text();
      const bj::array& data = json::list(&*page, "data");
      if (!data.empty() && json::str(&data[0], "id") == turn &&
          json::str(&data[0], "status") == "completed")
        return;
      // Checked after the poll, so a turn that completes just before the deadline still counts.
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << text << " did not complete";
      std::this_thread::sleep_for(50ms);
    }
  }

  bj::object Params(const std::string& id) {
    return bj::object{
        {"providerId", "codex"}, {"cwd", work_}, {"threadId", id}, {"subject", "local"}};
  }

  // The hook captures the fixture and calls its engine directly, so it must not be used after the
  // test.
  ReadHooks Hooks() {
    ReadHooks h;
    h.read = [this](const base::Context& ctx, const bj::object& p) {
      return engine_->Call(ctx, "thread", p);
    };
    return h;
  }

  // The whole JSON text of an item, chunk by chunk.
  std::string Item(ThreadViews& views, const bj::object& base, const std::string& scope,
                   const std::string& token) {
    // Follows nextOffset from a null start. Each chunk is decoded before joining, as a cut may
    // fall inside a character. A failed read returns what was gathered so far, which then fails
    // the caller's comparison.
    std::string whole;
    bj::value offset = nullptr;
    for (int guard = 0; guard < 1000; ++guard) {
      bj::object p = base;
      p["token"] = token;
      p["offset"] = offset;
      auto r = views.readView(Background(), "threadItem", p, scope, Hooks());
      EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
      if (!r.ok()) return whole;
      auto bytes = base::Base64Decode(json::str(&*r, "chunk"));
      EXPECT_TRUE(bytes.ok());
      whole += *bytes;
      if (!r->contains("nextOffset")) return whole;
      offset = r->at("nextOffset");
    }
    return whole;
  }

  // The folder belongs to the base class, which is constructed before this member.
  session::testing::FakeModelServer model_{tmp_.Sub("rules.json")};
};

TEST_F(RecordedViews, FramesOfARealThreadKeepTheirBudgetAndEveryLeftOutPartComesBack) {
  auto c = engine_->coreForTesting().clientForTesting(Background());
  ASSERT_TRUE(c.ok()) << c.error().text();
  const std::string id = StartThread(**c);
  ASSERT_FALSE(id.empty());
  for (const char* text :
       {"hello", "ESSAY please", "LONGRUN now", "BIGPATCH now", "ESSAY again", "thanks"}) {
    RunTurn(**c, id, text);
    // A fatal assertion in RunTurn leaves only that function, so the test has to stop itself.
    if (HasFatalFailure()) return;
  }

  // Without viewVersion the read returns the thread that everything below is measured against.
  auto full = engine_->Call(Background(), "thread", Params(id));
  ASSERT_TRUE(full.ok()) << full.error().text();
  bj::object v2params = Params(id);
  v2params["viewVersion"] = 2;
  // Past the engine's cache: a view read loads only the newest turns, so
  // older pages come through the real Codex cursor.
  clock_.Advance(std::chrono::hours(1));
  auto newest = engine_->Call(Background(), "thread", v2params);
  ASSERT_TRUE(newest.ok()) << newest.error().text();
  if (const char* dir = std::getenv("ZARN_RECORD_VIEWS")) {
    zarn::testing::WriteFile(std::string(dir) + "/recorded-thread.json",
                             json::Write(bj::object{{"full", *full}, {"newest", *newest}}) + "\n");
  }
  std::map<std::string, bj::object> byId;
  for (const auto& m : full->at("messages").as_array()) byId[Key(m)] = m.as_object();
  // The recording holds what the fixture needs.
  bool truncated = false, longDiff = false;
  // Makes sure the thread has both hard cases, a truncated output and a long diff; without them
  // the walk below would pass without testing much.
  for (const auto& [mid, m] : byId) {
    truncated |= json::flag(&m, "outputTruncated");
    for (const auto& ch : json::list(&m, "changes"))
      longDiff |= json::str(&ch, "diff").size() > 32768;
  }
  EXPECT_TRUE(truncated);
  EXPECT_TRUE(longDiff);
  // The newest read must be partial, or the walk would never use the engine's cursor.
  ASSERT_TRUE(newest->as_object().contains("nextCursor"));
  EXPECT_LT(newest->at("messages").as_array().size(), byId.size());

  ThreadViews views;
  for (bool small : {false, true}) {
    bj::object p = v2params;
    if (small) p["small"] = true;
    // Computed for each pass from its own parameters, and used for all the reads of that pass.
    const std::string scope = readScope(p, 0, "");
    auto frame = views.readView(Background(), "thread", p, scope, Hooks());
    ASSERT_TRUE(frame.ok()) << frame.error().text();
    const int64_t budget = small ? 24576 : 65536;
    EXPECT_LE(jsonSize(bj::object{{"data", *frame}}), static_cast<size_t>(budget));
    EXPECT_EQ(frame->at("syncMode"), "snapshot");
    // Polled again with nothing new: a delta without changes.
    bj::object again = p;
    // Handing back the stream and the last sequence number is what turns the next read into a
    // delta.
    again["streamId"] = frame->at("streamId");
    again["afterSeq"] = frame->at("eventSeq");
    auto polled = views.readView(Background(), "thread", again, scope, Hooks());
    ASSERT_TRUE(polled.ok()) << polled.error().text();
    EXPECT_EQ(polled->at("syncMode"), "delta");
    EXPECT_EQ(polled->at("changes"), bj::array());
    // A poll that finds nothing new must not advance the sequence.
    EXPECT_EQ(polled->at("eventSeq"), frame->at("eventSeq"));

    // Walk every page back; each message is shown whole or comes whole
    // through its detail token.
    std::set<std::string> seen;
    int historyPages = 0;
    bj::object page = *frame;
    for (int pages = 0; pages < 20; ++pages) {
      for (const auto& e : page.at("messages").as_array()) {
        const std::string mid = Key(e);
        // A set, so a message shown on more than one page counts once in the total below.
        seen.insert(mid);
        ASSERT_TRUE(byId.count(mid)) << mid;
        if (e.as_object().contains("detailToken")) {
          // Compared with the viewJson form because chunks are cut from that text; entries shown
          // whole are compared as plain JSON.
          EXPECT_EQ(Item(views, p, scope, json::str(&e, "detailToken")), viewJson(byId[mid]))
              << mid;
        } else {
          EXPECT_EQ(json::Write(e), json::Write(byId[mid])) << mid;
        }
      }
      if (!page.contains("nextCursor")) break;
      bj::object older = p;
      older["cursor"] = page.at("nextCursor");
      auto next = views.readView(Background(), "thread", older, scope, Hooks());
      ASSERT_TRUE(next.ok()) << next.error().text();
      EXPECT_LE(jsonSize(bj::object{{"data", *next}}), 131072u);
      page = *next;
      ++historyPages;
    }
    // Each key was found in the full read, so equal sizes mean the walk reached every message.
    EXPECT_EQ(seen.size(), byId.size());
    // At least one older page must have been read, which proves that the walk went beyond the
    // first frame.
    EXPECT_GE(historyPages, 1);
  }
}

}  // namespace
}  // namespace zarn::agent
