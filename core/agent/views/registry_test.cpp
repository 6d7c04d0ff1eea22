/*
 * Checks the registry through its public calls, with a fake clock so that idle times and preview
 * windows can be hit to the second. Most tokens come from Message(), which varies only scope and
 * id, and Resolves() reduces a lookup to yes or no. A successful lookup renews the token and makes
 * it the most recent, so the order of the checks is part of what the tests set up.
 */
#include "core/agent/views/registry.h"

#include <gtest/gtest.h>

#include "core/agent/views/errors.h"

namespace zarn::agent {
namespace {

using namespace std::chrono_literals;

class Registry : public ::testing::Test {
 protected:
  std::string Message(const std::string& scope, const std::string& id) {
    return views_.remember(scope, kKindMessage, "", "t", id, "v", false, false);
  }
  bool Resolves(const std::string& token, const std::string& scope, bool history) {
    return views_.lookup(token, scope, history).ok();
  }
  base::FakeClock clock_;
  ViewRegistry views_{clock_};
};

TEST_F(Registry, EqualFieldsGiveOneTokenAndFlagsOfControlsCount) {
  const std::string a = Message("s", "m1");
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(Message("s", "m1"), a);
  EXPECT_EQ(views_.sizeForTesting(), 1u);
  EXPECT_NE(Message("s", "m2"), a);
  // The set keeps distinct tokens only, so four entries mean that each pair of flags changed the
  // token.
  std::set<std::string> controls;
  for (bool enrich : {false, true}) {
    for (bool defer : {false, true})
      controls.insert(views_.remember("s", kKindControls, "", "", "", "v", enrich, defer));
  }
  EXPECT_EQ(controls.size(), 4u);
  auto ref =
      views_.lookup(views_.remember("s", kKindControls, "", "", "", "v", true, false), "s", false);
  ASSERT_TRUE(ref.ok());
  EXPECT_TRUE(ref->enrich);
  EXPECT_FALSE(ref->deferUploads);
}

TEST_F(Registry, TokensResolveOnlyForTheirScopeClassAndTime) {
  const std::string history = views_.remember("s", kKindHistory, "c1", "t", "m", "", false, false);
  const std::string message = Message("s", "m");
  const std::string controls = views_.remember("s", kKindControls, "", "", "", "v", false, false);
  // Each refused row changes one thing against a row that resolves: the class asked for, the scope
  // or the token itself.
  struct Case {
    const char* name;
    std::string token, scope;
    bool history, ok;
  } cases[] = {
      {"history as a cursor", history, "s", true, true},
      {"message as an item", message, "s", false, true},
      {"controls as an item", controls, "s", false, true},
      {"history as an item", history, "s", false, false},
      {"message as a cursor", message, "s", true, false},
      {"controls as a cursor", controls, "s", true, false},
      {"another scope", message, "t", false, false},
      {"unknown", std::string(64, 'a'), "s", false, false},
  };
  for (const auto& c : cases) {
    auto r = views_.lookup(c.token, c.scope, c.history);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (!r.ok()) {
      EXPECT_TRUE(base::Is(r.error(), errViewChanged)) << c.name;
    }
  }
  auto ref = views_.lookup(history, "s", true);
  ASSERT_TRUE(ref.ok());
  EXPECT_EQ(ref->native, "c1");
  EXPECT_EQ(ref->id, "m");

  // The message is used at 599 s and at 1,198 s. The second use works only because the first
  // restarted the idle time; the last wait of 600 s meets the limit exactly and fails.
  clock_.Advance(599s);
  EXPECT_TRUE(Resolves(message, "s", false));  // and renewed
  clock_.Advance(599s);
  EXPECT_TRUE(Resolves(message, "s", false));
  clock_.Advance(600s);
  EXPECT_FALSE(Resolves(message, "s", false));
}

TEST_F(Registry, TheLeastRecentlyUsedTokenMakesRoom) {
  std::vector<std::string> tokens;
  for (size_t i = 0; i < kMaxViewTokens; ++i) tokens.push_back(Message("s", std::to_string(i)));
  ASSERT_TRUE(Resolves(tokens[0], "s", false));  // now the most recent
  Message("s", "new");
  EXPECT_EQ(views_.sizeForTesting(), kMaxViewTokens);
  EXPECT_TRUE(Resolves(tokens[0], "s", false));
  // Using token 0 left token 1 as the oldest, so "new" pushed it out.
  EXPECT_FALSE(Resolves(tokens[1], "s", false));
  EXPECT_TRUE(Resolves(tokens[2], "s", false));
  // Issuing an old token again refreshes it as well.
  Message("s", "3");
  // Tokens 0 and 2 were just looked up and 3 was issued again, which leaves 4 as the oldest.
  Message("s", "newer");
  EXPECT_TRUE(Resolves(tokens[3], "s", false));
  EXPECT_FALSE(Resolves(tokens[4], "s", false));
}

TEST_F(Registry, PreviewsRunOneAtATimeTenPerWindow) {
  ASSERT_TRUE(views_.startPreview());
  EXPECT_FALSE(views_.startPreview());  // one is running, though the budget has room
  views_.finishPreview();
  // Starts at 1 because the preview above has already been charged; ten fit in the window.
  for (int i = 1; i < 10; ++i) {
    ASSERT_TRUE(views_.startPreview()) << i;
    views_.finishPreview();
  }
  EXPECT_FALSE(views_.startPreview());
  clock_.Advance(59s);
  EXPECT_FALSE(views_.startPreview());
  clock_.Advance(1s);
  // 60 s after the first preview a new window opens with nothing charged.
  EXPECT_TRUE(views_.startPreview());
  views_.finishPreview();
}

}  // namespace
}  // namespace zarn::agent
