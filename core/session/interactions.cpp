// Server requests: interactions (approvals and questions) and refusals.
#include "core/session/interactions.h"

#include "core/base/json.h"
#include "core/session/client.h"
#include "core/session/thread.h"

namespace zarn::session {
namespace json = base::json;

std::optional<boost::json::object> interaction::view() const {
  if (record.empty()) return std::nullopt;
  return record;
}

void interaction::invalidate(std::string_view reason) {
  if (!allow) return;
  allow = false;
  record["canAccept"] = false;
  std::string detail(reason);
  detail.push_back('\n');
  detail += json::str(&record, "detail");
  record["detail"] = std::move(detail);
}

std::shared_ptr<interaction> prompt(const std::string&, const envelope&, const thread&) {
  // Approvals and questions are not offered yet: every request is refused.
  return nullptr;
}

std::string unsupportedLine(std::string_view rawId) {
  std::string line = "{\"id\":";
  line += rawId;
  line += ",\"error\":{\"code\":";
  line += std::to_string(kUnsupportedCode);
  line += ",\"message\":";
  line += json::Write(boost::json::value(kUnsupportedMessage));
  line += "}}\n";
  return line;
}

void requestRefuser::unsupported(std::weak_ptr<client> c, std::string rawId) {
  if (rawId.empty()) return;
  base::MutexLock lock(mu_);
  if (closed_) return;
  queue_.push_back(job{std::move(c), unsupportedLine(rawId), base::SteadyClock::now() + kRefuseTimeout});
  if (!task_.joinable()) {
    stop_ = base::WithCancel(base::Context::Background());
    task_ = std::jthread([this] { run(); });
  }
  cv_.Signal();
}

void requestRefuser::run() {
  for (;;) {
    job next;
    std::optional<base::Context> stop;
    {
      base::MutexLock lock(mu_);
      while (queue_.empty() && !closed_) cv_.Wait(mu_);
      if (closed_) return;
      next = std::move(queue_.front());
      queue_.pop_front();
      stop = stop_->ctx;
    }
    std::shared_ptr<client> c = next.c.lock();
    if (!c || base::SteadyClock::now() >= next.deadline) continue;
    base::ScopedContext ctx(base::WithDeadline(*stop, next.deadline));
    (void)c->writeRaw(ctx, std::move(next.line), nullptr);
  }
}

void requestRefuser::close() {
  std::jthread task;
  {
    base::MutexLock lock(mu_);
    closed_ = true;
    queue_.clear();
    if (stop_) stop_->cancel();
    task = std::move(task_);
    cv_.Broadcast();
  }
  if (task.joinable()) task.join();
}

}  // namespace zarn::session
