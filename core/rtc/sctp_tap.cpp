// Pad probes on webrtcbin's SCTP elements: outbound and inbound packets for
// the ledger, and the accepted channel's text messages, taken whole.
#include <gst/sctp/sctpreceivemeta.h>

#include <string>
#include <utility>
#include <vector>

#include "core/base/trace.h"
#include "core/rtc/internal/peer.h"

namespace zarn::rtc::internal {
namespace {

// SCTP cannot carry a message of no bytes, so an empty string travels as a filler byte under this
// id. OnMessageOut therefore ignores the payload.
constexpr uint32_t kPpidEmptyString = 56;

using WeakPeer = std::weak_ptr<Peer>;
using WeakCore = std::weak_ptr<ChannelCore>;

// Destroy notification for a probe's heap-allocated weak pointer. GStreamer calls it when the
// probe goes away; TapSctp's helper calls it when there is no pad to attach to.
template <class W>
void FreeWeak(gpointer data) {
  delete static_cast<W*>(data);
}

// Calls fn(data, size) for each buffer the probe carries.
template <class F>
void EachBuffer(GstPadProbeInfo* info, F&& fn) {
  // The bytes are valid only while fn runs, since the buffer is unmapped right after. A buffer
  // that cannot be mapped is skipped.
  auto one = [&](GstBuffer* buffer) {
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
    fn(static_cast<const uint8_t*>(map.data), static_cast<size_t>(map.size));
    gst_buffer_unmap(buffer, &map);
  };
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
    one(GST_PAD_PROBE_INFO_BUFFER(info));
  } else if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) one(gst_buffer_list_get(list, i));
  }
}

// The probe runs before the packet moves on, so the ledger has its chunks before their
// acknowledgement can come back. The weak pointer keeps the probe from prolonging the peer's life.
GstPadProbeReturn OnPacketOut(GstPad*, GstPadProbeInfo* info, gpointer data) {
  if (auto peer = static_cast<WeakPeer*>(data)->lock()) {
    EachBuffer(info, [&](const uint8_t* p, size_t n) {
      base::TraceMark("sctp.out");
      peer->ledger().Outbound(p, n);
    });
  }
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn OnPacketIn(GstPad*, GstPadProbeInfo* info, gpointer data) {
  if (auto peer = static_cast<WeakPeer*>(data)->lock()) {
    // Summed over a whole buffer list, so the channels are told once: two SACKs retiring 1200 and
    // 801 bytes give one HandleAcked(2001). Packets that retire nothing cause no call.
    uint64_t retired = 0;
    EachBuffer(info, [&](const uint8_t* p, size_t n) {
      base::TraceMark("sctp.in");
      retired += peer->ledger().Inbound(p, n);
    });
    if (retired > 0) peer->HandleAcked(retired);
  }
  return GST_PAD_PROBE_OK;
}

// Text messages go to the channel from here and no further: webrtcbin would
// turn them into C strings.
GstPadProbeReturn OnMessageOut(GstPad*, GstPadProbeInfo* info, gpointer data) {
  if (!(GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER)) return GST_PAD_PROBE_OK;
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  const GstSctpReceiveMeta* meta = gst_sctp_buffer_get_receive_meta(buffer);
  // Binary and control messages pass on to webrtcbin untouched; only the two text ids are taken
  // here.
  if (!meta || (meta->ppid != kPpidString && meta->ppid != kPpidEmptyString)) return GST_PAD_PROBE_OK;
  std::string text;
  if (meta->ppid == kPpidString) {
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
    // The explicit size keeps NULs inside the text.
    text.assign(reinterpret_cast<const char*>(map.data), map.size);
    gst_buffer_unmap(buffer, &map);
  }
  // If the channel is already gone, the text is still dropped rather than handed to webrtcbin.
  if (auto core = static_cast<WeakCore*>(data)->lock()) core->Text(std::move(text));
  return GST_PAD_PROBE_DROP;
}

// For a benchmark's timeline only: each packet as it leaves for, and comes
// from, the network.
GstPadProbeReturn OnNetOut(GstPad*, GstPadProbeInfo* info, gpointer) {
  EachBuffer(info, [](const uint8_t*, size_t) { base::TraceMark("net.out"); });
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn OnNetIn(GstPad*, GstPadProbeInfo* info, gpointer) {
  EachBuffer(info, [](const uint8_t*, size_t) { base::TraceMark("net.in"); });
  return GST_PAD_PROBE_OK;
}

// Stands in for a null free function, because TapSctp's helper calls free_data without checking
// it.
void NoData(gpointer) {}

// Searches nested bins too and compares the factory's name, not the element's own. The result
// carries a reference that the caller must release; null means no match.
GstElement* FindByFactory(GstElement* bin, const char* factory) {
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(bin));
  GstElement* found = nullptr;
  GValue item = G_VALUE_INIT;
  bool more = true;
  while (more && !found) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK: {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* f = gst_element_get_factory(element);
        if (f && g_strcmp0(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)), factory) == 0) {
          found = GST_ELEMENT(gst_object_ref(element));
        }
        g_value_reset(&item);
        break;
      }
      // The bin changed during the walk, so it starts over. Nothing has been found yet, so no
      // reference is lost.
      case GST_ITERATOR_RESYNC:
        gst_iterator_resync(it);
        break;
      default:
        more = false;
        break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return found;
}

}  // namespace

// Installs the probes at most once per peer, for the first channel that gets here, and not at all
// once UntapSctp has run. Both hold tap_mu_, so a late call cannot leave probes behind.
void Peer::TapSctp(const std::shared_ptr<ChannelCore>& core) {
  base::MutexLock lock(tap_mu_);
  if (tap_closed_ || tapped_ || !webrtc_) return;
  tapped_ = true;
  GstElement* enc = FindByFactory(webrtc_, "sctpenc");
  GstElement* dec = FindByFactory(webrtc_, "sctpdec");
  std::vector<std::pair<GstPad*, gulong>> added;
  // Takes ownership of data either way: the pad frees it with the probe, or it is freed at once
  // when the pad is missing. The pad reference is kept in added for UntapSctp to release.
  auto probe = [&added](GstElement* element, const std::string& pad_name, GstPadProbeType type,
                        GstPadProbeCallback fn, gpointer data, GDestroyNotify free_data) {
    GstPad* pad = element ? gst_element_get_static_pad(element, pad_name.c_str()) : nullptr;
    if (!pad) {
      free_data(data);
      return;
    }
    added.emplace_back(pad, gst_pad_add_probe(pad, type, fn, data, free_data));
  };
  const auto packets = GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST);
  // Both directions or neither: the ledger must see every acknowledgement
  // of what it counts.
  if (enc && dec) {
    probe(enc, "src", packets, OnPacketOut, new WeakPeer(weak_from_this()), FreeWeak<WeakPeer>);
    probe(dec, "sink", packets, OnPacketIn, new WeakPeer(weak_from_this()), FreeWeak<WeakPeer>);
  }
  if (base::TraceOn()) {
    GstElement* sink = FindByFactory(webrtc_, "nicesink");
    GstElement* src = FindByFactory(webrtc_, "nicesrc");
    probe(sink, "sink", packets, OnNetOut, nullptr, NoData);
    probe(src, "src", packets, OnNetIn, nullptr, NoData);
    if (sink) gst_object_unref(sink);
    if (src) gst_object_unref(src);
  }
  if (dec) {
    // The decoder's source pads are named by stream id, so channel 1 is read at "src_1". The pad
    // must exist by now, as only existing pads are looked up. This probe needs no encoder.
    probe(dec, "src_" + std::to_string(core->id()), GST_PAD_PROBE_TYPE_BUFFER, OnMessageOut,
          new WeakCore(core), FreeWeak<WeakCore>);
  }
  probes_.insert(probes_.end(), added.begin(), added.end());
  // Only the element references end here; those to the pads live on in probes_.
  if (enc) gst_object_unref(enc);
  if (dec) gst_object_unref(dec);
}

// Closes the tap for good. The list is swapped out under the lock and the probes removed after it
// is released, so GStreamer's pad locks and the free functions do not run under tap_mu_ here. A
// second call finds an empty list.
void Peer::UntapSctp() {
  std::vector<std::pair<GstPad*, gulong>> probes;
  {
    base::MutexLock lock(tap_mu_);
    tap_closed_ = true;
    probes.swap(probes_);
  }
  for (auto& [pad, id] : probes) {
    gst_pad_remove_probe(pad, id);
    gst_object_unref(pad);
  }
}

void Peer::HandleAcked(uint64_t retired) {
  std::vector<std::shared_ptr<ChannelCore>> channels;
  {
    // The copy lets Acked run without mu_ held and keeps the channels alive meanwhile. Each
    // channel gets the full amount, not a share.
    base::MutexLock lock(mu_);
    channels = channels_;
  }
  for (auto& channel : channels) channel->Acked(retired);
}

}  // namespace zarn::rtc::internal
