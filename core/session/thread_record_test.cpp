// The thread record: what a snapshot shows and that it never changes later.
#include <gtest/gtest.h>

#include "core/base/json.h"
#include "core/session/internal/interactions.h"
#include "core/session/internal/thread.h"
#include "core/session/testing/live_turns.h"

namespace zarn::session {
namespace {

namespace bj = boost::json;
using namespace thread_testing;

// The fault this representation mends: a reader's snapshot shares the
// stored records, so streaming must never change a record in place.
TEST(SnapshotFor, ASnapshotNeverSeesLaterDeltas) {
  ThreadState t;
  t.applyTurn(Turn("u1", "inProgress"));
  t.applyItem("u1", bj::object{{"type", "agentMessage"}, {"id", "m"}, {"text", ""}});
  t.applyItem("u1", bj::object{{"type", "commandExecution"}, {"id", "c"}, {"command", "ls"}});
  // The index is the row's place in messages: the agent message was applied first, so it is 0 and
  // the command is 1.
  t.appendText(0, "Hello ");
  ThreadRecord before = t.snapshotFor(true, true);
  // The JSON is taken at once, so the comparison below also catches a change in a field that the
  // two text checks do not look at.
  bj::object beforeJson = before.json();

  t.appendText(0, "world");
  // The dereference copies the record. The changed copy goes back through upsert, because writing
  // through the pointer would alter the row that `before` holds too.
  bj::object next = *t.messages[1];
  setCommandOutput(next, "file\n", false);
  t.upsert("u1", next);
  t.applyTurn(Turn("u1", "interrupted"));  // ends the stream: its text is stored

  EXPECT_EQ(Text(*before.messages[0], "text"), "Hello ");
  EXPECT_EQ(Text(*before.messages[1], "text"), "ls");
  EXPECT_EQ(before.json(), beforeJson);
  ThreadRecord after = t.snapshotFor(true, true);
  EXPECT_EQ(Text(*after.messages[0], "text"), "Hello world");
  EXPECT_EQ(Text(*after.messages[1], "text"), "ls\nfile\n");
  EXPECT_EQ(t.status, "stopped");
}

// Builds an open interaction on turn u1. `allow` goes both to the field and to canAccept in the
// record, so the two agree, while `decline` exists only in the record. The raw id is a bare 7 for
// an approval and a string with its quotes otherwise, so both forms occur.
std::shared_ptr<Interaction> Pending(const std::string& type, bool allow, bool decline) {
  auto i = std::make_shared<Interaction>();
  i->key = type + "-key";
  i->rawID = type == "approval" ? "7" : "\"q\"";
  i->allow = allow;
  i->record = bj::object{{"id", i->key},      {"turnId", "u1"},          {"type", type},
                         {"canAccept", allow}, {"canDecline", decline}, {"canCancel", false}};
  return i;
}

// Takes two interactions through open, queued and claimed. A queued one stays listed and is marked
// as submitting, a claimed one leaves the list, and status and permissions follow from what is
// left.
TEST(SnapshotFor, OpenInteractionsDriveStatusAndPermissions) {
  ThreadState t;
  t.id = "t";
  t.owner = true;
  t.applyTurn(Turn("u1", "inProgress"));
  auto approval = Pending("approval", false, true);
  auto question = Pending("question", true, false);
  // The order matters: pending[0] below is expected to be the approval.
  t.interactions = {approval, question};

  bj::object o = t.snapshot();
  EXPECT_EQ(o.at("status"), "approval");
  EXPECT_EQ(o.at("canRespond"), true);
  EXPECT_EQ(o.at("canStop"), true);
  EXPECT_EQ(o.at("canSteer"), false);
  EXPECT_EQ(o.at("pending").as_array().size(), 2u);
  EXPECT_EQ(o.at("canNotify"), true);

  // The approval is being answered, the question still open.
  approval->queued = true;
  o = t.snapshot();
  EXPECT_EQ(o.at("pending").as_array()[0].at("submitting"), true);
  EXPECT_EQ(o.at("canRespond"), true);  // through the question
  question->claimed = true;
  o = t.snapshot();
  EXPECT_EQ(o.at("pending").as_array().size(), 1u);
  EXPECT_EQ(o.at("canRespond"), false);  // the only listed one is being submitted
  EXPECT_EQ(o.at("canSteer"), false);    // not claimed yet
  // Now both are claimed and nothing is left to answer, so the thread counts as running again and
  // may be steered.
  approval->queued = false;
  approval->claimed = true;
  o = t.snapshot();
  EXPECT_EQ(o.at("status"), "running");
  EXPECT_EQ(o.at("canSteer"), true);

  // The question is open again, so the empty list and the refused permissions below come from the
  // stop alone.
  question->claimed = false;
  t.stopping = true;
  o = t.snapshot();
  EXPECT_TRUE(o.at("pending").as_array().empty());
  EXPECT_EQ(o.at("canRespond"), false);
  EXPECT_EQ(o.at("canStop"), false);
  EXPECT_EQ(o.at("canSteer"), false);
  EXPECT_EQ(o.at("reason"), "已请求停止本轮，正在等待 Codex 确认");
}

TEST(SnapshotFor, DesktopRequestKeepsStopButNotSteer) {
  ThreadState t;
  t.owner = true;
  t.shared = true;
  t.applyTurn(Turn("u1", "inProgress"));
  t.desktopRequests.insert("3");
  bj::object o = t.snapshot();
  EXPECT_EQ(o.at("canStop"), true);
  EXPECT_EQ(o.at("canSteer"), false);
  EXPECT_EQ(o.at("reason"), "此请求需要在共享的 Codex 桌面处理");
  EXPECT_EQ(o.at("sharedRuntime"), true);
  // A value that is not set leaves its key out altogether; a key holding null would fail here.
  EXPECT_FALSE(o.contains("estimated"));
  EXPECT_FALSE(o.contains("tokenUsage"));
  // The desktop request is still there, so this shows that the reason for stopping goes before the
  // one for the desktop.
  t.stopping = true;
  EXPECT_EQ(t.snapshot().at("reason"), "已请求停止本轮，正在等待 Codex 确认");
}

TEST(SnapshotFor, RecordKeysOfAThreadWithMessages) {
  ThreadState t = fromNative(LiveThread(), false, {});
  t.externalQueue = true;
  t.older = "cursor-1";
  t.tokens = bj::object{{"total", 1}};
  // The plain snapshot leaves out the messages and the external queue flag even though the flag is
  // set; snapshotFor with true as its first argument brings both.
  bj::object without = t.snapshot();
  EXPECT_FALSE(without.contains("messages"));
  EXPECT_FALSE(without.contains("externalQueue"));
  EXPECT_EQ(without.at("tokenUsage"), (bj::object{{"total", 1}}));
  bj::object with = t.snapshotFor(true, false).json();
  EXPECT_EQ(with.at("externalQueue"), true);
  EXPECT_EQ(with.at("nextCursor"), "cursor-1");
  // No turns were added, yet the array is written: an empty list and a missing one mean different
  // things here.
  EXPECT_TRUE(with.at("messages").as_array().empty());
  std::vector<std::string> keys;
  // A Boost.JSON object is walked in the order its keys were inserted, so this pins down the order
  // of the keys as well as their names.
  for (const auto& kv : with) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id",         "providerId", "cwd",         "title",     "status",
                                            "updatedAt",  "turnId",     "reason",      "canWrite",  "canNotify",
                                            "canStop",    "canSteer",   "canRespond",  "model",     "reasoning",
                                            "pending",    "archived",   "startedAt",   "completedAt",
                                            "durationMs", "externalQueue", "tokenUsage", "messages",
                                            "nextCursor"}));
}

}  // namespace
}  // namespace zarn::session
