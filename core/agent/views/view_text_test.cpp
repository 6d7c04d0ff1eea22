/*
 * Checks the byte prices against the JSON writer and the cuts against worked examples. Written
 * gives the writer's real cost of a string; the random test compares it with the summed
 * escapedBytes, then uses it to bound what viewText and replyExcerpt return. The table tests pin
 * single characters and exact cut positions.
 */
#include "core/agent/views/view_text.h"

#include <gtest/gtest.h>

#include <random>

namespace zarn::agent {
namespace {

namespace json = base::json;

// The bytes the writer spends on a string's contents.
size_t Written(std::string_view s) {
  // The 2 taken off are the enclosing quotes.
  return json::Write(json::Value(json::Value(boost::json::string(s)))).size() - 2;
}

TEST(EscapedBytes, EachCharacterCostsWhatTheWriterWrites) {
  struct Case {
    std::string ch;
    int64_t bytes;
  } cases[] = {
      {"a", 1},
      {"\"", 2},
      {"\\", 2},
      {"\n", 2},
      {"\t", 2},
      {"\b", 2},
      {"\f", 2},
      {"\r", 2},
      {"<", 6},
      {">", 6},
      {"&", 6},
      {"\x01", 6},
      {"\x1f", 6},
      {"\x7f", 1},
      {"é", 2},
      {"中", 3},
      {"\u2028", 6},
      {"\u2029", 6},
      {"😀", 4},
      {"\xff", 3},
      {"\xed\xa0\x80", 3},  // an encoded surrogate is three invalid bytes; the first counts 3
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapedBytes(c.ch, 0).bytes, c.bytes) << c.ch;
  }
}

TEST(ViewText, CutsAtALineFeedOnlyInTheLastQuarter) {
  // Budgets count escaped bytes: 6 pays for one "<" and leaves nothing for the second, and 7 pays
  // for two three-byte characters with 1 left over.
  struct Case {
    std::string text;
    int64_t budget;
    std::string want;
  } cases[] = {
      {"abcdefgh\nxyz", 10, "abcdefgh…"},
      {"ab\nxxxxxxxxx", 10, "ab\nxxxxxx…"},
      {"short", 10, "short"},
      {"exactly10!", 10, "exactly10!"},
      {"<<", 6, "<…"},
      {"a\nb", 3, "a\n…"},  // a line feed at the start of the last quarter does not count
      {"中文字", 7, "中文…"},
      {"x", 0, "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(viewText(c.text, c.budget), c.want) << c.text;
}

TEST(ReplyExcerpt, KeepsAHeadAndATailOfHalfTheBudgetEach) {
  EXPECT_EQ(replyExcerpt("abcdefghijklmnopqrst", 10), "abcde…\n…\npqrst");
  EXPECT_EQ(replyExcerpt("abcd", 10), "abcd");
  EXPECT_EQ(replyExcerpt("一二三四五六七八九十", 12), "一二…\n…\n九十");
  // The tail starts after the head's length, its ellipsis counted.
  EXPECT_EQ(replyExcerpt("abcdefgh", 14), "abcdefg…\n…\n");
  // Half the budget is 7, so the head is 7 letters plus 3 ellipsis bytes. The tail must start past
  // 10, which leaves two of the 13 letters although its allowance would pay for more.
  EXPECT_EQ(replyExcerpt("abcdefghijklm", 14), "abcdefg…\n…\nlm");
}

TEST(ViewText, ACutTextNeverWritesMoreThanItsBudgetAndTheEllipsis) {
  // The fixed seed gives the same texts on each run, so a reported round can be replayed.
  std::mt19937 rng(11);
  const std::string pieces[] = {"a", "<",    "\n",   "\"",     "中",       "é",
                                "😀", "\x01", "\xff", "\u2028", "\xe4\xb8", " "};
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const int n = static_cast<int>(rng() % 60);
    for (int i = 0; i < n; ++i) text += pieces[rng() % std::size(pieces)];
    int64_t sum = 0;
    for (size_t i = 0; i < text.size(); i += escapedBytes(text, i).length)
      sum += escapedBytes(text, i).bytes;
    ASSERT_EQ(static_cast<size_t>(sum), Written(text)) << round;
    const int64_t budget = static_cast<int64_t>(rng() % 80);
    const std::string cut = viewText(text, budget);
    if (cut == text) {
      EXPECT_LE(static_cast<int64_t>(Written(text)), budget);
    } else {
      // The 3 is the ellipsis, which viewText appends outside the budget; without it the cut must
      // be a prefix of the text.
      EXPECT_LE(static_cast<int64_t>(Written(cut)), budget + 3) << round;
      EXPECT_EQ(text.compare(0, cut.size() - 3, cut, 0, cut.size() - 3), 0);
    }
    const std::string excerpt = replyExcerpt(text, budget);
    // 3 is the head's ellipsis. The join costs 2 + 3 + 2 = 7 once its line feeds are escaped, so 8
    // leaves one to spare.
    EXPECT_LE(static_cast<int64_t>(Written(excerpt)), budget + 3 + 8) << round;
  }
}

}  // namespace
}  // namespace zarn::agent
