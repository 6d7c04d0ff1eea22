// Frames over the recorded real thread and threads amplified from it, and
// the cutting rules on small hand-made records.
#include "core/agent/views/frame.h"

#include <gtest/gtest.h>

#include <set>

#include "core/agent/views/errors.h"
#include "core/agent/views/testing/fixture.h"
#include "core/agent/views/thread_views.h"
#include "core/agent/views/view_text.h"
#include "core/base/encoding.h"

namespace zarn::agent {
namespace {

namespace bj = boost::json;
namespace json = base::json;
using testing::Amplified;
using testing::PagedThreadEngine;
using testing::Key;
using testing::Recorded;
using testing::ViewParams;

// Checks frames in two ways. The parameterized test reads whole threads through ThreadViews over a
// paged engine: the first frame gives a cursor that leads to older pages, and detail and controls
// tokens that are traded for chunked item reads. Each of those follow-up reads has to use the
// ThreadViews and the scope that issued its token. The FrameCuts tests skip the engine, hand small
// records straight to a FrameBuilder, and look up the resulting tokens in the registry they share
// with it.
base::Context Background() { return base::Context::Background(); }

// Measures the frame inside its "data" wrapper, so the budgets checked below cover the wrapper's
// bytes too.
size_t ReplySize(const bj::object& frame) { return jsonSize(bj::object{{"data", frame}}); }

// The whole JSON text of an item, read chunk by chunk.
std::string ReadItem(ThreadViews& views, PagedThreadEngine& engine, const bj::object& params,
                     const std::string& scope, const std::string& token) {
  // Starts with a null offset and then follows nextOffset until a reply has none. The guard ends
  // the loop after 100 chunks, so a cursor that never finishes fails the comparison in the caller
  // instead of hanging the test.
  std::string whole;
  bj::value offset = nullptr;
  for (int guard = 0; guard < 100; ++guard) {
    bj::object p = params;
    p.erase("viewVersion");
    p.erase("preview");
    p["token"] = token;
    p["offset"] = offset;
    auto r = views.readView(Background(), "threadItem", p, scope, engine.Hooks());
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    // A fatal assertion cannot be used in a function that returns a value, so the loop has to stop
    // by itself before the failed result is dereferenced.
    if (!r.ok()) break;
    // Chunks are cut at byte offsets, possibly inside a UTF-8 character, so each one is decoded to
    // raw bytes before being appended.
    auto bytes = base::Base64Decode(json::str(&*r, "chunk"));
    EXPECT_TRUE(bytes.ok());
    EXPECT_LE(bytes->size(), kItemChunk);
    whole += *bytes;
    if (!r->contains("nextOffset")) break;
    offset = r->at("nextOffset");
  }
  return whole;
}

// Mirrors the pin rule of viewPage: the newest user message counts even without text, an assistant
// message only with text. Returns an empty string when the role has no such message, as in the
// fixture of tool rows.
std::string NewestWithText(const bj::array& list, const std::string& role) {
  // Testing before decrementing lets the unsigned index reach 0 without wrapping, and skips an
  // empty list.
  for (size_t i = list.size(); i-- > 0;) {
    if (json::str(&list[i], "role") == role &&
        (role == "user" || !json::str(&list[i], "text").empty())) {
      return Key(list[i]);
    }
  }
  return "";
}

struct Fixture {
  const char* name;
  bj::object record;
  size_t pageSize;  // of the engine's pages
};

// The list is built once, on the first call, and shared by the test cases, which therefore must
// only read it. Its order gives the fixture index used in the test parameter.
const std::vector<Fixture>& Fixtures() {
  static const std::vector<Fixture> kFixtures = [] {
    auto tools = [](const bj::object& m) { return json::str(&m, "role") == "tool"; };
    auto answers = [](const bj::object& m) { return json::str(&m, "role") != "tool"; };
    bj::object noisyHeader = Amplified(300);
    // The title is far over the 512 bytes a frame may show, and ends in characters that matter to
    // markup.
    noisyHeader["title"] = std::string(3000, 'T') + "<&>";
    // A newline takes at least two bytes in JSON, so this reason of 2,000 bytes needs 4,000 or
    // more in the frame. A budget counted on raw text would be overrun.
    noisyHeader["reason"] = std::string(2000, '\n');
    bj::array pending;
    // Forty entries with 400 bytes of detail and a 32-byte id make over 17,000 bytes of controls.
    // The ids use only six letters, so they repeat: entries 0 and 6 have the same one.
    for (int i = 0; i < 40; ++i) {
      pending.push_back(bj::object{{"id", std::string(32, 'a' + i % 6)},
                                   {"type", "approval"},
                                   {"turnId", "t"},
                                   {"title", "运行命令"},
                                   {"detail", std::string(400, 'd')},
                                   {"canAccept", true}});
    }
    noisyHeader["pending"] = pending;
    return std::vector<Fixture>{
        {"recorded", Recorded(), 1u << 30},
        {"3,000 messages", Amplified(3000), 40},
        {"long tool rows only", Amplified(150, tools), 20},
        {"answers only", Amplified(2000, answers), 200},
        {"long title, reason and controls", noisyHeader, 100},
    };
  }();
  return kFixtures;
}

// The order is fixed by the parameter: kind is the remainder of the division by 3.
constexpr const char* kKinds[] = {"regular", "small", "preview"};

// One case per fixture and kind of read: (fixture index) * 3 + kind.
class Frames : public ::testing::TestWithParam<int> {};

TEST_P(Frames, StayInTheirBudgetKeepTheNewestMessagesAndLeaveNothingUnreachable) {
  // Parameter 7, for example, gives fixture 7 / 3 = 2, the long tool rows, and kind 7 % 3 = 1, the
  // small read.
  const Fixture& f = Fixtures()[GetParam() / 3];
  const char* kind = kKinds[GetParam() % 3];
  SCOPED_TRACE(std::string(f.name) + ", " + kind);
  PagedThreadEngine engine(f.record, f.pageSize);
  ThreadViews views;
  bj::object params = ViewParams(f.record);
  // Comparing with a std::string compares the characters; two plain char pointers would compare
  // addresses.
  if (kind == std::string("small")) params["small"] = true;
  if (kind == std::string("preview")) params["preview"] = true;
  const std::string scope = readScope(params, 0, "");
  auto frame = views.readView(Background(), "thread", params, scope, engine.Hooks());
  ASSERT_TRUE(frame.ok()) << frame.error().text();
  // A regular reply may take 64 KiB; the small and the preview reads share a limit of 24 KiB.
  const size_t budget = kind == std::string("regular") ? 65536 : 24576;
  EXPECT_LE(ReplySize(*frame), budget);
  // 512 bytes of title plus the three bytes that an ellipsis takes in UTF-8.
  EXPECT_LE(json::str(&*frame, "title").size(), 512u + 3);

  // The newest user and assistant messages of the engine's page are in view.
  std::set<std::string> shown;
  for (const auto& e : frame->at("messages").as_array()) shown.insert(Key(e));
  // Pins are chosen from the messages the engine handed over, so the expectation comes from the
  // engine's newest page and not from the whole record.
  bj::object newestPage = engine.Read(Background(), bj::object{})->as_object();
  const bj::array& page = newestPage.at("messages").as_array();
  for (const char* role : {"user", "assistant"}) {
    const std::string newest = NewestWithText(page, role);
    // A fixture may lack a role altogether, and then there is nothing to expect for it.
    if (!newest.empty()) EXPECT_TRUE(shown.count(newest)) << role;
  }

  // Every message comes whole, in a frame or through its detail token,
  // walking the older pages back to the first.
  std::map<std::string, std::string> want;
  // The expected text is the viewJson form, the same one that itemChunk cuts into chunks, so both
  // ways of getting a message can be compared byte by byte.
  for (const auto& m : f.record.at("messages").as_array()) want[Key(m)] = viewJson(m.as_object());
  std::set<std::string> reached;
  bj::object current = *frame;
  // The limit only stops a cursor that goes round in circles. At 40 messages per engine page, the
  // 3,000 message thread needs at least 75 rounds, well below 500.
  for (int pages = 0; pages < 500; ++pages) {
    for (const auto& e : current.at("messages").as_array()) {
      const std::string key = Key(e);
      ASSERT_TRUE(want.count(key)) << key;
      if (e.as_object().contains("detailToken")) {
        EXPECT_EQ(e.at("partial"), true);
        // A message pinned in the first frame turns up again on the older page it belongs to; its
        // chunks need not be read twice.
        if (reached.count(key)) continue;
        EXPECT_TRUE(ReadItem(views, engine, params, scope, json::str(&e, "detailToken")) ==
                    want[key])
            << key;
      } else {
        // The pin mark is added by the frame and is not part of the record, so it is taken off a
        // copy before the comparison.
        bj::object whole = e.as_object();
        whole.erase("pinnedPreview");
        EXPECT_TRUE(viewJson(whole) == want[key])
            << key << " " << json::Write(whole).substr(0, 300);
      }
      reached.insert(key);
    }
    if (!current.contains("nextCursor")) break;
    bj::object older = params;
    older.erase("preview");
    // The cursor replaces the position only; the other parameters and the scope stay those of the
    // first read.
    older["cursor"] = current.at("nextCursor");
    auto next = views.readView(Background(), "thread", older, scope, engine.Hooks());
    ASSERT_TRUE(next.ok()) << next.error().text();
    // An older page has a limit of its own, 128 KiB, twice that of a regular first frame.
    EXPECT_LE(ReplySize(*next), 131072u);
    // Older pages are history: they carry no version, no stream to poll and no controls, and
    // canStop is false whatever the record says.
    EXPECT_FALSE(next->contains("bodyVersion") || next->contains("streamId") ||
                 next->contains("controlsToken"));
    EXPECT_EQ(next->at("canStop"), false);
    current = *next;
  }
  // Each key reached was asserted to be in the record, so equal counts mean that no message was
  // missed.
  EXPECT_EQ(reached.size(), want.size());

  // Controls that do not fit are replaced by a token. The frame then shows an empty pending list
  // with a flag, and the token must yield the complete controls text.
  if (frame->contains("controlsToken")) {
    std::string controls =
        ReadItem(views, engine, params, scope, json::str(&*frame, "controlsToken"));
    EXPECT_TRUE(controls == viewJson(controlsFor(f.record)));
    EXPECT_EQ(frame->at("controlsPending"), true);
    EXPECT_EQ(frame->at("pending"), bj::array());
  }
}

// Five fixtures times three kinds make 15. The range is not derived from the list, so a new
// fixture needs three more values here to be run.
INSTANTIATE_TEST_SUITE_P(FixturesAndReads, Frames, ::testing::Range(0, 15));

// Direct frame building on small records.
class FrameCuts : public ::testing::Test {
 protected:
  // Two neighbouring messages share a turn: m10 and m11 both belong to t5. The expected turn ids
  // below rely on this.
  static bj::object Msg(int i, const std::string& role, std::string text) {
    return bj::object{{"id", "m" + std::to_string(i)},
                      {"turnId", "t" + std::to_string(i / 2)},
                      {"role", role},
                      {"kind", role == "user" ? "userMessage" : "agentMessage"},
                      {"status", "completed"},
                      {"text", std::move(text)}};
  }
  static bj::object Record(bj::array messages) {
    return bj::object{{"id", "th"},
                      {"cwd", "/w"},
                      {"providerId", "codex"},
                      {"status", "idle"},
                      {"turnId", "t"},
                      {"canWrite", true},
                      {"canStop", true},
                      {"pending", bj::array()},
                      {"messages", std::move(messages)}};
  }
  // Fills in the options a test does not care about: version 1 and an empty engine cursor, which
  // stands for the newest page. Values the test sets are kept.
  base::Result<bj::object> Build(const bj::object& record, bj::object options = {}) {
    if (!options.contains("syncVersion")) options["syncVersion"] = 1;
    if (!options.contains("nativeCursor")) options["nativeCursor"] = "";
    return frames_.threadFrame("scope", options, record);
  }
  // Declared before frames_, which is built from it and from feed_; members are initialized in
  // this order. Tests look up tokens here that the builder has stored.
  ViewRegistry views_;
  syncfeed::Feed feed_;
  FrameBuilder frames_{views_, feed_};
};

TEST_F(FrameCuts, AThreadWithoutMessagesIsAnEmptyPageThatFollowsTheEngineCursor) {
  bj::object r = Record({});
  // A missing list counts as an empty one, while a member of the wrong type is refused, as a later
  // test checks.
  r.erase("messages");
  r["nextCursor"] = "older-page";
  auto f = Build(r);
  ASSERT_TRUE(f.ok()) << f.error().text();
  EXPECT_EQ(f->at("messages"), bj::array());
  EXPECT_EQ(f->at("messageCount"), 0);
  auto ref = views_.lookup(json::str(&*f, "nextCursor"), "scope", true);
  ASSERT_TRUE(ref.ok());
  EXPECT_EQ(ref->native, "older-page");
  // With no message shown there is no anchor, so the token holds the engine's cursor alone.
  EXPECT_TRUE(ref->id.empty());
}

TEST_F(FrameCuts, SixtyShortMessagesShowTheNewestFiftyAnchoredAtTheOldestOfThem) {
  bj::array list;
  for (int i = 0; i < 60; ++i) list.push_back(Msg(i, i % 2 ? "assistant" : "user", "m"));
  auto f = Build(Record(list));
  ASSERT_TRUE(f.ok()) << f.error().text();
  const bj::array& page = f->at("messages").as_array();
  ASSERT_EQ(page.size(), 50u);
  EXPECT_EQ(page.front().at("id"), "m10");
  EXPECT_EQ(page.back().at("id"), "m59");
  auto ref = views_.lookup(json::str(&*f, "nextCursor"), "scope", true);
  ASSERT_TRUE(ref.ok());
  // The anchor is the oldest message of the run: of m0 to m59 the page holds m10 to m59, and m10
  // has turn 10 / 2 = 5.
  EXPECT_EQ(ref->id, "m10");
  EXPECT_EQ(ref->turn, "t5");
}

TEST_F(FrameCuts, TheNewestUserMessageFarBackIsPinnedBeforeTheRun) {
  bj::array list;
  list.push_back(Msg(0, "user", "the question"));
  // With 71 messages the pinned m0 holds one of the 50 places, so the run gets 49: m22 to m70.
  for (int i = 1; i <= 70; ++i) list.push_back(Msg(i, "assistant", "step"));
  auto f = Build(Record(list));
  ASSERT_TRUE(f.ok()) << f.error().text();
  const bj::array& page = f->at("messages").as_array();
  ASSERT_EQ(page.size(), 50u);
  EXPECT_EQ(page.front().at("id"), "m0");
  EXPECT_EQ(page.front().at("pinnedPreview"), true);
  EXPECT_EQ(page[1].at("id"), "m22");
  EXPECT_EQ(page.back().at("id"), "m70");
  EXPECT_FALSE(
      list[0].as_object().contains("pinnedPreview"));  // the record's own object is untouched
  auto ref = views_.lookup(json::str(&*f, "nextCursor"), "scope", true);
  ASSERT_TRUE(ref.ok());
  // Older history continues from the run, not from the pin. An anchor at m0 would make m1 to m21
  // unreachable.
  EXPECT_EQ(ref->id, "m22");
}

TEST_F(FrameCuts, SummariesCutAnswersHeadAndTailAndToolsToTheirCommand) {
  // At 80,000 bytes the answer is over the whole regular budget. Different letters at both ends
  // show which part of it survives.
  bj::object bigAnswer = Msg(1, "assistant", std::string(40000, 'a') + std::string(40000, 'z'));
  bj::object tool{{"id", "c1"},
                  {"turnId", "t9"},
                  {"role", "tool"},
                  {"kind", "commandExecution"},
                  {"status", "completed"},
                  {"command", std::string(300, 'x')},
                  {"text", "out"},
                  {"exitCode", 0},
                  {"outputTruncated", true},
                  {"output", "o"}};
  // With neither command nor text, a tool row falls back to its kind. It gets a detail token
  // although it is tiny, because tool rows are always summarized.
  bj::object bare{
      {"id", "w1"}, {"turnId", "t9"}, {"role", "tool"}, {"kind", "webSearch"}, {"status", ""}};
  auto f = Build(Record({Msg(0, "user", "q"), bigAnswer, tool, bare}));
  ASSERT_TRUE(f.ok()) << f.error().text();
  const bj::array& page = f->at("messages").as_array();
  ASSERT_EQ(page.size(), 4u);
  const std::string answer = json::str(&page[1], "text");
  // The head ends in an ellipsis, a line with only an ellipsis follows, and then the tail starts.
  EXPECT_NE(answer.find("a…\n…\nz"), std::string::npos);
  EXPECT_EQ(page[1].at("partial"), true);
  EXPECT_EQ(json::str(&page[2], "text"), std::string(180, 'x') + "…");
  EXPECT_EQ(page[2].at("exitCode"), 0);
  EXPECT_EQ(page[2].at("outputTruncated"), true);
  EXPECT_FALSE(page[2].as_object().contains("output"));
  EXPECT_EQ(json::str(&page[3], "text"), "webSearch");
  EXPECT_TRUE(page[3].as_object().contains("detailToken"));
}

TEST_F(FrameCuts, LargeControlsOfASmallFrameTravelAsAToken) {
  bj::array pending;
  // The details alone come to 20 * 300 = 6,000 bytes, too much for the small frame but not for the
  // regular one below.
  for (int i = 0; i < 20; ++i)
    pending.push_back(bj::object{{"id", std::to_string(i)}, {"detail", std::string(300, 'd')}});
  bj::object r = Record({Msg(0, "user", "q")});
  r["pending"] = pending;
  r["canRespond"] = true;
  r["externalQueue"] = true;
  auto f = Build(r, {{"small", true}, {"enrich", true}});
  ASSERT_TRUE(f.ok()) << f.error().text();
  EXPECT_EQ(f->at("controlsPending"), true);
  EXPECT_EQ(f->at("pending"), bj::array());
  // The record allows writing and responding, but a frame without its controls reports these
  // abilities as false.
  EXPECT_EQ(f->at("canWrite"), false);
  EXPECT_EQ(f->at("canRespond"), false);
  EXPECT_EQ(f->at("canSteer"), false);
  EXPECT_FALSE(f->contains("externalQueue"));
  auto ref = views_.lookup(json::str(&*f, "controlsToken"), "scope", false);
  ASSERT_TRUE(ref.ok());
  EXPECT_TRUE(ref->enrich);
  // itemChunk computes the version the same way, from the record and the controls text, so the
  // token stops matching once either gives a different version.
  EXPECT_EQ(ref->version, controlsVersion(r, viewJson(controlsFor(r))));
  // The same controls fit a regular frame.
  auto regular = Build(r);
  ASSERT_TRUE(regular.ok());
  EXPECT_FALSE(regular->contains("controlsToken"));
  EXPECT_EQ(regular->at("pending"), pending);
}

TEST_F(FrameCuts, HistoryAndPreviewFramesCarryTheReducedHeader) {
  bj::object r = Record({Msg(0, "user", "q"), Msg(1, "assistant", "a")});
  r["model"] = "gpt";
  // The cursor option is what makes this a history frame; the record is the same in all three
  // builds.
  auto history = Build(r, {{"cursor", "tok"}, {"nativeCursor", "c1"}});
  ASSERT_TRUE(history.ok()) << history.error().text();
  // The abilities are present and false, whereas the members in the next loop are absent
  // altogether.
  for (const char* k : {"canWrite", "canStop", "canRespond", "canSteer"})
    EXPECT_EQ(history->at(k), false) << k;
  for (const char* k : {"model", "pending", "bodyVersion", "streamId", "syncMode", "preview"}) {
    EXPECT_FALSE(history->contains(k)) << k;
  }
  auto preview = Build(r, {{"preview", true}});
  ASSERT_TRUE(preview.ok());
  EXPECT_EQ(preview->at("preview"), true);
  // The version of a preview covers its messages only, so a change in the header alone leaves it
  // as it is.
  EXPECT_EQ(json::str(&*preview, "bodyVersion"),
            viewHash(viewJson(preview->at("messages").as_array())));
  EXPECT_FALSE(preview->contains("streamId") || preview->contains("model"));
  auto fresh = Build(r);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->at("syncMode"), "snapshot");
  EXPECT_EQ(fresh->at("model"), "gpt");
  EXPECT_EQ(fresh->at("viewVersion"), 2);
}

TEST_F(FrameCuts, RecordsThatCannotBeFramedAreRefused) {
  bj::object longId = Msg(0, "user", "q");
  longId["id"] = std::string(1025, 'i');
  bj::object noTurn = Msg(0, "user", "q");
  // A missing turn id gives the same error as an overlong id, since keyOk makes one check of both.
  noTurn.erase("turnId");
  bj::object hugeHeader = Record({Msg(0, "user", "q")});
  hugeHeader["model"] = std::string(60000, 'm');
  bj::object cursorTooLong = Record({Msg(0, "user", "q")});
  cursorTooLong["nextCursor"] = std::string(4097, 'c');
  bj::object sameCursor = Record({Msg(0, "user", "q")});
  // Equal to the cursor this page was read with, so following it would lead back to the same page
  // again and again.
  sameCursor["nextCursor"] = "c1";
  struct Case {
    const char* name;
    bj::object record;
    const base::Sentinel& want;
  } cases[] = {
      {"messages not a list",
       [] {
         bj::object r = Record({});
         r["messages"] = "x";
         return r;
       }(),
       errViewChanged},
      {"a message not an object", Record({1}), errViewChanged},
      {"message id too long", Record({longId}), errTooLarge},
      {"message without turn", Record({noTurn}), errTooLarge},
      {"header leaves under 4 KiB", hugeHeader, errTooLarge},
      {"engine cursor too long", cursorTooLong, errViewChanged},
      {"engine cursor equal to the page's", sameCursor, errViewChanged},
  };
  for (const auto& c : cases) {
    auto f = frames_.threadFrame("scope", {{"syncVersion", 1}, {"nativeCursor", "c1"}}, c.record);
    ASSERT_FALSE(f.ok()) << c.name;
    EXPECT_TRUE(base::Is(f.error(), c.want)) << c.name << ": " << f.error().text();
  }
}

TEST_F(FrameCuts, APreStepRunsAfterTheFirstPageAndItsErrorEndsTheFrame) {
  // Static storage lets the lambda below name it without a capture.
  static constexpr base::Sentinel kStop{"stop"};
  bool ran = false;
  bj::object options{{"syncVersion", 1}, {"nativeCursor", ""}};
  auto ok = frames_.projectFrame("scope", options, Record({Msg(0, "user", "q")}), [&] {
    ran = true;
    return base::Ok();
  });
  EXPECT_TRUE(ok.ok());
  EXPECT_TRUE(ran);
  // An error from the step takes the place of the frame and reaches the caller unchanged.
  auto failed = frames_.projectFrame("scope", options, Record({Msg(0, "user", "q")}),
                                     [] { return base::Status(kStop); });
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(base::Is(failed.error(), kStop));
}

}  // namespace
}  // namespace zarn::agent
