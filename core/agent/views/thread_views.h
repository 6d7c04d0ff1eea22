// Thread views: the bounded, tokenised form in which a Codex thread goes to
// the desktop page and to remote devices. The dispatcher routes here:
//   - "thread" with viewVersion 2 or preview true: a fresh first page, an
//     older page (`cursor` = a history token) or a preview;
//   - "threadItem": one 16 KiB chunk of a message or of the controls that
//     a frame left out, named by its token;
//   - the plain "thread" read with syncVersion, through the same feed.
//
//   ThreadViews views(clock);
//   std::string scope = readScope(params, epoch, projectId);
//   ReadHooks hooks{.read = [&](auto& ctx, auto& p) { return engine.Call(ctx, "thread", p); }};
//   ZARN_ASSIGN_OR_RETURN(json::Object reply, views.readView(ctx, op, params, scope, hooks));
//
// Fresh reads of one read scope run one after another (no result is
// shared); everything else runs in parallel. The engine's records are
// never changed here.
//
// Thread-safe. Errors: errViewChanged, errPreviewBusy, errPermission,
// errTooLarge, and the engine's, the hooks' and the context's own errors
// unchanged.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/agent/views/frame.h"
#include "core/agent/views/registry.h"
#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/event.h"
#include "core/base/json.h"
#include "core/base/mutex.h"
#include "core/syncfeed/feed.h"

namespace zarn::agent {

inline constexpr size_t kItemChunk = 16384;
inline constexpr std::string_view kGatePrefix = "view2:";

// What the caller hands a view read: plain function values, so that the
// views know no dispatcher, engine or attachment type.
struct ReadHooks {
  // The engine's "thread" read: (context, engine request) -> thread record.
  std::function<base::Result<base::json::Value>(const base::Context&, const base::json::Object&)>
      read;
  // The upload mask's clean; empty when nothing is masked.
  CleanFn clean;
  // Adds the thread's attachment list to `view` (attachments, or
  // attachmentsPending true); empty: nothing is added.
  std::function<base::Status(const base::Context&, const base::json::Object& request,
                             base::json::Object& view)>
      uploads;
  // Adds the time since start to a stage of the request's timing sample
  // ("readWaitMs", "nativeMs", "nativeQueueMs", "projectMs",
  // "attachmentIndexMs"); empty: nothing is recorded.
  std::function<void(const base::Context&, std::string_view stage, base::TimePoint start)> stage;
};

// The read scope: digest of the compact array [subject, epoch, project id,
// providerId, cwd, threadId, archived] (project id empty for the desktop).
std::string readScope(const base::json::Object& params, int64_t epoch, std::string_view projectId);

// True when the dispatcher's plain "thread" read goes through the feed:
// a non-null syncVersion and no non-empty cursor text.
bool plainSyncApplies(const base::json::Object& params);

// Thread-safe.
class ThreadViews {
 public:
  explicit ThreadViews(const base::Clock& clock = base::SystemClock())
      : clock_(clock), views_(clock), feed_(clock) {}
  ThreadViews(const ThreadViews&) = delete;
  ThreadViews& operator=(const ThreadViews&) = delete;

  // op "thread" (viewVersion 2 or preview) or "threadItem".
  base::Result<base::json::Object> readView(const base::Context& ctx, std::string_view op,
                                            const base::json::Object& params,
                                            const std::string& scope, const ReadHooks& hooks);

  // The plain "thread" read with syncVersion: holds the scope's read gate
  // across `body` (the engine read with its mask and attachments) and turns
  // an object reply into the feed's frame keyed by the scope.
  base::Result<base::json::Value> syncedRead(
      const base::Context& ctx, const std::string& scope, const base::json::Object& params,
      const std::function<base::Result<base::json::Value>(const base::Context&)>& body);

  // Waits until no other holder of key exists, then holds it; the release
  // function lets the next one in. The context's error when it ends first.
  base::Result<std::function<void()>> beginRead(const base::Context& ctx, const std::string& key)
      ZARN_EXCLUDES(mu_);

  ViewRegistry& views() { return views_; }
  // For tests: callers waiting at a read gate.
  int waitingForTesting() ZARN_EXCLUDES(mu_);
  syncfeed::Feed& feed() { return feed_; }

 private:
  const base::Clock& clock_;
  ViewRegistry views_;
  syncfeed::Feed feed_;
  base::Mutex mu_;
  std::map<std::string, std::shared_ptr<base::Event>> readers_ ZARN_GUARDED_BY(mu_);
  int waiting_ ZARN_GUARDED_BY(mu_) = 0;
};

// One chunk of an item's compact JSON: {chunk (base64), nextOffset?}.
// `view` is the record for a controls item, null for a message.
base::Result<base::json::Object> itemChunk(const base::json::Object& item,
                                           const base::json::Object* view, int64_t offset,
                                           const viewRef& ref);

}  // namespace zarn::agent
