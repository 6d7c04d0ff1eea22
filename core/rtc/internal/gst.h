// Small GStreamer helpers for the adapter: process-wide initialisation,
// owning pointers, and promises awaited under a Context.
//
// Thread-safe.
#pragma once

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <functional>
#include <memory>
#include <string>

#include "core/base/context.h"
#include "core/base/error.h"

namespace zarn::rtc::internal {

// gst_init once per process; false when GStreamer cannot start.
bool EnsureGstInit();

struct ObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct StructureFree {
  void operator()(GstStructure* s) const {
    if (s) gst_structure_free(s);
  }
};
using StructurePtr = std::unique_ptr<GstStructure, StructureFree>;

struct DescriptionFree {
  void operator()(GstWebRTCSessionDescription* d) const {
    if (d) gst_webrtc_session_description_free(d);
  }
};
using DescriptionPtr = std::unique_ptr<GstWebRTCSessionDescription, DescriptionFree>;

struct PromiseUnref {
  void operator()(GstPromise* p) const {
    if (p) gst_promise_unref(p);
  }
};
using PromisePtr = std::unique_ptr<GstPromise, PromiseUnref>;

struct SdpFree {
  void operator()(GstSDPMessage* m) const {
    if (m) gst_sdp_message_free(m);
  }
};
using SdpPtr = std::unique_ptr<GstSDPMessage, SdpFree>;

// The text of a g_malloc'ed string, which it frees; "" for null.
std::string TakeString(gchar* s);

// Emits an action through emit(promise) and waits for the reply, or for ctx
// or abort to end (then the promise is interrupted). Returns a copy of the
// reply (null when the reply is empty); an "error" in the reply becomes
// kErrNegotiation wrapping the stack's message. abort gives kErrClosed.
base::Result<StructurePtr> AwaitPromise(const base::Context& ctx, const base::Event& abort,
                                        const std::function<void(GstPromise*)>& emit);

}  // namespace zarn::rtc::internal
