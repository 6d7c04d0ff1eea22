/*
 * Checks how a long diff is cut into pieces and joined again, and how raw bytes are trimmed or
 * judged binary. The paging tests call diffPage with made-up texts and one fixed time, so neither
 * git nor a clock takes part. Page serves the requests that must succeed; the cursor test calls
 * diffPage itself, because there the refusal is the result. The last two tests feed byte strings
 * straight to the helpers.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/base/encoding.h"
#include "core/base/json.h"
#include "core/base/utf8.h"
#include "core/workspace/errors.h"
#include "core/workspace/internal/diff_text.h"
#include "core/workspace/pages.h"

namespace zarn::workspace {
namespace {

namespace json = base::json;

constexpr int64_t kNow = 1'700'000'000;

// An error is recorded as a failure and becomes an empty object, so the caller's own checks still
// run.
json::Object Page(std::string_view text, std::string_view cursor, bool truncated = false) {
  auto got = diffPage(json::Object(), text, "version", cursor, truncated, kNow);
  EXPECT_TRUE(got.ok()) << (got.ok() ? "" : got.error().text());
  return got.ok() ? *got : json::Object();
}

TEST(DiffPage, CutsTheFirstPieceAtALateLineFeedOrACharacterStart) {
  std::string late_lf(200 * 1024, 'x');
  late_lf[70'000] = '\n';
  std::string early_lf(200 * 1024, 'x');
  early_lf[1'000] = '\n';
  // Characters start at 1, 4, 7 and so on. 131,071 is 1 + 3 * 43,690, so the cut moves back one
  // byte from 131,072.
  std::string wide = "a";  // "中" is 3 bytes: byte 131,072 falls inside one
  while (wide.size() < 200 * 1024) wide += "中";
  const struct {
    const char* why;
    std::string text;
    size_t first;
  } cases[] = {
      {"line feed past 64 KiB", late_lf, 70'001},
      {"line feed before 64 KiB", early_lf, 131'072},
      {"no line feed", std::string(200 * 1024, 'x'), 131'072},
      {"no line feed, multi-byte", wide, 131'071},
  };
  for (const auto& c : cases) {
    json::Object page = Page(c.text, "");
    EXPECT_EQ(json::str(&page, "diff").size(), c.first) << c.why;
    EXPECT_FALSE(json::str(&page, "nextDiffCursor").empty()) << c.why;
    EXPECT_EQ(json::Find(&page, "truncated"), nullptr) << c.why;
  }
}

TEST(DiffPage, TheLastPieceCarriesTruncatedOnlyForACutText) {
  // Exactly one full piece: its end equals the text's size, which must already count as the last
  // piece and not promise an empty second one.
  const std::string exact(kPieceSize, 'y');
  for (bool truncated : {false, true}) {
    json::Object page = Page(exact, "", truncated);
    EXPECT_EQ(json::str(&page, "diff"), exact);
    EXPECT_EQ(json::Find(&page, "nextDiffCursor"), nullptr);
    EXPECT_EQ(json::flag(&page, "truncated"), truncated);
    EXPECT_EQ(json::Find(&page, "truncated") != nullptr, truncated);
  }
  json::Object empty = Page("", "");
  EXPECT_EQ(json::str(&empty, "diff"), "");
  EXPECT_EQ(json::Find(&empty, "nextDiffCursor"), nullptr);
}

TEST(DiffPage, PiecesJoinToTheWholeTextForRandomTexts) {
  std::mt19937 rng(18);
  const char* const atoms[] = {"a", "bc", "\n", "中", "\xf0\x9f\x98\x80", "é"};
  for (int round = 0; round < 12; ++round) {
    std::string text;
    const size_t size = std::uniform_int_distribution<size_t>(0, 700 * 1024)(rng);
    // Line feeds from never through rare to as often as the other atoms.
    const int weights[] = {0, 3, 200, 20001};
    const int lf_weight = weights[std::uniform_int_distribution<int>(0, 3)(rng)];
    while (text.size() < size) {
      int pick = std::uniform_int_distribution<int>(0, 5)(rng);
      // A drawn line feed survives with a chance of lf_weight in 20,001: 0 keeps none, 3 about one
      // in 6,667, 200 about one in 100, 20001 all. The others become "a".
      if (pick == 2 && std::uniform_int_distribution<int>(0, 20000)(rng) >= lf_weight) pick = 0;
      text += atoms[pick];
    }
    std::string joined, cursor;
    int pieces = 0;
    for (;;) {
      json::Object page = Page(text, cursor, round % 2 == 1);
      std::string piece = json::str(&page, "diff");
      ASSERT_LE(piece.size(), kPieceSize);
      // The atoms are whole characters, so an invalid piece means a cut inside one.
      ASSERT_TRUE(base::ValidUtf8(piece)) << "round " << round;
      joined += piece;
      ++pieces;
      cursor = json::str(&page, "nextDiffCursor");
      if (cursor.empty()) {
        EXPECT_EQ(json::flag(&page, "truncated"), round % 2 == 1);
        break;
      }
      // A cursor after an empty piece would make no progress; the limit on pieces ends a loop
      // whose cursors do not run out.
      ASSERT_FALSE(piece.empty());
      ASSERT_LT(pieces, 100);
    }
    EXPECT_EQ(joined, text) << "round " << round;
  }
}

TEST(DiffPage, ACursorFitsOnlyTheTextAndCutItWasMadeFor) {
  const std::string text(300 * 1024, 'z');
  json::Object first = Page(text, "");
  const std::string next = json::str(&first, "nextDiffCursor");
  ASSERT_FALSE(next.empty());
  std::string changed = text;
  // The length stays the same and the byte lies beyond the first piece, so the refusal has to come
  // from the digest of the whole text.
  changed[200'000] = 'q';
  const struct {
    const char* why;
    std::string text;
    std::string version;
    bool truncated;
  } cases[] = {
      {"another text", changed, "version", false},
      {"another version", text, "version2", false},
      {"another cut", text, "version", true},
  };
  for (const auto& c : cases) {
    auto got = diffPage(json::Object(), c.text, c.version, next, c.truncated, kNow);
    ASSERT_FALSE(got.ok()) << c.why;
    EXPECT_TRUE(base::Is(got.error(), errPageExpired)) << c.why;
  }
  // The same cursor passes with unchanged arguments, so the refusals above are due to the one that
  // differs.
  EXPECT_TRUE(diffPage(json::Object(), text, "version", next, false, kNow).ok());
}

TEST(DiffText, ACutTextLosesOnlyAValidIncompleteLastCharacter) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"abc", "abc"},
      {"ab\xe4\xb8\xad", "ab\xe4\xb8\xad"},
      {"ab\xe4\xb8", "ab"},
      {"ab\xe4", "ab"},
      {"ab\xe0", "ab"},
      {"ab\xc3", "ab"},
      {"ab\xf0\x9f\x98", "ab"},
      {"ab\xf4\x8f", "ab"},
      {"ab\xe0\x80", "ab\xe0\x80"},  // overlong: never valid
      {"ab\xed\xa0", "ab\xed\xa0"},  // a surrogate
      {"ab\xf4\x90", "ab\xf4\x90"},  // above U+10FFFF
      {"ab\xc0", "ab\xc0"},
      {"ab\xff", "ab\xff"},
      {"ab\x80", "ab\x80"},
      {"", ""},
  };
  // E0 alone can still become valid with A0 as its next byte. In E0 80 the second byte is already
  // fixed and wrong, so the text stays as it is.
  for (const auto& c : cases) {
    std::string text = c.in;
    internal::dropIncompleteTail(text);
    EXPECT_EQ(text, c.want) << base::HexEncode(c.in);
  }
}

TEST(DiffText, BinaryIsInvalidTextNulOrGitsNotice) {
  const struct {
    // The NUL row states its length, since a plain literal would end at the NUL. The last row has
    // the marker but not the ending.
    std::string in;
    bool want;
  } cases[] = {
      {"diff --git a/x b/x\n@@ -1 +1 @@\n-a\n+b\n", false},
      {"", false},
      {std::string("+a\0b\n", 5), true},
      {"+\xff\n", true},
      {"diff --git a/x b/x\nindex 1..2 100644\nBinary files a/x and b/x differ\n", true},
      {"+see\nBinary files a and b differ, said someone\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::isBinary(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zarn::workspace
