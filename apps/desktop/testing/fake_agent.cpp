/*
 * Answers like an agent without doing its work and leaves a trace of its use on disk. Local logs
 * the operation first and answers afterwards, so an unknown or still blocked operation has its
 * line too. The marker file is looked up anew at each busy question, so creating or removing it
 * takes effect without a restart.
 */
#include "apps/desktop/testing/fake_agent.h"

#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include "core/base/json.h"

namespace zarn::desktop::testing {
namespace {

namespace json = base::json;

class FakeAgent final : public AgentHandle {
 public:
  explicit FakeAgent(std::string dir) : dir_(std::move(dir)) {}

  void SetHooks(AgentHooks hooks) override { hooks_ = std::move(hooks); }
  void Start() override { record("start", nullptr); }

  base::Result<json::Value> Local(const base::Context& ctx, std::string_view op,
                                  const json::Object& params) override {
    record(op, &params);
    if (op == "status") return json::Value(json::Object{{"fake", true}});
    if (op == "echo") return json::Value(params);
    if (op == "lifecycle") return json::Value(json::Object{});
    if (op == "wait") {
      ctx.Done().Wait();
      return *ctx.Err();
    }
    return base::Error("未知操作");
  }

  bool Busy() override {
    struct stat st {};
    return ::stat((dir_ + "/fake-busy").c_str(), &st) == 0;
  }
  bool UpdateBusy() override { return Busy(); }
  bool RemoteEnabled() override { return false; }
  // An empty allow counts as consent, and a busy agent does not ask it.
  bool TryBeginUpdate(const std::function<bool()>& allow) override { return !Busy() && (!allow || allow()); }
  void Close() override {
    // A repeated Close logs nothing more.
    std::call_once(closed_, [&] { record("close", nullptr); });
  }

 private:
  void record(std::string_view op, const json::Object* params) {
    json::Object line{{"op", op}};
    if (params != nullptr) line["params"] = *params;
    // Keeps the lines of concurrent calls apart; the temporary stream is closed, and so flushed,
    // before the lock is released.
    std::lock_guard<std::mutex> lock(mu_);
    std::ofstream(dir_ + "/fake-calls.jsonl", std::ios::app) << json::Write(line) << "\n";
  }

  const std::string dir_;
  AgentHooks hooks_;
  std::mutex mu_;
  std::once_flag closed_;
};

}  // namespace

AgentFactory fakeAgent() {
  return [](const std::string& dir) -> base::Result<std::unique_ptr<AgentHandle>> {
    ::mkdir(dir.c_str(), 0700);
    return std::unique_ptr<AgentHandle>(new FakeAgent(dir));
  };
}

}  // namespace zarn::desktop::testing
