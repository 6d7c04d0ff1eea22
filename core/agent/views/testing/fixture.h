// Test fixtures of the thread views: the thread record recorded from the
// real Codex (testdata/recorded-thread.json, written by
// recorded_integration_test.cpp), threads amplified from its messages, and
// a stand-in for the engine's "thread" read that serves a record in pages
// by Codex cursor. Only for tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "core/agent/views/thread_views.h"
#include "core/base/json.h"
#include "tests/support/test_support.h"

namespace zarn::agent::testing {

namespace bj = boost::json;

inline const bj::object& Recorded() {
  static const bj::object kRecorded = [] {
    auto v = base::json::ParseObject(zarn::testing::ReadFile(
        zarn::testing::SourceDir() + "/core/agent/views/testdata/recorded-thread.json"));
    EXPECT_TRUE(v.ok());
    return v.ok() ? v->at("full").as_object() : bj::object();
  }();
  return kRecorded;
}

// The recorded record with `n` messages: the recorded ones repeated, each
// copy with its own ids, so that the newest messages are the recording's.
inline bj::object Amplified(size_t n,
                            const std::function<bool(const bj::object&)>& keep = nullptr) {
  bj::object out = Recorded();
  const bj::array& source = Recorded().at("messages").as_array();
  std::vector<const bj::object*> picked;
  for (const auto& m : source) {
    if (!keep || keep(m.as_object())) picked.push_back(&m.as_object());
  }
  bj::array list;
  list.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const size_t copy = (n - 1 - i) / picked.size();
    bj::object m = *picked[picked.size() - 1 - (n - 1 - i) % picked.size()];
    if (copy > 0) {
      m["id"] = "c" + std::to_string(copy) + "-" + base::json::str(&m, "id");
      m["turnId"] = "c" + std::to_string(copy) + "-" + base::json::str(&m, "turnId");
    }
    list.push_back(std::move(m));
  }
  out["messages"] = std::move(list);
  return out;
}

inline bj::object ViewParams(const bj::object& record) {
  return bj::object{{"providerId", "codex"},
                    {"cwd", record.at("cwd")},
                    {"threadId", record.at("id")},
                    {"subject", "local"},
                    {"viewVersion", 2}};
}

inline std::string Key(const bj::value& m) {
  return base::json::str(&m, "turnId") + "/" + base::json::str(&m, "id");
}

// Serves one thread record like the engine's "thread" read: the newest
// `pageSize` messages for no cursor, older pages by the cursors "p1", "p2",
// ... with nextCursor while older messages exist.
class PagedThreadEngine {
 public:
  explicit PagedThreadEngine(bj::object record, size_t pageSize = 1u << 30)
      : record_(std::move(record)), pageSize_(pageSize) {}

  base::Result<base::json::Value> Read(const base::Context& ctx, const bj::object& request) {
    ++calls_;
    {
      std::lock_guard<std::mutex> lock(mu_);
      last_ = request;
    }
    if (onRead_) {
      auto st = onRead_(ctx, request);
      if (!st.ok()) return st.error();
    }
    bj::object reply;
    for (const auto& kv : record_) {
      if (kv.key() != "messages") reply.emplace(kv.key(), kv.value());
    }
    const bj::array& all = base::json::list(&record_, "messages");
    size_t page = 0;
    const std::string cursor = base::json::str(&request, "cursor");
    if (!cursor.empty()) page = std::stoul(cursor.substr(1));
    const size_t end = all.size() > page * pageSize_ ? all.size() - page * pageSize_ : 0;
    const size_t begin = end > pageSize_ ? end - pageSize_ : 0;
    reply["messages"] = bj::array(all.begin() + begin, all.begin() + end);
    if (begin > 0) reply["nextCursor"] = "p" + std::to_string(page + 1);
    return bj::value(std::move(reply));
  }

  ReadHooks Hooks() {
    ReadHooks h;
    h.read = [this](const base::Context& ctx, const bj::object& r) { return Read(ctx, r); };
    return h;
  }

  bj::object& record() { return record_; }
  int calls() const { return calls_; }
  bj::object last() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_;
  }
  // Runs inside every read before the reply is made; an error ends the read.
  std::function<base::Status(const base::Context&, const bj::object&)> onRead_;

 private:
  bj::object record_;
  size_t pageSize_;
  std::atomic<int> calls_{0};
  std::mutex mu_;
  bj::object last_;
};

}  // namespace zarn::agent::testing
