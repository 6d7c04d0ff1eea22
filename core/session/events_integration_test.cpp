// The cached thread following the real Codex's notifications during live
// turns against the local fake model server: streamed text, a command with
// its output, a file change, and a refused approval.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/base/json.h"
#include "core/session/internal/engine_core.h"
#include "core/session/testing/model_replies.h"
#include "core/session/testing/session_fixture.h"

namespace zarn::session {
namespace {

namespace bj = boost::json;
using testing::Call;
using testing::Command;
using testing::Said;
using testing::Streamed;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A turn that is still running after this long is recorded as a failure by Turn, which then
// returns an empty record.
constexpr auto kTurnLimit = 30s;




// Turns are started directly on the client, past the engine's own send path, so what the tests
// read from the cache was put there by Codex's notifications. The thread is created once per test
// and shared by its turns.
class LiveTurns : public testing::RealCodexFixture {
 protected:
  void SetUp() override {
    RealCodexFixture::SetUp();
    if (IsSkipped()) return;

    // The streamed answer comes in four pieces with a 150 ms event delay, while Turn polls every
    // 20 ms, so a poll can catch the text half written. The rule without a match text supplies the
    // reply that follows a tool's output.
    bj::array rules{
        bj::object{{"match", "STREAM"},
                   {"eventDelayMs", 150},
                   {"events", Streamed({"Zarn ", "streams ", "this ", "answer."})}},
        bj::object{{"match", "RUNESC"}, {"sample", "runesc.sse"}},
        bj::object{{"match", "RUN:"}, {"events", Command("printf zarn-output")}},
        bj::object{{"match", "PATCH"}, {"sample", "patch.sse"}},
        bj::object{{"sample", "after-tool-output.sse"}},
    };
    // The order matters: the server has to be running and home_ set up for it before
    // clientForTesting starts Codex below.
    model_.Rules(base::json::Write(rules));
    ASSERT_TRUE(model_.Start()) << model_.error();
    model_.UseFrom(home_);

    Open();
    auto c = engine_->coreForTesting().clientForTesting(base::Context::Background());
    ASSERT_TRUE(c.ok()) << c.error().text();
    c_ = *c;
    auto started = c_->ask(base::Context::Background(), "thread/start", {{"cwd", work_}});
    ASSERT_TRUE(started.ok()) << started.error().text();
    const bj::object* native = base::json::object(&*started, "thread");
    ASSERT_NE(native, nullptr);
    id_ = base::json::str(native, "id");
    // Notifications change a cached thread only when the engine owns it. Without this step the
    // turns would run, but the record would not follow them.
    engine_->coreForTesting().ownForTesting(fromNative(*native, false, clock_.Now()));
  }

  // Starts a turn and polls the cached record until that turn has ended;
  // `seen` gets every record polled meanwhile.
  ThreadRecord Turn(const std::string& text, const std::function<void(const ThreadRecord&)>& seen = nullptr) {
    // The turn's id is taken from the reply, and the loop below uses it to tell this turn from an
    // earlier one on the same thread.
    bj::object params{{"threadId", id_},
                      {"input", bj::array{{{"type", "text"}, {"text", text}, {"text_elements", bj::array{}}}}}};
    auto r = c_->ask(base::Context::Background(), "turn/start", params);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    std::string turn = base::json::str(base::json::object(r.ok() ? &*r : nullptr, "turn"), "id");
    for (auto deadline = std::chrono::steady_clock::now() + kTurnLimit;;) {
      auto rec = engine_->coreForTesting().recordForTesting(id_, true);
      EXPECT_TRUE(rec.has_value());
      if (!rec) return {};
      // The callback runs before the end check, so it also sees the final record and has to filter
      // by status itself if it wants only running ones.
      if (seen) seen(*rec);
      // Both conditions are needed. Just after the start the record may still show the previous
      // turn as completed, and the status alone would end the wait too early.
      bool ended = base::json::str(&rec->fields, "turnId") == turn && base::json::str(&rec->fields, "status") != "running";
      if (ended) return *rec;
      // Checked after the record was examined, so a turn that ends right at the limit still counts
      // as ended.
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "turn did not end: " << base::json::Write(std::move(*rec).json());
        return {};
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  // Returns a copy of the first row of that kind, so the result does not depend on the record
  // staying alive. If there is none, the test is marked failed and an empty object comes back.
  static bj::object Row(const ThreadRecord& r, const std::string& kind) {
    for (const Message& m : r.messages) {
      if (base::json::str(m.get(), "kind") == kind) return *m;
    }
    ADD_FAILURE() << "no " << kind << " row";
    return {};
  }

  testing::FakeModelServer model_{tmp_.Sub("rules.json")};
  std::string id_;
  std::shared_ptr<Client> c_;
};

TEST_F(LiveTurns, StreamedTextGrowsWhileSnapshotsTakenEarlierStayAsTheyWere) {
  // The JSON is written out at the moment of capture. If the record still shared changeable rows
  // with the live thread, a later delta would alter rec but not json, and the comparison at the
  // end would show it.
  struct Taken {
    ThreadRecord rec;
    bj::object json;  // the record's JSON when it was taken
    std::string text;
  };
  const std::string whole = "Zarn streams this answer.";
  std::vector<Taken> partial;
  ThreadRecord done = Turn("STREAM please", [&](const ThreadRecord& r) {
    if (base::json::str(&r.fields, "status") != "running") return;
    for (const Message& m : r.messages) {
      if (base::json::str(m.get(), "kind") != "agentMessage") continue;
      std::string text = base::json::str(m.get(), "text");
      // Keeps only true partial texts, each once. With these pieces they can be "Zarn ", "Zarn
      // streams " and "Zarn streams this "; several polls fall between two pieces, hence the
      // comparison with the last text kept.
      if (text.empty() || text == whole || (!partial.empty() && partial.back().text == text)) continue;
      partial.push_back(Taken{r, r.json(), text});
    }
  });
  // Without at least one partial snapshot the loop at the end would check nothing and the test
  // would pass without meaning.
  ASSERT_FALSE(partial.empty()) << "no snapshot caught the answer half streamed";
  EXPECT_EQ(base::json::str(&done.fields, "status"), "completed");
  ASSERT_EQ(done.messages.size(), 2u);
  EXPECT_EQ(base::json::str(done.messages[0].get(), "role"), "user");
  EXPECT_EQ(base::json::str(done.messages[0].get(), "text"), "STREAM please");
  EXPECT_EQ(base::json::str(done.messages[1].get(), "text"), "Zarn streams this answer.");
  EXPECT_TRUE(done.fields.contains("tokenUsage"));
  EXPECT_GT(done.fields.at("durationMs").as_int64(), 0);
  for (const Taken& t : partial) {
    // rfind with position 0 is a starts-with test: every partial text has to be a beginning of the
    // whole answer.
    EXPECT_EQ(whole.rfind(t.text, 0), 0u) << t.text;
    EXPECT_EQ(t.rec.json(), t.json);  // later deltas never reached an earlier snapshot
  }
}

TEST_F(LiveTurns, CommandOutputAndFileChangeRows) {
  ThreadRecord ran = Turn("RUN: the command");
  EXPECT_EQ(base::json::str(&ran.fields, "status"), "completed");
  bj::object cmd = Row(ran, "commandExecution");
  EXPECT_EQ(base::json::str(&cmd, "role"), "tool");
  EXPECT_EQ(base::json::str(&cmd, "status"), "completed");
  // Searched for instead of compared whole, so the test holds even if Codex wraps the command in a
  // shell call.
  EXPECT_NE(base::json::str(&cmd, "command").find("printf zarn-output"), std::string::npos);
  EXPECT_NE(base::json::str(&cmd, "output").find("zarn-output"), std::string::npos) << base::json::Write(cmd);
  EXPECT_EQ(cmd.at("exitCode"), 0);
  EXPECT_EQ(cmd.at("outputTruncated"), false);
  // The text of a command row is built from its other fields: the command, a line break, then the
  // output.
  EXPECT_EQ(base::json::str(&cmd, "text"), base::json::str(&cmd, "command") + "\n" + base::json::str(&cmd, "output"));

  // The second turn runs on the same thread, so its record still holds the rows of the first one,
  // and the count below is relative to those.
  ThreadRecord patched = Turn("PATCH add hello");
  EXPECT_EQ(base::json::str(&patched.fields, "status"), "completed");
  bj::object change = Row(patched, "fileChange");
  EXPECT_EQ(base::json::str(&change, "status"), "completed");
  const bj::array& changes = change.at("changes").as_array();
  ASSERT_EQ(changes.size(), 1u);
  std::string path = base::json::str(&changes[0], "path");
  // Only the last part of the path is fixed, so it may be absolute or relative; the full value is
  // used again below for the row's text.
  EXPECT_EQ(fs::path(path).filename(), "hello.txt");
  EXPECT_EQ(changes[0].at("kind"), "add");
  EXPECT_NE(base::json::str(&changes[0], "diff").find("Hello from a patch"), std::string::npos);
  EXPECT_EQ(base::json::str(&change, "text"), "add " + path);
  // Looks on disk in the thread's working folder, because a completed row alone does not prove
  // that the patch was applied.
  EXPECT_TRUE(fs::exists(work_ + "/hello.txt"));
  // Both turns' rows are kept, oldest first.
  EXPECT_EQ(patched.messages.size(), ran.messages.size() + 3);
}

}  // namespace
}  // namespace zarn::session
