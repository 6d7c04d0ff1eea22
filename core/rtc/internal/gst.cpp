/*
 * Bridges GStreamer's C conventions to the adapter's types: one-time start-up, strings that must
 * be freed, and promises. AwaitPromise is the core: it emits an action, sleeps until a reply, an
 * abort or the end of the context, then turns the outcome into a Result.
 */
#include "core/rtc/internal/gst.h"

#include <mutex>

#include "core/base/chan.h"
#include "core/rtc/errors.h"

namespace zarn::rtc::internal {
namespace {

// Shared by the waiter and the promise, since the stack may hold the promise and signal it after
// AwaitPromise has returned.
struct PromiseState {
  base::Event replied;
};

void OnPromiseChanged(GstPromise*, gpointer data) {
  (*static_cast<std::shared_ptr<PromiseState>*>(data))->replied.Set();
}

void FreePromiseState(gpointer data) { delete static_cast<std::shared_ptr<PromiseState>*>(data); }

}  // namespace

bool EnsureGstInit() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    GError* error = nullptr;
    ok = gst_init_check(nullptr, nullptr, &error);
    if (error) g_error_free(error);
  });
  return ok;
}

std::string TakeString(gchar* s) {
  if (!s) return "";
  std::string out(s);
  g_free(s);
  return out;
}

base::Result<StructurePtr> AwaitPromise(const base::Context& ctx, const base::Event& abort,
                                        const std::function<void(GstPromise*)>& emit) {
  auto state = std::make_shared<PromiseState>();
  PromisePtr owned(gst_promise_new_with_change_func(OnPromiseChanged, new std::shared_ptr<PromiseState>(state),
                                                    FreePromiseState));
  GstPromise* promise = owned.get();
  emit(promise);

  base::EventCase replied(state->replied);
  base::EventCase aborted(abort);
  int which = base::Select(ctx, {&replied, &aborted});
  // Select gives the index of the event that fired: 0 is the reply, 1 the abort, and anything else
  // means ctx ended.
  if (which != 0) {
    gst_promise_interrupt(promise);
    if (which == 1) return base::Error(kErrClosed);
    return ctx.Err().value_or(base::Error(base::kCanceled));
  }

  base::Result<StructurePtr> out{StructurePtr()};
  // The change function also runs when a promise expires or is interrupted, so being woken does
  // not prove there is a reply.
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
    out = base::Error(kErrNegotiation);
  } else if (const GstStructure* reply = gst_promise_get_reply(promise)) {
    GError* error = nullptr;
    if (gst_structure_has_field(reply, "error") &&
        gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr) && error) {
      out = base::Wrap(kErrNegotiation, base::Error(error->message ? error->message : ""));
      g_error_free(error);
    } else {
      // The reply belongs to the promise, which owned releases on return, hence the copy.
      out = StructurePtr(gst_structure_copy(reply));
    }
  }
  return out;
}

}  // namespace zarn::rtc::internal
