// Approvals and questions as interactions: what may be accepted, what the
// record shows, the answers built for Codex, and the folder checks that
// withdraw an acceptance when the project changed underneath it.
#include "core/session/internal/interactions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/base/json.h"
#include "core/session/internal/client.h"
#include "core/session/internal/thread.h"
#include "tests/support/test_support.h"

namespace zarn::session {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// The one turn SetUp puts in progress. Ask and FileRow name it too, so requests and rows land on
// the running turn unless a test says otherwise.
constexpr const char* kTurn = "turn-1";

// Fixture for prompt(). It holds a real folder tree plus an in-memory thread, so path checks run
// against the file system without a Codex process. A test shapes the thread or the params, calls
// Ask, then reads the resulting interaction or asks it for a response.
class Prompt : public ::testing::Test {
 protected:
  // Lays out the project with sibling folders beside it and a link inside it, then makes the
  // thread owned with one turn in progress. Without the owner flag and the running turn, prompt
  // would have no interaction to give.
  void SetUp() override {
    proj_ = tmp_.Sub("proj");
    fs::create_directories(proj_ + "/src");
    fs::create_directories(tmp_.Sub("PROJ"));  // another folder on Linux, not the project
    fs::create_directories(tmp_.Sub("other"));
    // A path whose text lies under the project but which leads to a sibling folder, so a check on
    // the text alone would pass it.
    fs::create_symlink(tmp_.Sub("other"), proj_ + "/linked");
    t_.id = "thread-1";
    t_.cwd = proj_;
    t_.owner = true;
    t_.applyTurn(bj::object{{"id", kTurn}, {"status", "inProgress"}, {"startedAt", 1'700'000'000}});
  }

  // Builds the envelope as the reader would deliver it and hands it to prompt. The interaction is
  // only returned, not added to t_.interactions; a test that needs it on the thread must push it
  // there itself.
  std::shared_ptr<Interaction> Ask(const std::string& method, bj::object params, const std::string& id = "7") {
    // emplace keeps a member that is already present, so a test can put its own "threadId" or
    // "turnId" in params and it survives. Assigning with [] here would overwrite it.
    params.emplace("threadId", t_.id);
    params.emplace("turnId", kTurn);
    Envelope env;
    env.ID = id;
    env.Method = method;
    env.Params = std::move(params);
    return prompt(id, env, t_);
  }
  bj::object Command(const std::string& cwd, const std::string& command = "/bin/bash -lc 'make'") {
    return bj::object{{"command", command}, {"cwd", cwd}, {"reason", "needs the network"}};
  }
  // A file-change row `item` of the running turn with these changes.
  void FileRow(const std::string& item, bj::array changes) {
    t_.applyItem(kTurn, bj::object{{"type", "fileChange"}, {"id", item}, {"status", "inProgress"},
                                   {"changes", std::move(changes)}});
  }
  // One entry of a row's "changes". The move target sits inside "kind" as "move_path" and is left
  // out when empty. No pairing is checked here, so tests can build a move on an "add" or a
  // "delete".
  static bj::object Change(const std::string& path, const std::string& kind, const std::string& move = "") {
    bj::object k{{"type", kind}};
    if (!move.empty()) k["move_path"] = move;
    return bj::object{{"path", path}, {"kind", std::move(k)}, {"diff", "+x\n"}};
  }
  // True only when the internal flag and the public record both allow acceptance. A false result
  // also covers a null interaction or just one of the two being off, so tests that expect a
  // refusal first assert that the interaction exists.
  static bool Accepts(const std::shared_ptr<Interaction>& i) {
    return i && i->allow && i->record.at("canAccept") == true;
  }
  static std::string Detail(const std::shared_ptr<Interaction>& i) { return base::json::str(&i->record, "detail"); }

  zarn::testing::TempDir tmp_;
  std::string proj_;
  ThreadState t_;
};

TEST_F(Prompt, CommandApprovalRecord) {
  // The id is raw JSON text, so a string id carries its own quotes. They must still be in rawID,
  // because the answer echoes that text to Codex.
  auto i = Ask("item/commandExecution/requestApproval", Command(proj_ + "/src"), "\"req-1\"");
  ASSERT_TRUE(i);
  EXPECT_EQ(i->key.size(), 32u);
  EXPECT_EQ(i->key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(i->rawID, "\"req-1\"");
  // For a command the only target is its working folder; paths inside the command text are not
  // looked at.
  EXPECT_EQ(i->targets, std::vector<std::string>{proj_ + "/src"});
  EXPECT_TRUE(i->project.has_value());
  bj::object want{{"id", i->key},
                  {"turnId", kTurn},
                  {"type", "approval"},
                  {"title", "确认执行命令"},
                  {"detail", "needs the network\n" + proj_ + "/src\n/bin/bash -lc 'make'"},
                  {"canAccept", true},
                  {"canDecline", true},
                  {"canCancel", true}};
  // Object equality in Boost.JSON ignores the order of members, which is why the serialised text
  // is compared as well.
  EXPECT_EQ(i->record, want);
  EXPECT_EQ(base::json::Write(*i->view()), base::json::Write(want));  // and in that order

  // Two requests never share a public id.
  EXPECT_NE(Ask("item/commandExecution/requestApproval", Command(proj_))->key, i->key);
}

// Starts from an acceptable command in the project folder and alters one member per case. Each
// refusal still yields an interaction, only one that cannot be accepted.
TEST_F(Prompt, CommandApprovalIsAcceptableOnlyInsideTheProjectAndPlainlyLocal) {
  struct Case {
    const char* name;
    std::function<void(bj::object&)> change;
    bool accept;
  };
  const std::string proj = proj_;
  const std::string upper = tmp_.Sub("PROJ");
  // Some cases defeat simple text checks: "proj-old" begins with the project path but is a
  // sibling, and "proj/../other" begins with "proj/" but resolves outside. For the extra members
  // presence matters: an empty additionalPermissions object refuses, while null counts as absent.
  // A folder that does not exist yet is fine as long as it would lie inside.
  const Case cases[] = {
      {"the project itself", [](bj::object&) {}, true},
      {"a folder not made yet", [&](bj::object& p) { p["cwd"] = proj + "/new/deeper"; }, true},
      {"relative cwd", [](bj::object& p) { p["cwd"] = "src"; }, false},
      {"outside", [&](bj::object& p) { p["cwd"] = tmp_.Sub("other"); }, false},
      {"same letters, other case", [&](bj::object& p) { p["cwd"] = upper; }, false},
      {"prefix but not inside", [&](bj::object& p) { p["cwd"] = proj + "-old"; }, false},
      {"through a link", [&](bj::object& p) { p["cwd"] = proj + "/linked"; }, false},
      {"climbing out", [&](bj::object& p) { p["cwd"] = proj + "/../other"; }, false},
      {"blank command", [](bj::object& p) { p["command"] = " \t"; }, false},
      {"network context", [](bj::object& p) { p["networkApprovalContext"] = bj::object{{"host", "x"}}; }, false},
      {"extra permissions", [](bj::object& p) { p["additionalPermissions"] = bj::object{}; }, false},
      {"null extra permissions", [](bj::object& p) { p["additionalPermissions"] = nullptr; }, true},
      {"local environment", [](bj::object& p) { p["environmentId"] = "local"; }, true},
      {"remote environment", [](bj::object& p) { p["environmentId"] = "remote-1"; }, false},
      {"kind command", [](bj::object& p) { p["kind"] = "command"; }, true},
      {"other kind", [](bj::object& p) { p["kind"] = "network"; }, false},
  };
  for (const Case& c : cases) {
    // A new object per case, so one case's change cannot leak into the next.
    bj::object p = Command(proj_);
    c.change(p);
    auto i = Ask("item/commandExecution/requestApproval", p);
    ASSERT_TRUE(i) << c.name;
    EXPECT_EQ(Accepts(i), c.accept) << c.name;
    // The project is recorded exactly when the approval is acceptable, so a refused one has none.
    EXPECT_EQ(i->project.has_value(), c.accept) << c.name;
    if (!c.accept) {
      // rfind with position 0 can match only at the start, so this is a prefix test. The same
      // first line is used for every refusal in the table, including those not about folders, such
      // as a blank command.
      EXPECT_EQ(Detail(i).rfind(std::string(kOutsideProject) + "\n", 0), 0u) << c.name << ": " << Detail(i);
      // Still answerable: declining and cancelling stay offered.
      EXPECT_EQ(i->record.at("canDecline"), true) << c.name;
    }
  }
}

// Covers how "availableDecisions" narrows what the record offers. A missing list leaves all three
// decisions open; a given list leaves only those it names.
TEST_F(Prompt, OfferedDecisions) {
  struct Case {
    const char* name;
    bj::value decisions;  // null: the member is left out
    bool accept, decline, cancel;
    bool noSingleAccept;
  };
  // In the third case the object entry is passed over: plain "accept" and "cancel" count, and
  // decline is off because it is not listed. A value that is not a list offers nothing, so even
  // declining is closed.
  const Case cases[] = {
      {"none given", nullptr, true, true, true, false},
      {"decline only", bj::array{"decline"}, false, true, false, true},
      {"as Codex 0.177.3 offers", bj::array{"accept", bj::object{{"acceptWithExecpolicyAmendment", {}}}, "cancel"},
       true, false, true, false},
      {"not a list", "accept", false, false, false, true},
  };
  for (const Case& c : cases) {
    bj::object p = Command(proj_);
    if (!c.decisions.is_null()) p["availableDecisions"] = c.decisions;
    auto i = Ask("item/commandExecution/requestApproval", p);
    ASSERT_TRUE(i) << c.name;
    EXPECT_EQ(Accepts(i), c.accept) << c.name;
    EXPECT_EQ(i->record.at("canDecline"), c.decline) << c.name;
    EXPECT_EQ(i->record.at("canCancel"), c.cancel) << c.name;
    // Compares two booleans, so the notice must be there when accept is not offered and must be
    // missing when it is.
    EXPECT_EQ(Detail(i).rfind(std::string(kNoSingleAccept) + "\n", 0) == 0, c.noSingleAccept) << c.name;
  }
}

TEST_F(Prompt, NoInteractionOffTheRunningTurnOrForOtherRequests) {
  EXPECT_FALSE(Ask("item/permissions/requestApproval", Command(proj_)));
  bj::object p = Command(proj_);
  // Set before Ask, which leaves it alone, so the request names a turn other than the running one.
  p["turnId"] = "turn-0";
  EXPECT_FALSE(Ask("item/commandExecution/requestApproval", p));
  // Ends the running turn for the rest of the test, so this check has to come last: every later
  // request would be refused for that reason alone.
  t_.applyTurn(bj::object{{"id", kTurn}, {"status", "completed"}});
  EXPECT_FALSE(Ask("item/commandExecution/requestApproval", Command(proj_)));
}

// A file-change request carries only an item id; the paths come from the row applied beforehand.
// One bad path refuses the whole row.
TEST_F(Prompt, FileChangeApprovalCoversEveryPathOfTheRow) {
  struct Case {
    const char* name;
    bj::array changes;
    bool accept;
  };
  const std::string p = proj_;
  // A relative path is accepted here, unlike a command's relative cwd. A move target is valid only
  // with "update" and must itself lie inside the project. An empty list refuses, since there is
  // nothing to approve.
  const Case cases[] = {
      {"new file in a new folder", {Change(p + "/src/new/a.txt", "add")}, true},
      {"update, delete and a move inside",
       {Change(p + "/src/a.txt", "update", p + "/src/b.txt"), Change(p + "/old.txt", "delete")}, true},
      {"relative path inside", {Change("src/a.txt", "add")}, true},
      {"no changes", bj::array{}, false},
      {"one path outside", {Change(p + "/a.txt", "add"), Change(tmp_.Sub("other/a.txt"), "add")}, false},
      {"other case", {Change(tmp_.Sub("PROJ/a.txt"), "add")}, false},
      {"through a link", {Change(p + "/linked/a.txt", "update")}, false},
      {"move with add", {Change(p + "/a.txt", "add", p + "/b.txt")}, false},
      {"move with delete", {Change(p + "/a.txt", "delete", p + "/b.txt")}, false},
      {"move outside", {Change(p + "/a.txt", "update", tmp_.Sub("other/b.txt"))}, false},
      {"unknown kind", {Change(p + "/a.txt", "chmod")}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Rows stay on the thread between cases, so each case takes a new id, from call_1 to call_11,
    // and cannot pick up an earlier row's changes.
    std::string item = "call_" + std::to_string(++n);
    FileRow(item, c.changes);
    auto i = Ask("item/fileChange/requestApproval", {{"itemId", item}, {"reason", "write it"}, {"grantRoot", nullptr}});
    ASSERT_TRUE(i) << c.name;
    EXPECT_EQ(Accepts(i), c.accept) << c.name;
    EXPECT_EQ(i->fileItem, item);
    EXPECT_EQ(base::json::str(&i->record, "title"), "确认文件修改");
    if (c.accept) {
      // The detail is the reason followed by the row's own message text. back() is that row
      // because FileRow has just added it.
      EXPECT_EQ(Detail(i), "write it\n" + base::json::str(t_.messages.back().get(), "text")) << c.name;
      EXPECT_FALSE(i->targets.empty());
    }
  }
}

// An empty grantRoot counts as none, but a named one refuses, even when it is the project folder
// itself.
TEST_F(Prompt, FileChangeApprovalNeedsItsOpenRowAndNoGrantRoot) {
  FileRow("call_1", {Change(proj_ + "/a.txt", "add")});
  EXPECT_TRUE(Accepts(Ask("item/fileChange/requestApproval", {{"itemId", "call_1"}, {"grantRoot", ""}})));
  EXPECT_FALSE(Accepts(Ask("item/fileChange/requestApproval", {{"itemId", "call_1"}, {"grantRoot", proj_}})));

  // With no such row the paths are unknown, so acceptance is off and the detail holds only the
  // notice and the reason, with no change text.
  auto missing = Ask("item/fileChange/requestApproval", {{"itemId", "call_9"}, {"reason", "why"}});
  ASSERT_TRUE(missing);
  EXPECT_FALSE(Accepts(missing));
  EXPECT_EQ(Detail(missing), std::string(kOutsideProject) + "\nwhy");

  // The row is still among the messages; marking its item as finished is enough to refuse.
  t_.finishedItems.insert("call_1");
  EXPECT_FALSE(Accepts(Ask("item/fileChange/requestApproval", {{"itemId", "call_1"}})));
}

// Shows how Codex's question maps to the public record. Options split into two parallel lists, and
// a missing description becomes "", so index n means the same option in both: "Blue" pairs with
// "". Null options give two empty lists, and a missing isOther becomes false.
TEST_F(Prompt, QuestionRecord) {
  bj::array qs{
      bj::object{{"id", "color"},
                 {"header", "Colour"},
                 {"question", "Which colour?"},
                 {"isOther", true},
                 {"isSecret", false},
                 {"options", bj::array{{{"label", "Red"}, {"description", "warm"}}, {{"label", "Blue"}}}}},
      bj::object{{"id", "name"}, {"header", ""}, {"question", "Your name?"}, {"options", nullptr}},
  };
  auto i = Ask("item/tool/requestUserInput", {{"itemId", "call_q"}, {"questions", qs}});
  ASSERT_TRUE(i);
  EXPECT_TRUE(Accepts(i));
  // A question concerns no folder, so there is no project to check later.
  EXPECT_FALSE(i->project.has_value());
  bj::object want{{"id", i->key},
                  {"turnId", kTurn},
                  {"type", "question"},
                  {"title", "Codex 需要你的回答"},
                  {"detail", ""},
                  {"canAccept", true},
                  {"questions",
                   bj::array{bj::object{{"id", "color"},
                                        {"header", "Colour"},
                                        {"question", "Which colour?"},
                                        {"options", bj::array{"Red", "Blue"}},
                                        {"optionDescriptions", bj::array{"warm", ""}},
                                        {"isOther", true}},
                             bj::object{{"id", "name"},
                                        {"header", ""},
                                        {"question", "Your name?"},
                                        {"options", bj::array{}},
                                        {"optionDescriptions", bj::array{}},
                                        {"isOther", false}}}}};
  // Compared as text, so the order of members is part of the expectation. The record has no
  // canDecline or canCancel.
  EXPECT_EQ(base::json::Write(i->record), base::json::Write(want));
}

TEST_F(Prompt, MalformedQuestionsGiveNoInteraction) {
  // Lays the extra members over a well-formed question, so each case breaks one thing only.
  auto q = [](bj::object extra) {
    bj::object o{{"id", "a"}, {"question", "Why?"}};
    for (auto& kv : extra) o[kv.key()] = kv.value();
    return bj::value(std::move(o));
  };
  struct Case {
    const char* name;
    bj::value questions;
  };
  // One bad question drops the whole request. Ids must be unique because answers are keyed by
  // them, and labels must be unique because a chosen option is sent back as its label. isSecret
  // refuses for true and also for a value that is not a boolean.
  const Case cases[] = {
      {"no questions", bj::array{}},
      {"not a list", bj::object{}},
      {"an entry that is no object", bj::array{"Why?"}},
      {"the same id twice", bj::array{q({}), q({})}},
      {"blank id", bj::array{q({{"id", " "}})}},
      {"blank question", bj::array{q({{"question", ""}})}},
      {"secret", bj::array{q({{"isSecret", true}})}},
      {"secret given oddly", bj::array{q({{"isSecret", "no"}})}},
      {"options not a list", bj::array{q({{"options", "Red"}})}},
      {"blank label", bj::array{q({{"options", bj::array{{{"label", ""}}}}})}},
      {"repeated label", bj::array{q({{"options", bj::array{{{"label", "Red"}}, {{"label", "Red"}}}}})}},
      {"option without label", bj::array{q({{"options", bj::array{"Red"}}})}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(Ask("item/tool/requestUserInput", {{"questions", c.questions}})) << c.name;
  }
  // The counterpart that must pass: it shows that the base question is valid and that a null
  // isSecret counts as absent.
  EXPECT_TRUE(Ask("item/tool/requestUserInput", {{"questions", bj::array{q({{"isSecret", nullptr}})}}}));
}

TEST_F(Prompt, AcceptanceIsWithdrawnWhenTheProjectFolderIsMadeAgain) {
  auto i = Ask("item/commandExecution/requestApproval", Command(proj_ + "/src"));
  ASSERT_TRUE(Accepts(i));
  // The check passes while nothing has changed, so the failure below comes from the folder being
  // replaced.
  EXPECT_TRUE(i->verifyTargets(proj_));

  // A new folder at the same path, which on ext4 gets the freed inode back.
  fs::remove_all(proj_);
  fs::create_directories(proj_ + "/src");
  // verifyTargets does more than report: on failure it also withdraws the acceptance, as the next
  // two checks show.
  EXPECT_FALSE(i->verifyTargets(proj_));
  EXPECT_FALSE(Accepts(i));
  EXPECT_EQ(Detail(i).rfind(std::string(kTargetsChanged) + "\n", 0), 0u) << Detail(i);
  // Withdrawn for good.
  EXPECT_FALSE(i->verifyTargets(proj_));
  // The search starts at 1 to skip the notice at the front. A second failed check must not put the
  // reason there again.
  EXPECT_EQ(Detail(i).find(kTargetsChanged, 1), std::string::npos);
}

TEST_F(Prompt, AcceptanceIsWithdrawnWhenATargetBecomesALink) {
  FileRow("call_1", {Change(proj_ + "/src/a.txt", "add")});
  auto i = Ask("item/fileChange/requestApproval", {{"itemId", "call_1"}});
  ASSERT_TRUE(Accepts(i));
  // The project folder stays the same; only a parent of the target changes. The target's text
  // still reads as inside the project, but it now leads to the other folder.
  fs::remove_all(proj_ + "/src");
  fs::create_directory_symlink(tmp_.Sub("other"), proj_ + "/src");
  EXPECT_FALSE(i->verifyTargets(proj_));
  EXPECT_FALSE(Accepts(i));
}

TEST_F(Prompt, RetiredPatchCannotBeAccepted) {
  FileRow("call_1", {Change(proj_ + "/a.txt", "add")});
  // retirePatch reaches approvals through the thread's own list, so the interaction must be stored
  // there first.
  t_.interactions.push_back(Ask("item/fileChange/requestApproval", {{"itemId", "call_1"}}));
  ASSERT_TRUE(Accepts(t_.interactions.back()));
  t_.retirePatch("call_1");
  EXPECT_FALSE(Accepts(t_.interactions.back()));
  EXPECT_EQ(Detail(t_.interactions.back()).rfind(std::string(kRetireReason) + "\n", 0), 0u);
  // Nothing on disk changed, yet the check fails: an acceptance once withdrawn is not restored by
  // intact folders.
  EXPECT_FALSE(t_.interactions.back()->verifyTargets(proj_));
}

// An approval takes only the decisions its record offers. "answer" belongs to questions, and
// unknown or empty words fail with the same error.
TEST_F(Prompt, ApprovalResponses) {
  auto open = Ask("item/commandExecution/requestApproval", Command(proj_));
  bj::object onlyDecline = Command(proj_);
  onlyDecline["availableDecisions"] = bj::array{"decline"};
  auto narrow = Ask("item/commandExecution/requestApproval", onlyDecline);
  struct Case {
    std::shared_ptr<Interaction> i;
    const char* decision;
    bool ok;
  };
  const Case cases[] = {
      {open, "accept", true},   {open, "decline", true},  {open, "cancel", true},
      {open, "answer", false},  {open, "approve", false}, {open, "", false},
      {narrow, "accept", false}, {narrow, "decline", true}, {narrow, "cancel", false},
  };
  for (const Case& c : cases) {
    // Building a response does not use up the interaction; the same one is asked repeatedly here.
    auto r = c.i->response({{"decision", c.decision}});
    ASSERT_EQ(r.ok(), c.ok) << c.decision;
    if (c.ok) {
      EXPECT_EQ(*r, (bj::object{{"decision", c.decision}}));
    } else {
      EXPECT_TRUE(base::Is(r.error(), errDecision)) << c.decision;
    }
  }
}

TEST_F(Prompt, QuestionResponses) {
  // Three kinds of question: a fixed choice, free text without options, and a choice that also
  // takes other text through isOther.
  bj::array qs{
      bj::object{{"id", "pick"}, {"question", "Pick one"}, {"options", bj::array{{{"label", "Red"}}, {{"label", "Blue"}}}}},
      bj::object{{"id", "free"}, {"question", "Anything"}},
      bj::object{{"id", "other"}, {"question", "Or else"}, {"isOther", true}, {"options", bj::array{{{"label", "A"}}}}},
  };
  auto i = Ask("item/tool/requestUserInput", {{"questions", qs}});
  ASSERT_TRUE(i);
  auto answers = [](bj::object a) { return bj::object{{"decision", "answer"}, {"answers", std::move(a)}}; };
  // Exactly at the limit and still accepted; the "too long" case adds one character. The text is
  // plain ASCII, so this does not show whether the limit counts bytes or characters.
  const std::string longest(kAnswerLimit, 'x');

  auto ok = i->response(answers({{"pick", "Blue"}, {"free", longest}, {"other", "my own"}}));
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  // Codex gets each answer wrapped as a one-element list under its question's id, although the
  // caller passes plain strings.
  bj::object want{{"answers",
                   {{"pick", {{"answers", bj::array{"Blue"}}}},
                    {"free", {{"answers", bj::array{bj::value(longest)}}}},
                    {"other", {{"answers", bj::array{"my own"}}}}}}};
  EXPECT_EQ(*ok, want);

  struct Case {
    const char* name;
    bj::object params;
    const base::Sentinel* want;
  };
  // The number of answers is judged apart from their keys: "fre" for "free" keeps the count at
  // three, so it fails as a missing answer and not as a wrong count. Options match by exact case,
  // so "red" is not "Red".
  const Case cases[] = {
      {"approval decision", {{"decision", "accept"}, {"answers", bj::object{}}}, &errDecision},
      {"no answers", {{"decision", "answer"}}, &errAnswerCount},
      {"one too many", answers({{"pick", "Red"}, {"free", "x"}, {"other", "A"}, {"extra", "x"}}), &errAnswerCount},
      {"one too few", answers({{"pick", "Red"}, {"free", "x"}}), &errAnswerCount},
      {"a list for a text", answers({{"pick", "Red"}, {"free", bj::array{"x"}}, {"other", "A"}}), &errAnswerMissing},
      {"a wrong key", answers({{"pick", "Red"}, {"fre", "x"}, {"other", "A"}}), &errAnswerMissing},
      {"blank", answers({{"pick", "Red"}, {"free", " \n"}, {"other", "A"}}), &errAnswerMissing},
      {"too long", answers({{"pick", "Red"}, {"free", longest + "x"}, {"other", "A"}}), &errAnswerMissing},
      {"not an option", answers({{"pick", "red"}, {"free", "x"}, {"other", "A"}}), &errAnswerOption},
  };
  for (const Case& c : cases) {
    auto r = i->response(c.params);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(base::Is(r.error(), *c.want)) << c.name << ": " << r.error().text();
  }
  // The reverse mix-up: an "answer" sent to a command approval fails on the decision, whatever
  // answers come with it.
  EXPECT_TRUE(base::Is(Ask("item/commandExecution/requestApproval", Command(proj_))
                           ->response(answers({{"pick", "Red"}}))
                           .error(),
                       errDecision));
}

TEST(ApprovalProject, IsTheFolderItselfNeverALink) {
  zarn::testing::TempDir tmp;
  fs::create_directories(tmp.Sub("p"));
  // The link points to a valid folder, so its refusal below is due to the link itself and not to
  // what it leads to.
  fs::create_directory_symlink(tmp.Sub("p"), tmp.Sub("l"));
  zarn::testing::WriteFile(tmp.Sub("f"), "");
  EXPECT_TRUE(approvalProject(tmp.Sub("p")).has_value());
  // A trailing slash must give an equal value, or the same folder spelled in two ways would look
  // replaced.
  EXPECT_EQ(approvalProject(tmp.Sub("p") + "/"), approvalProject(tmp.Sub("p")));
  EXPECT_FALSE(approvalProject(tmp.Sub("l")).has_value());
  EXPECT_FALSE(approvalProject(tmp.Sub("f")).has_value());
  EXPECT_FALSE(approvalProject(tmp.Sub("none")).has_value());
  EXPECT_FALSE(approvalProject("").has_value());
  EXPECT_FALSE(approvalProject("relative").has_value());
}

}  // namespace
}  // namespace zarn::session
