// The rules the mutations share: the input items of a message, white space,
// which failures count as "not executed", the written/finished guard, and
// the narrow queue bridge.
#include <gtest/gtest.h>

#include <thread>

#include "core/base/json.h"
#include "core/session/internal/client.h"
#include "core/session/errors.h"
#include "core/session/internal/mutate.h"
#include "core/session/internal/native_error.h"
#include "core/session/internal/queue_bridge.h"

namespace zarn::session {
namespace {

namespace bj = boost::json;

// Checks the shared helpers directly, with no engine or app-server behind them. Codex builds an
// error carrying a native code, which the later tests feed to mutationResult and unsupportedQueue,
// where code and message decide the outcome. The inputs and trimSpace tests compare values from
// tables. The WriteGuard test plays both of its sides, first in a fixed order and then from two
// threads.
base::Error Codex(int64_t code, std::string message = "m") {
  NativeError ne;
  ne.Code = code;
  ne.Message = std::move(message);
  return ne.asError();
}

// The expected count is one item for text that is not blank plus one for each image: text with
// five images gives 6, blank text with one image gives 1. An "images" value that is not a list is
// ignored, while a bad entry inside a list fails the whole message.
TEST(MutationInputs, FollowTheMessageRules) {
  // The limit is inclusive and counts bytes: this length passes and one more "a" fails.
  const std::string longest(kMaxMessageBytes, 'a');
  bj::array five;
  for (int i = 0; i < 5; ++i) five.push_back(bj::value("/img/" + std::to_string(i) + ".png"));
  bj::array six = five;
  six.push_back("/img/5.png");
  struct {
    const char* name;
    bj::object params;
    const base::Sentinel* fails;  // null: accepted
    size_t items;
  } cases[] = {
      {"text only", {{"text", "hi"}}, nullptr, 1},
      {"longest text", {{"text", longest}}, nullptr, 1},
      {"one byte more", {{"text", longest + "a"}}, &errTooLong, 0},
      {"five images", {{"text", "x"}, {"images", five}}, nullptr, 6},
      {"six images", {{"text", "x"}, {"images", six}}, &errTooManyImages, 0},
      {"blank text, one image", {{"text", " \u3000\n"}, {"images", bj::array{"/a.png"}}}, nullptr, 1},
      {"blank text, no image", {{"text", " \t\u3000"}}, &errNothingToSend, 0},
      {"nothing at all", {}, &errNothingToSend, 0},
      {"relative image", {{"text", "x"}, {"images", bj::array{"/ok.png", "pics/a.png"}}}, &errBadImage, 0},
      {"non-text image", {{"text", "x"}, {"images", bj::array{7}}}, &errBadImage, 0},
      {"images not a list", {{"text", "x"}, {"images", "/a.png"}}, nullptr, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = inputs(c.params);
    if (c.fails != nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(base::Is(got.error(), *c.fails)) << got.error().text();
      // A failed result holds no items to count.
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->size(), c.items);
  }
}

// Blankness is judged on trimmed text, but the text is sent as typed: "  hi \n" keeps its spaces
// and line break.
TEST(MutationInputs, TextComesFirstUnchangedThenImagesInOrder) {
  auto got = inputs({{"text", "  hi \n"}, {"images", bj::array{"/b.png", "/a.png"}}});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(base::json::Write(*got),
            R"([{"type":"text","text":"  hi \n","text_elements":[]},)"
            R"({"type":"localImage","path":"/b.png"},{"type":"localImage","path":"/a.png"}])");
  // Blank text yields no text item at all, not an empty one.
  auto imageOnly = inputs({{"text", "   "}, {"images", bj::array{"/a.png"}}});
  ASSERT_TRUE(imageOnly.ok());
  EXPECT_EQ(base::json::Write(*imageOnly), R"([{"type":"localImage","path":"/a.png"}])");
}

// White space has to match as whole characters. U+3000 is the bytes E3 80 80, so a trailing E3 80
// is only part of one and must not be cut off. Space between other characters stays.
TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\u3000标题\u3000", "标题"},
      {"\u00a0a b\u2003", "a b"},
      {"a\u3000b", "a\u3000b"},
      {"标", "标"},
      {"\u200b x", "\u200b x"},  // a zero-width space is not white space
      {"x\xe3\x80", "x\xe3\x80"},  // a cut sequence at the end stays
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.out) << c.in;
}

// The four codes marked false reject the request itself, so nothing ran. Any other code, a lost
// connection, a deadline or an unreadable reply leaves open whether Codex acted.
TEST(MutationResult, OnlyCodexRefusalsMeanNothingWasDone) {
  struct {
    base::Error err;
    bool uncertain;
  } cases[] = {
      {Codex(-32700), false}, {Codex(-32600), false}, {Codex(-32601), false}, {Codex(-32602), false},
      {Codex(-32603), true},  {Codex(-32000), true},  {Codex(0), true},
      {errDisconnected, true}, {base::kDeadlineExceeded, true}, {errUnrecognisedReply, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.text());
    auto got = mutationResult(c.err);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(base::Is(got.error(), errUncertain), c.uncertain);
    if (c.uncertain) {
      // The uncertain text comes first and the cause is kept behind it, so the caller sees both.
      EXPECT_EQ(got.error().text(), std::string(errUncertain.text) + "。" + c.err.text());
    } else {
      EXPECT_EQ(got.error().text(), c.err.text());
      // A refusal keeps its native error, so later code can still look up the code.
      EXPECT_NE(nativeErrorOf(got.error()), nullptr);
    }
  }
  auto fine = mutationResult(bj::object{{"turnId", "t"}});
  ASSERT_TRUE(fine.ok());
  EXPECT_EQ(fine->at("turnId"), "t");
}

// The writer calls admit just before it writes, and the waiting caller calls finish when it stops
// waiting. Whichever comes first settles whether the request counts as written; takeOver relies on
// this to decide about a release.
TEST(WriteGuard, ExactlyOneSideDecides) {
  {
    WriteGuard g;
    EXPECT_TRUE(g.admit(nullptr).ok());
    EXPECT_TRUE(g.finish());
  }
  {
    WriteGuard g;
    EXPECT_FALSE(g.finish());
    auto late = g.admit(nullptr);  // the caller stopped waiting: never written
    ASSERT_FALSE(late.ok());
    EXPECT_TRUE(base::Is(late.error(), errChanged));
  }
  {
    WriteGuard g;
    bool ran = false;
    // The check runs inside admit, and its error becomes admit's result.
    EXPECT_FALSE(g.admit([&] {
                    ran = true;
                    return base::Status(errChanged);
                  })
                     .ok());
    EXPECT_TRUE(ran);
    EXPECT_FALSE(g.finish());  // refused by the check: not written
  }
  // Racing: whatever the order, finish() reports what admit() did.
  for (int i = 0; i < 200; ++i) {
    auto g = std::make_shared<WriteGuard>();
    bool admitted = false;
    std::thread writer([&] { admitted = g->admit(nullptr).ok(); });
    bool written = g->finish();
    // The flag is a plain bool set on the other thread, so it may only be read after the join.
    writer.join();
    EXPECT_EQ(written, admitted);
  }
}

// Code -32601 is enough by itself. With -32600 the message must also name thread/queue/list as an
// unknown variant, in exactly that case, since the code alone covers other bad requests too.
TEST(QueueBridge, NarrowBridgeCountsAsACodexWithoutQueues) {
  EXPECT_TRUE(unsupportedQueue(Codex(-32601)));
  EXPECT_TRUE(unsupportedQueue(Codex(-32600, "unknown variant `thread/queue/list`, expected one of ...")));
  EXPECT_FALSE(unsupportedQueue(Codex(-32600, "unknown variant `thread/other`")));
  EXPECT_FALSE(unsupportedQueue(Codex(-32600, "Unknown Variant thread/queue/list")));
  EXPECT_FALSE(unsupportedQueue(Codex(-32603)));
  EXPECT_FALSE(unsupportedQueue(errDisconnected));
  // Without a ledger no queued entry counts as registered.
  EXPECT_FALSE(registered(nullptr, base::Context::Background(), {}, {{"id", "s"}}));
}

}  // namespace
}  // namespace zarn::session
