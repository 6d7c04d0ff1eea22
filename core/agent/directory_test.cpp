#include "core/agent/internal/directory.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/agent/errors.h"
#include "core/base/json.h"
#include <cstdlib>

namespace zarn::agent {
namespace {

namespace bj = boost::json;

// Three shared projects and one not shared; each project call answers its
// folder's rows, or the error the case gives it.
struct Walk {
  std::vector<Project> projects{{"p1", "/a", "a", true}, {"", "/hidden", "h", false},
                                {"p2", "/b", "b", true}, {"p3", "/c", "c", true}};
  std::map<std::string, base::Error> fails;
  std::vector<bj::object> asked;

  base::Result<bj::value> run(const base::Context& ctx, const bj::object& params) {
    return directoryIndex(ctx, projects, params, [&](bj::object p) -> base::Result<bj::value> {
      asked.push_back(p);
      std::string cwd(p.at("cwd").as_string());
      if (auto it = fails.find(cwd); it != fails.end()) return it->second;
      return bj::value(bj::array{bj::object{{"id", cwd + "/t"}}});
    });
  }
};

std::vector<std::string> ids(const bj::array& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.emplace_back(r.at("id").as_string());
  return out;
}

TEST(Directory, PlainJoinsTheSharedProjectsInProfileOrderAndPassesTheRequestOn) {
  Walk w;
  auto r = w.run(base::Context::Background(), {{"archived", "yes"}, {"limit", 50}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(ids(r->as_array()), (std::vector<std::string>{"/a/t", "/b/t", "/c/t"}));
  ASSERT_EQ(w.asked.size(), 3u);
  EXPECT_EQ(base::json::Write(w.asked[0]), R"({"cwd":"/a","providerId":null,"archived":false,"limit":50})");
}

TEST(Directory, BatchLeavesOutTheHeldProjectAndNamesTheFailedOnes) {
  Walk w;
  w.fails.emplace("/b", base::Error("Codex 未就绪"));
  auto r = w.run(base::Context::Background(), {{"excludeProjectId", "p1"}, {"providerId", "codex"}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(ids(r->at("threads").as_array()), (std::vector<std::string>{"/c/t"}));
  EXPECT_EQ(r->at("failedProjectIds"), (bj::array{"p2"}));

  // The same failure ends a plain request with it.
  Walk plain;
  plain.fails.emplace("/b", base::Error("Codex 未就绪"));
  auto p = plain.run(base::Context::Background(), {});
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().text(), "Codex 未就绪");
}

TEST(Directory, BatchRefusals) {
  struct Case {
    const char* name;
    bj::object params;
  };
  const Case cases[] = {
      {"exclude null", {{"excludeProjectId", nullptr}}},
      {"exclude empty", {{"excludeProjectId", ""}}},
      {"exclude unknown", {{"excludeProjectId", "p9"}}},
      {"projectId given", {{"excludeProjectId", "p1"}, {"projectId", "p2"}}},
      {"other provider", {{"excludeProjectId", "p1"}, {"providerId", "claude"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Walk w;
    auto r = w.run(base::Context::Background(), c.params);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), errPermission)) << r.error().text();
    EXPECT_TRUE(w.asked.empty());
  }
  // No shared project: plain is an empty list, batch has nothing to exclude.
  Walk none;
  none.projects = {{"p1", "/a", "a", false}};
  auto plain = none.run(base::Context::Background(), {});
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain->as_array().empty());
  EXPECT_TRUE(base::Is(none.run(base::Context::Background(), {{"excludeProjectId", "p1"}}).error(), errPermission));
}

TEST(Directory, BatchIsSwitchedOffByTheEnvironmentInAnyCase) {
  ::setenv("ZARN_DIRECTORY_BATCH", "OFF", 1);
  EXPECT_FALSE(directoryBatchEnabled());
  Walk w;
  EXPECT_TRUE(base::Is(w.run(base::Context::Background(), {{"excludeProjectId", "p1"}}).error(), errPermission));
  EXPECT_TRUE(w.run(base::Context::Background(), {}).ok());
  ::unsetenv("ZARN_DIRECTORY_BATCH");
  EXPECT_TRUE(directoryBatchEnabled());
}

TEST(Directory, APermissionRefusalOrAnEndedCallerEndsABatch) {
  Walk refused;
  refused.fails.emplace("/b", errPermission);
  EXPECT_TRUE(base::Is(refused.run(base::Context::Background(), {{"excludeProjectId", "p1"}}).error(), errPermission));

  // The caller's context ends between two projects.
  base::ContextAndCancel caller = base::WithCancel(base::Context::Background());
  Walk ended;
  int calls = 0;
  auto r = directoryIndex(caller.ctx, ended.projects, {{"excludeProjectId", "p3"}}, [&](bj::object) -> base::Result<bj::value> {
    ++calls;
    caller.cancel();
    return bj::value(bj::array{});
  });
  EXPECT_EQ(calls, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::kCanceled)) << r.error().text();
}

}  // namespace
}  // namespace zarn::agent
