// The thread model: threads from Codex's objects, message records and
// their cutting rules, history, and whole-thread changes.
#include "core/session/internal/thread.h"

#include <gtest/gtest.h>

#include "core/base/json.h"
#include "core/session/internal/interactions.h"
#include "core/session/testing/live_turns.h"

namespace zarn::session {
namespace {

namespace bj = boost::json;
using namespace thread_testing;

// One character of three bytes in UTF-8, so a limit that counts bytes can fall in the middle of
// it.
constexpr const char* kThreeByte = "\xe4\xb8\xad";  // 中

// Keys in `extra` replace those of the base object, so a case can bring its own status instead of
// idle. The cwd ends in a slash on purpose: the tests expect it to be taken off.
bj::object Native(bj::object extra) {
  bj::object o{{"id", "t-1"}, {"cwd", "/home/u/app/"}, {"status", {{"type", "idle"}}}};
  for (auto& kv : extra) o[kv.key()] = kv.value();
  return o;
}

// Each case lays a few fields over the same base object. The title is the name, else the preview,
// else a default; a preview of 121 bytes becomes its first 120 and an ellipsis. The archive is
// known by a folder in the path, in either letter case, so a file that is merely called
// archived_sessions.jsonl does not count.
TEST(FromNative, TitleStatusAndArchiveFromTheThreadObject) {
  struct Case {
    const char* name;
    bj::object extra;
    std::string title, status, reason;
    bool locked, archived;
  } cases[] = {
      {"name wins", {{"name", "My work"}, {"preview", "ignored"}}, "My work", "idle", "", false, false},
      {"preview line feeds become blanks, trimmed", {{"name", nullptr}, {"preview", "  fix\nthe bug \n"}},
       "fix the bug", "idle", "", false, false},
      {"preview of 121 bytes is cut with an ellipsis", {{"preview", std::string(121, 'p')}},
       std::string(120, 'p') + "…", "idle", "", false, false},
      {"preview of 120 bytes stays whole", {{"preview", std::string(120, 'p')}}, std::string(120, 'p'), "idle",
       "", false, false},
      {"neither gives the default", {}, "新会话", "idle", "", false, false},
      {"a preview of wide and no-break spaces is blank", {{"preview", "\u3000\u00a0\u3000"}}, "新会话", "idle", "",
       false, false},
      {"active is running and locked", {{"status", {{"type", "active"}}}}, "新会话", "running",
       "正在核对原会话的运行状态", true, false},
      {"system error is unknown and locked", {{"status", {{"type", "systemError"}}}}, "新会话", "unknown",
       "原生会话发生错误", true, false},
      {"rollout in archived_sessions", {{"path", "/h/.codex/Archived_Sessions/rollout-1.jsonl"}}, "新会话",
       "idle", "", false, true},
      {"rollout elsewhere", {{"path", "/h/.codex/sessions/2026/archived_sessions.jsonl"}}, "新会话", "idle", "",
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Five seconds differ from the default time, so the check of `fetched` below shows that the
    // argument really arrived.
    ThreadState t = fromNative(Native(c.extra), false, base::TimePoint{} + std::chrono::seconds(5));
    EXPECT_EQ(t.id, "t-1");
    EXPECT_EQ(t.cwd, "/home/u/app");
    EXPECT_EQ(t.title, c.title);
    EXPECT_EQ(t.status, c.status);
    EXPECT_EQ(t.reason, c.reason);
    EXPECT_EQ(t.locked, c.locked);
    EXPECT_EQ(t.archived, c.archived);
    EXPECT_EQ(t.fetched, base::TimePoint{} + std::chrono::seconds(5));
  }
  // The object has no path here, so the flag alone is enough to mark the thread as archived.
  EXPECT_TRUE(fromNative(Native({}), true, {}).archived);  // the caller asked for archived threads
}

TEST(FromNative, RealThreadStartReply) {
  ThreadState t = fromNative(LiveThread(), false, {});
  EXPECT_EQ(t.id, "01a2995f-feaf-79b3-94b5-a0ea60675c9a");
  EXPECT_EQ(t.cwd, "/home/user/zarn-run/work");
  EXPECT_EQ(t.model, "gpt-5.5");
  EXPECT_EQ(t.status, "idle");
  EXPECT_EQ(t.title, "新会话");
  EXPECT_FALSE(t.archived);
  EXPECT_EQ(t.updated, 1797869534000);  // Codex gives seconds
}

// The tag and the path in it are removed while the label in front of them stays. This needs an
// absolute path with a zarn-uploads folder, in either letter case; text with any other path comes
// back unchanged. Without a closing tag the end of the path is unknown, so everything after the
// label goes.
TEST(DisplayUserText, HidesOnlyTheProgramsOwnUploadPaths) {
  const std::string open = "（本机只读参考）<zarn-upload>";
  const std::string close = "</zarn-upload>";
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"no marker", "plain text", "plain text"},
      {"agent marker", "look\n附件 a.png" + open + "/data/Zarn-Uploads/abc.png" + close,
       "look\n附件 a.png（本机只读参考）"},
      {"two markers", "x" + open + "/d/zarn-uploads/1" + close + "y" + open + "/d/zarn-uploads/2" + close + "z",
       "x（本机只读参考）y（本机只读参考）z"},
      {"other folder is kept", "a" + open + "/d/other/1" + close, "a" + open + "/d/other/1" + close},
      {"relative path is kept", "a" + open + "zarn-uploads/1" + close, "a" + open + "zarn-uploads/1" + close},
      {"unclosed marker drops the rest", "a" + open + "/d/zarn-uploads/1 and more", "a（本机只读参考）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(displayUserText(c.in), c.out);
  }
}

// The limit counts bytes and the cut moves back to a whole character. With limit - 1 letters and a
// three-byte character, the character would end two bytes past the limit, so only the letters are
// kept.
TEST(CommandOutput, IsCutAtACharacterBoundaryWithAMark) {
  struct Case {
    const char* name;
    std::string output;
    std::string kept;
    bool truncated;
  } cases[] = {
      {"exactly the limit", std::string(kOutputLimit, 'a'), std::string(kOutputLimit, 'a'), false},
      {"a three-byte character across the limit",
       std::string(kOutputLimit - 1, 'a') + kThreeByte, std::string(kOutputLimit - 1, 'a'), true},
      {"one byte over", std::string(kOutputLimit + 1, 'a'), std::string(kOutputLimit, 'a'), true},
      {"empty", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bj::object rec{{"command", "ls"}};
    setCommandOutput(rec, c.output, false);
    EXPECT_EQ(Text(rec, "output"), c.kept);
    EXPECT_EQ(rec.at("outputTruncated"), c.truncated);
    // The line feed stands only between a command and real output, so empty output leaves "ls"
    // alone. The ellipsis belongs to the text; the output field holds just the kept bytes and
    // leaves the mark to outputTruncated.
    std::string text = "ls" + (c.kept.empty() ? "" : "\n" + c.kept) + (c.truncated ? "…" : "");
    EXPECT_EQ(Text(rec, "text"), text);
  }
  bj::object rec{{"command", "ls"}};
  // The last argument says that the output had already been cut. Five bytes are far below the
  // limit, so without it the row would look complete.
  setCommandOutput(rec, "short", true);  // cut before: the mark stays
  EXPECT_EQ(Text(rec, "text"), "ls\nshort…");
}

TEST(FileChange, RowsListEveryChangeAndCutLongDiffs) {
  std::string exact(kDiffLimit, 'd');
  // The wide character begins at the last place within the limit and "tail" lies beyond it, so
  // this diff has to be cut.
  std::string across = std::string(kDiffLimit - 1, 'd') + kThreeByte + "tail";
  bj::array changes{
      {{"path", "/w/a.txt"}, {"kind", {{"type", "add"}}}, {"diff", exact}},
      {{"path", "/w/b.txt"}, {"kind", {{"type", "update"}, {"move_path", "/w/c.txt"}}}, {"diff", across}},
      {{"path", "/w/d.txt"}, {"kind", {{"type", "delete"}}}, {"diff", nullptr}},
  };
  // A file change is applied like any other item, so the turn is started first and the row is
  // found again by the item's id.
  ThreadState t;
  t.applyTurn(Turn("u1", "inProgress"));
  t.applyItem("u1", bj::object{{"type", "fileChange"}, {"id", "fc"}, {"status", "inProgress"}, {"changes", changes}});
  ThreadRecord r = t.snapshotFor(true, true);
  bj::object row = MessageById(r, "fc");
  EXPECT_EQ(Text(row, "role"), "tool");
  // One line for each change, made of its kind and path; a move adds an arrow and the new path.
  // The diffs stay out of the text and are found only under changes.
  EXPECT_EQ(Text(row, "text"), "add /w/a.txt\nupdate /w/b.txt → /w/c.txt\ndelete /w/d.txt");
  const bj::array& got = row.at("changes").as_array();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].at("diff"), bj::value(exact));  // exactly the limit stays whole
  // Unlike command output, the character that crosses the limit in bytes is kept whole: limit - 1
  // letters, the wide character, then the ellipsis in place of "tail".
  EXPECT_EQ(got[1].at("diff"), bj::value(std::string(kDiffLimit - 1, 'd') + kThreeByte + "…"));
  EXPECT_EQ(got[1].at("movePath"), "/w/c.txt");
  EXPECT_EQ(got[1].at("kind"), "update");
  // A null diff and a missing move_path both become empty strings, so a reader finds the same keys
  // in every row of changes.
  EXPECT_EQ(got[2].at("diff"), "");
  EXPECT_EQ(got[2].at("movePath"), "");
}

// The parts of a user message are joined by line feeds: the text itself, a placeholder for an
// image, the name of a skill. A part of unknown type adds nothing, not even an empty line.
TEST(ApplyItem, KindsGiveTheirRolesAndTexts) {
  struct Case {
    bj::object item;
    const char* role;
    std::string text;
  } cases[] = {
      {{{"type", "userMessage"},
        {"id", "i1"},
        {"content", bj::array{{{"type", "text"}, {"text", "hi"}},
                              {{"type", "localImage"}, {"path", "/x.png"}},
                              {{"type", "skill"}, {"name", "deploy"}},
                              {{"type", "weird"}}}}},
       "user", "hi\n[图片]\ndeploy"},
      {{{"type", "agentMessage"}, {"id", "i2"}, {"text", "answer"}}, "assistant", "answer"},
      {{{"type", "plan"}, {"id", "i3"}, {"text", "1. do"}}, "tool", "1. do"},
      {{{"type", "webSearch"}, {"id", "i4"}, {"query", "boost json"}}, "tool", "搜索 boost json"},
      {{{"type", "mcpToolCall"}, {"id", "i5"}, {"tool", "fetch"}}, "tool", "fetch"},
  };
  ThreadState t;
  t.applyTurn(Turn("u1", "inProgress"));
  for (const Case& c : cases) t.applyItem("u1", c.item);
  t.applyItem("u1", bj::object{{"type", "reasoning"}, {"id", "r"}});  // not shown
  // Rows are found and replaced by their id, so an item that has none is dropped. The size check
  // below fails if this item or the reasoning one gets through.
  t.applyItem("u1", bj::object{{"type", "agentMessage"}, {"text", "no id"}});
  ThreadRecord r = t.snapshotFor(true, false);
  // This has to be an ASSERT: the loop indexes messages by case number and would read past the end
  // of a shorter list.
  ASSERT_EQ(r.messages.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Text(*r.messages[i], "role"), cases[i].role);
    EXPECT_EQ(Text(*r.messages[i], "text"), cases[i].text);
    EXPECT_EQ(Text(*r.messages[i], "turnId"), "u1");
    EXPECT_EQ(Text(*r.messages[i], "kind"), Text(cases[i].item, "type"));
    EXPECT_EQ(r.messages[i]->at("createdAt"), 1'700'000'000'000);  // the turn's start
  }
}

// `turn` names the current turn and `finalized` the one whose end was taken in. Reports can repeat
// or come late, and letting one through would put a finished thread back to running or give it the
// outcome of an older turn.
TEST(ApplyTurn, OldAndFinalizedTurnsChangeNothing) {
  ThreadState t;
  t.applyTurn(Turn("u1", "completed"));
  t.applyTurn(Turn("u2", "inProgress"));
  EXPECT_EQ(t.turn, "u2");
  EXPECT_EQ(t.status, "running");
  t.applyTurn(Turn("u1", "failed"));  // replaced: ignored
  t.applyTurn(Turn("u2", "completed"));
  EXPECT_EQ(t.finalized, "u2");
  t.applyTurn(Turn("u2", "inProgress"));  // finalized: ignored
  EXPECT_EQ(t.status, "completed");
  EXPECT_EQ(t.turn, "u2");
  // None of the turns carried items or an error, so no report, ignored or not, may leave a row
  // behind.
  EXPECT_TRUE(t.messages.empty());
}

TEST(ApplyTurn, FailedTurnGetsASystemRowOnlyWithAnError) {
  ThreadState t;
  bj::object failed = Turn("u1", "failed");
  // The message matches no known error, so the row gets the general text with code 0 and the
  // original wording is not shown.
  failed["error"] = bj::object{{"message", "something nobody recognises"}};
  t.applyTurn(failed);
  EXPECT_EQ(t.status, "failed");
  ThreadRecord r = t.snapshotFor(true, false);
  ASSERT_EQ(r.messages.size(), 1u);
  bj::object row = *r.messages[0];
  // The row has no item behind it, so its id is made from the turn's id.
  EXPECT_EQ(Text(row, "id"), "failure-u1");
  EXPECT_EQ(Text(row, "role"), "system");
  EXPECT_EQ(Text(row, "status"), "failed");
  EXPECT_EQ(Text(row, "text"), "Codex 返回错误 (0)，请在原会话核对结果");

  // Without an error object there is nothing to tell: the status still becomes failed, but no row
  // is added.
  ThreadState quiet;
  quiet.applyTurn(Turn("u1", "failed"));
  EXPECT_EQ(quiet.status, "failed");
  EXPECT_TRUE(quiet.messages.empty());
}

TEST(ApplyTurn, ListingARunningTurnKeepsStreamedRowsAndACompletedOneReplacesThem) {
  ThreadState t;
  t.applyTurn(Turn("u1", "inProgress"));
  t.applyItem("u1", bj::object{{"type", "agentMessage"}, {"id", "m"}, {"text", ""}, {"startedAtMs", 5}});
  t.appendText(0, "streamed so far");
  // The listing is behind the stream: it has "st" where "streamed so far" has already arrived.
  // Taking it over would make shown text disappear.
  bj::array stale{bj::object{{"type", "agentMessage"}, {"id", "m"}, {"text", "st"}}};
  t.applyTurn(Turn("u1", "inProgress", stale));
  // The text is read through textAt because the stream is still open and its text may not be in
  // the stored record yet.
  EXPECT_EQ(t.textAt(0), "streamed so far");
  // This item has no start time of its own. A row built afresh would get the turn's start, so the
  // 5000 expected below shows that the first createdAt survives the replacement.
  bj::array final{bj::object{{"type", "agentMessage"}, {"id", "m"}, {"text", "final text"}}};
  t.applyTurn(Turn("u1", "completed", final));
  ThreadRecord r = t.snapshotFor(true, false);
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(Text(*r.messages[0], "text"), "final text");
  EXPECT_EQ(r.messages[0]->at("createdAt"), 5000);  // the first createdAt is kept
}

TEST(ApplyItem, CompletedCommandWithoutOutputKeepsTheStreamedOne) {
  ThreadState t;
  t.applyTurn(Turn("u1", "inProgress"));
  bj::object cmd{{"type", "commandExecution"}, {"id", "c"}, {"command", "make"}, {"aggregatedOutput", nullptr}};
  t.applyItem("u1", cmd);
  // Output that arrives while the command runs is imitated by hand: copy the row, set the output,
  // put it back. Ten bytes over the limit make sure that the mark for cut output is set.
  bj::object streamed = *t.messages[0];
  setCommandOutput(streamed, std::string(kOutputLimit + 10, 'o'), false);
  t.upsert("u1", streamed);

  // The finished item still has null as its output. That means not reported, not empty, so the
  // streamed output and its mark have to stay.
  cmd["status"] = "completed";
  cmd["exitCode"] = 2;
  cmd["durationMs"] = nullptr;
  t.applyItem("u1", cmd);
  bj::object row = *t.messages[0];
  EXPECT_EQ(row.at("outputTruncated"), true);
  EXPECT_EQ(Text(row, "output").size(), kOutputLimit);
  EXPECT_EQ(row.at("exitCode"), 2);
  // A null duration leaves the key out, while the exit code given beside it is taken over.
  EXPECT_FALSE(row.contains("durationMs"));

  // Real output replaces the streamed one completely. It is short, so the mark from the earlier
  // cut has to go as well.
  cmd["aggregatedOutput"] = "whole\n";
  t.applyItem("u1", cmd);
  row = *t.messages[0];
  EXPECT_EQ(row.at("outputTruncated"), false);
  EXPECT_EQ(Text(row, "text"), "make\nwhole\n");
}

// The record names turn u1, the turn that the detach test starts before it adds one of these.
std::shared_ptr<Interaction> Pending(const std::string& type, bool allow, bool decline) {
  auto i = std::make_shared<Interaction>();
  i->key = type + "-key";
  i->rawID = type == "approval" ? "7" : "\"q\"";
  i->allow = allow;
  i->record = bj::object{{"id", i->key},      {"turnId", "u1"},          {"type", type},
                         {"canAccept", allow}, {"canDecline", decline}, {"canCancel", false}};
  return i;
}

TEST(History, RealTurnsOldestFirst) {
  bj::array newest = LiveTurnsNewestFirst();
  // The recorded reply lists the newest turn first, but addHistory expects the oldest first.
  // Passed on unreversed, the rows would stand in the wrong order and the wrong turn would decide
  // the status.
  bj::array oldest(newest.rbegin(), newest.rend());
  ThreadState t = fromNative(LiveThread(), false, {});
  t.addHistory(oldest);
  EXPECT_EQ(t.status, "stopped");  // the last turn was interrupted
  EXPECT_FALSE(t.locked);
  EXPECT_EQ(t.oldTurns.size(), 4u);
  ThreadRecord r = t.snapshotFor(true, false);
  std::vector<std::string> kinds;
  for (const Message& m : r.messages) kinds.push_back(Text(*m, "kind"));
  // The extra parentheses keep the macro from splitting the braced list at its commas. The last
  // turn ends with the user's message because it was interrupted.
  EXPECT_EQ(kinds, (std::vector<std::string>{"userMessage", "agentMessage", "userMessage", "commandExecution",
                                             "agentMessage", "userMessage", "fileChange", "agentMessage",
                                             "userMessage", "commandExecution", "agentMessage", "userMessage"}));
  EXPECT_EQ(Text(*r.messages[1], "text"), "Hello from the fake model!");
  EXPECT_EQ(Text(*r.messages[6], "text"), "add /home/user/zarn-run/work/hello.txt");
  EXPECT_EQ(Text(*r.messages[9], "status"), "failed");

  // An active turn that this engine does not drive locks the thread.
  ThreadState running = fromNative(LiveThread(), false, {});
  // The history holds nothing but this running turn, so the lock and its reason can only come from
  // it.
  running.addHistory(bj::array{Turn("u9", "inProgress")});
  EXPECT_TRUE(running.locked);
  EXPECT_EQ(running.reason, "原会话有活动轮次，未接入实时控制");
}

// Every field that detach has to reset is first given another value; otherwise a check could pass
// on a default.
TEST(Thread, DetachEndsControlAndKeepsStreamedText) {
  ThreadState t;
  t.owner = true;
  t.applyTurn(Turn("u1", "inProgress"));
  t.applyItem("u1", bj::object{{"type", "agentMessage"}, {"id", "m"}, {"text", ""}});
  t.appendText(0, "partial");
  t.interactions.push_back(Pending("question", true, false));
  t.desktopRequests.insert("1");
  t.stopping = true;
  // Not the default time, so the reset is visible. EngineCore::updateIdleLocked reads an unknown
  // status with a default time and an unfinished turn as an open outcome, and refuses the update.
  t.fetched = base::TimePoint{} + std::chrono::seconds(1);
  t.detach("原会话已关闭");
  EXPECT_FALSE(t.owner);
  EXPECT_TRUE(t.locked);
  EXPECT_FALSE(t.stopping);
  EXPECT_EQ(t.status, "unknown");
  EXPECT_EQ(t.reason, "原会话已关闭");
  EXPECT_EQ(t.fetched, base::TimePoint{});
  EXPECT_TRUE(t.interactions.empty());
  EXPECT_TRUE(t.desktopRequests.empty());
  EXPECT_FALSE(t.streamText);
  // The streamed text has to be written into the record before the stream is dropped, or "partial"
  // would be lost.
  EXPECT_EQ(Text(*t.messages[0], "text"), "partial");
  EXPECT_EQ(t.snapshot().at("canWrite"), false);
}

// An interrupted turn with a start but no end may still be going on in another client, so it is
// shown as running and `estimated` marks that as a guess. With an end time, or without any start,
// it counts as stopped.
TEST(Thread, ExternalStatusShowsAStoppedOpenTurnAsRunning) {
  struct Case {
    const char* name;
    bj::object turn;
    const char* status;
    bool estimated;
  } cases[] = {
      {"stopped with a start only", Turn("u1", "interrupted"), "running", true},
      {"stopped with an end", bj::object{{"id", "u1"}, {"status", "interrupted"}, {"startedAt", 5}, {"completedAt", 9}},
       "stopped", false},
      {"stopped without a start", bj::object{{"id", "u1"}, {"status", "interrupted"}}, "stopped", false},
      {"completed", Turn("u1", "completed"), "completed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ThreadState t;
    t.externalStatus(&c.turn);
    EXPECT_EQ(t.status, c.status);
    EXPECT_EQ(t.estimated, c.estimated);
  }
  // With no turn to judge by, the status is unknown rather than a guess.
  ThreadState t;
  t.markExternal();
  EXPECT_EQ(t.status, "unknown");
  EXPECT_EQ(t.reason, "原会话由其他客户端管理，当前无法连接原生队列");
}

TEST(TakeOverHold, HoldsBackAtMost512Messages) {
  TakeOverHold j;
  Envelope e;
  e.Method = "item/started";
  // Exactly 512 events still fit. The next one is not stored but sets the flag, which tells that
  // the held list has a gap.
  for (int i = 0; i < 512; ++i) j.hold(e);
  EXPECT_FALSE(j.overflow);
  j.hold(e);
  EXPECT_TRUE(j.overflow);
  EXPECT_EQ(j.events.size(), 512u);
}

}  // namespace
}  // namespace zarn::session
