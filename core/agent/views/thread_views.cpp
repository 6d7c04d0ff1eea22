// readView: validation, preview admission, token or gate, the engine read
// and its check, then the chunker or the frame builder.
#include "core/agent/views/thread_views.h"

#include <cmath>
#include <optional>

#include "core/agent/views/errors.h"
#include "core/agent/views/view_text.h"
#include "core/base/chan.h"
#include "core/base/crypto.h"
#include "core/session/steps.h"

namespace zarn::agent {
namespace json = base::json;
namespace {

// The only members of the caller's params that reach the engine as they are. The engine's cursor
// comes from the token instead.
constexpr std::string_view kEngineCopied[] = {"threadId", "cwd", "subject", "providerId",
                                              "archived"};
// Members that steer the frame builder; they go into its options.
constexpr std::string_view kOptionsCopied[] = {"small",    "cursor",   "preview",
                                               "streamId", "afterSeq", "enrich"};

// Runs a function on every exit of a scope.
class Finally {
 public:
  explicit Finally(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~Finally() {
    if (fn_) fn_();
  }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  std::function<void()> fn_;
};

// An item offset: absent or null is 0; else a non-negative integer, or a
// non-negative double without fraction. Anything else: none.
std::optional<int64_t> itemOffset(const json::Object& params) {
  const json::Value* v = json::Find(&params, "offset");
  if (v == nullptr || v->is_null()) return 0;
  if (v->is_int64())
    return v->get_int64() >= 0 ? std::optional<int64_t>(v->get_int64()) : std::nullopt;
  // Boost.JSON's parser yields uint64 only for integers above INT64_MAX, so the exact value does
  // not matter.
  if (v->is_uint64()) return INT64_MAX;  // beyond any item
  if (v->is_double()) {
    const double d = v->get_double();
    if (!std::isfinite(d) || d < 0 || std::trunc(d) != d) return std::nullopt;
    // Casting a double of 2^63 (about 9.22e18) or more to int64_t is undefined, so the cut is made
    // just below it.
    return d >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

std::string readScope(const json::Object& params, int64_t epoch, std::string_view projectId) {
  // Hashing a JSON array keeps the field borders: "a","bc" and "ab","c" give different scopes. A
  // change in any field, the epoch included, makes tokens issued under the old scope unresolvable.
  json::Array fields{json::str(&params, "subject"),  epoch,
                     std::string(projectId),         json::str(&params, "providerId"),
                     json::str(&params, "cwd"),      json::str(&params, "threadId"),
                     json::flag(&params, "archived")};
  return base::digest(json::Write(fields));
}

bool plainSyncApplies(const json::Object& params) {
  const json::Value* sync = json::Find(&params, "syncVersion");
  return sync != nullptr && !sync->is_null() && memberText(params, "cursor").empty();
}

// The holder of a key is the event stored under it. A caller that finds none stores its own and
// gets the release function; the others wait for that event and try again, so waiters are let in
// in no fixed order. The release function uses this object, which must outlive it.
base::Result<std::function<void()>> ThreadViews::beginRead(const base::Context& ctx,
                                                           const std::string& key) {
  for (;;) {
    std::shared_ptr<base::Event> held;
    {
      base::MutexLock lock(mu_);
      auto it = readers_.find(key);
      if (it == readers_.end()) {
        auto mine = std::make_shared<base::Event>();
        readers_.emplace(key, mine);
        return std::function<void()>([this, key, mine] {
          {
            base::MutexLock relock(mu_);
            // Comparing the event keeps a repeated release from removing the entry of a later
            // holder.
            if (auto at = readers_.find(key); at != readers_.end() && at->second == mine)
              readers_.erase(at);
          }
          // Set only after the entry is gone, or a woken waiter could find the old entry again.
          mine->Set();
        });
      }
      // The shared copy keeps the event alive after the holder has erased it. The wait itself runs
      // without mu_, which the release needs.
      held = it->second;
      ++waiting_;
    }
    base::EventCase done(*held);
    const bool ended = base::Select(ctx, {&done}) < 0;
    {
      base::MutexLock lock(mu_);
      --waiting_;
    }
    if (ended) return *ctx.Err();
  }
}

int ThreadViews::waitingForTesting() {
  base::MutexLock lock(mu_);
  return waiting_;
}

base::Result<json::Value> ThreadViews::syncedRead(
    const base::Context& ctx, const std::string& scope, const json::Object& params,
    const std::function<base::Result<json::Value>(const base::Context&)>& body) {
  ZARN_ASSIGN_OR_RETURN(std::function<void()> release,
                        beginRead(ctx, std::string(kGatePrefix) + scope));
  // Lets go of the gate on errors too, and only after Frame has run, so frames of a scope are
  // built in the order of their reads.
  Finally leave(std::move(release));
  ZARN_ASSIGN_OR_RETURN(json::Value reply, body(ctx));
  if (!reply.is_object()) return reply;
  return json::Value(feed_.Frame(scope, params, std::move(reply.get_object())));
}

base::Result<json::Object> ThreadViews::readView(const base::Context& ctx, std::string_view op,
                                                 const json::Object& params,
                                                 const std::string& scope, const ReadHooks& hooks) {
  const auto record = [&](std::string_view stage, base::TimePoint start) {
    if (hooks.stage) hooks.stage(ctx, stage, start);
  };
  const bool item = op == "threadItem";
  if (!item && op != "thread") return errViewChanged;
  const json::Value* cursorValue = json::Find(&params, "cursor");
  const std::string cursor = memberText(params, "cursor");
  const bool history = !cursor.empty();
  const bool preview = memberTrue(params, "preview");
  if (item && (history || preview)) return errViewChanged;
  // Applies to previews as well: preview true without version 2 is refused.
  if (!item && json::number(json::Find(&params, "viewVersion")) != 2) return errViewChanged;
  if (preview && (history || memberTrue(params, "archived"))) return errViewChanged;
  // A null or empty cursor is refused here instead of being served as a fresh first page.
  if (cursorValue != nullptr && cursor.empty()) return errViewChanged;

  std::optional<Finally> previewing;
  if (preview) {
    if (!views_.startPreview()) return errPreviewBusy;
    // Armed only once startPreview succeeded, so a refused preview cannot clear the flag of the
    // one that is running.
    previewing.emplace([this] { views_.finishPreview(); });
  }

  viewRef ref;
  int64_t offset = 0;
  // Declared at function level so that the gate is held through the engine read and the frame
  // build.
  std::optional<Finally> gate;
  if (history || item) {
    if (item) {
      auto at = itemOffset(params);
      if (!at) return errViewChanged;
      offset = *at;
    }
    ZARN_ASSIGN_OR_RETURN(
        ref, views_.lookup(history ? cursor : memberText(params, "token"), scope, history));
  } else if (!preview) {
    const base::TimePoint waitStart = clock_.Now();
    auto release = beginRead(ctx, std::string(kGatePrefix) + scope);
    // Recorded before the result is checked, so a wait that the context ended is counted too.
    record("readWaitMs", waitStart);
    if (!release.ok()) return release.error();
    gate.emplace(std::move(*release));
  }

  json::Object request;
  for (std::string_view k : kEngineCopied) {
    if (const json::Value* v = json::Find(&params, k)) request[k] = *v;
  }
  request["viewVersion"] = 2;
  request["readOnly"] = history || item;
  request["preview"] = preview;
  bool enrich = false;
  // Controls are read again with the enrich flag stored in their token; the caller's own flag
  // counts only for fresh reads and previews.
  if (ref.kind == kKindControls && ref.enrich) {
    enrich = true;
  } else if (!history && !item) {
    enrich = memberTrue(params, "enrich");
  }
  request["enrich"] = enrich;
  if (!ref.native.empty()) request["cursor"] = ref.native;

  // Inline checks are not offered here, so the engine always defers the queue.
  auto queue = std::make_shared<session::QueueRead>();
  queue->Inline = false;
  queue->Observe = [this, ctx, stage = hooks.stage](int64_t startMs) {
    if (!stage) return;
    // Turns the engine's millisecond start into a time point of this clock; a start in the future
    // counts as zero elapsed.
    const int64_t elapsed = std::max<int64_t>(0, clock_.NowMillis() - startMs);
    stage(ctx, "nativeQueueMs", clock_.Now() - std::chrono::milliseconds(elapsed));
  };

  const base::TimePoint nativeStart = clock_.Now();
  auto answer = hooks.read(session::WithQueueRead(ctx, queue), request);
  record("nativeMs", nativeStart);
  if (!answer.ok()) return answer.error();
  // A context that ended during the read wins over an answer that still arrived.
  if (auto err = ctx.Err()) return *err;

  if (!answer->is_object()) return errPermission;
  json::Object& reply = answer->get_object();
  const json::Value* archived = json::Find(&reply, "archived");
  // A missing archived member counts as false on either side, while a missing id cannot match a
  // real thread id.
  if (memberText(reply, "id") != memberText(params, "threadId") ||
      memberText(reply, "cwd") != memberText(params, "cwd") ||
      memberText(reply, "providerId") != memberText(params, "providerId") ||
      (archived != nullptr && archived->is_bool() && archived->get_bool()) !=
          memberTrue(params, "archived")) {
    return errPermission;
  }
  const base::TimePoint projectStart = clock_.Now();
  // Reports the stage on every return below, refusals included.
  Finally projected([&] { record("projectMs", projectStart); });

  // A history token with an id names an anchor, the message that the older page must end before.
  // Without an id the engine's page is used whole.
  if ((history && !ref.id.empty()) || ref.kind == kKindMessage) {
    std::optional<size_t> found;
    if (json::Value* m = reply.if_contains("messages"); m != nullptr && m->is_array()) {
      json::Array& list = m->get_array();
      for (size_t i = list.size(); i-- > 0;) {
        const json::Object* o = list[i].if_object();
        if (o != nullptr && memberText(*o, "id") == ref.id &&
            memberText(*o, "turnId") == ref.turn) {
          found = i;
          break;
        }
      }
      if (found && item) {
        const json::Object& message = list[*found].get_object();
        return itemChunk(hooks.clean ? hooks.clean(message) : message, nullptr, offset, ref);
      }
      // With the anchor at index 11 of 61 messages, 0 to 10 stay.
      if (found) list.erase(list.begin() + static_cast<std::ptrdiff_t>(*found), list.end());
    }
    if (!found) return errViewChanged;
  }

  json::Object options;
  for (std::string_view k : kOptionsCopied) {
    if (const json::Value* v = json::Find(&params, k)) options[k] = *v;
  }
  // Set after the copy loop, and fixed here whatever syncVersion the caller sent.
  options["syncVersion"] = 1;
  options["nativeCursor"] = ref.native;

  if (!history && !preview && !ref.deferUploads && hooks.uploads) {
    ZARN_RETURN_IF_ERROR(hooks.uploads(ctx, request, reply));
  }
  // Message items have returned above, so what is left here is the controls.
  if (item) {
    json::Object controls = controlsFor(reply);
    if (hooks.clean) controls = hooks.clean(controls);
    return itemChunk(controls, &reply, offset, ref);
  }
  return FrameBuilder(views_, feed_, hooks.clean).threadFrame(scope, options, reply);
}

}  // namespace zarn::agent
