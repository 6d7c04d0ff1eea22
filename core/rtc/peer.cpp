/*
 * Builds the pipeline around webrtcbin, turns its signals into calls of the user's callbacks and
 * takes it all down again. Signals arrive through free functions that hold the peer weakly; the
 * handlers update state under mu_, release it, then run the callback through the gate, which Close
 * shuts. A failure seen in the connection state or on the bus goes through Fail, which detaches
 * the channels, reports and closes. Close leaves stopping the pipeline to the worker; Shutdown
 * waits for that before it releases the GStreamer objects, so it must not run on the worker or
 * inside a callback.
 */
#include "core/rtc/internal/peer.h"

#include "core/rtc/errors.h"
#include "core/rtc/internal/candidate.h"
#include "core/rtc/internal/ice_servers.h"

namespace zarn::rtc::internal {
namespace {

using WeakPeer = std::weak_ptr<Peer>;

// Each connected handler owns its own heap copy of the weak pointer. Locking it gives null once
// the last owner is gone, and otherwise keeps the peer alive while the handler runs.
std::shared_ptr<Peer> Lock(gpointer data) { return static_cast<WeakPeer*>(data)->lock(); }
void FreeWeak(gpointer data, GClosure*) { delete static_cast<WeakPeer*>(data); }
void FreeWeakNotify(gpointer data) { delete static_cast<WeakPeer*>(data); }

void OnIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  if (auto peer = Lock(data)) peer->HandleLocalCandidate(mline, candidate);
}
void OnGatheringState(GObject* webrtc, GParamSpec*, gpointer data) {
  if (auto peer = Lock(data)) peer->HandleGatheringState(webrtc);
}
void OnConnectionState(GObject* webrtc, GParamSpec*, gpointer data) {
  if (auto peer = Lock(data)) peer->HandleConnectionState(webrtc);
}
void OnDataChannel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  if (auto peer = Lock(data)) peer->HandleDataChannel(channel);
}

// A sync handler runs on the thread that posts the message, so errors arrive without a main loop.
GstBusSyncReply OnBusMessage(GstBus*, GstMessage* message, gpointer data) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    if (auto peer = Lock(data)) peer->HandleBusError();
  }
  // Nobody reads the bus: drop every message. A dropped message is the
  // handler's to unref; kept, each one holds its element, and so the whole
  // pipeline with its sockets and threads.
  gst_message_unref(message);
  return GST_BUS_DROP;
}

State FromGst(GstWebRTCPeerConnectionState state) {
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return State::kNew;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return State::kConnecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return State::kConnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return State::kDisconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return State::kFailed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return State::kClosed;
  }
  // Reached only by a value outside the named ones, which counts as a failure.
  return State::kFailed;
}

bool HasProperty(gpointer object, const char* name) {
  return g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) != nullptr;
}

}  // namespace

Peer::Peer(Callbacks callbacks) : callbacks_(std::move(callbacks)) {}

Peer::~Peer() { Shutdown(); }

base::Result<std::shared_ptr<Peer>> Peer::Create(const Config& config, Callbacks callbacks) {
  if (!EnsureGstInit()) return base::Error(kErrUnavailable);
  // Build hands out weak pointers to the peer, and those work only once a shared_ptr owns it, so
  // the constructor cannot do this work.
  auto peer = std::make_shared<Peer>(std::move(callbacks));
  if (auto st = peer->Build(config); !st.ok()) {
    peer->Shutdown();
    return st.error();
  }
  return peer;
}

base::Status Peer::Build(const Config& config) {
  // Zero or less keeps the default of kFullAnswerGatherWait, 6 s.
  if (config.gather_wait_for_testing.count() > 0) gather_wait_ = config.gather_wait_for_testing;
  // A new pipeline has a floating reference; sinking it makes it ours, to be dropped in Shutdown.
  pipeline_ = GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr)));
  webrtc_ = gst_element_factory_make("webrtcbin", nullptr);  // the pipeline owns it
  if (!webrtc_ || !gst_bin_add(GST_BIN(pipeline_), webrtc_)) {
    webrtc_ = nullptr;  // a refused element is dropped by gst_bin_add
    return base::Error(kErrUnavailable);
  }
  // Handlers and bus are set up before the pipeline goes to PLAYING, so no early signal is missed.
  Connect("on-ice-candidate", G_CALLBACK(OnIceCandidate));
  Connect("notify::ice-gathering-state", G_CALLBACK(OnGatheringState));
  Connect("notify::connection-state", G_CALLBACK(OnConnectionState));
  Connect("on-data-channel", G_CALLBACK(OnDataChannel));
  ConfigureIce(config);

  GstBus* bus = gst_element_get_bus(pipeline_);
  gst_bus_set_sync_handler(bus, OnBusMessage, new WeakPeer(weak_from_this()), FreeWeakNotify);
  gst_object_unref(bus);

  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return base::Error(kErrUnavailable);
  }
  return base::Ok();
}

void Peer::Connect(const char* signal, GCallback fn) {
  handlers_.push_back(g_signal_connect_data(webrtc_, signal, fn, new WeakPeer(weak_from_this()),
                                            FreeWeak, GConnectFlags(0)));
}

void Peer::ConfigureIce(const Config& config) {
  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc_, "ice-agent", &ice, nullptr);
  if (ice) {
    if (config.loopback_for_testing) {
      gboolean added = FALSE;
      g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
    }
    // Consent checks are off in webrtcbin: without keepalive checks a peer
    // that vanishes is never reported.
    if (HasProperty(ice, "agent")) {
      // g_object_get returns a new reference for an object property, so both agent and ice are
      // unreferenced after use.
      GObject* agent = nullptr;
      g_object_get(ice, "agent", &agent, nullptr);
      if (agent && HasProperty(agent, "keepalive-conncheck")) {
        g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
      }
      if (agent) g_object_unref(agent);
    }
    gst_object_unref(ice);
  }
  IceUrls urls = TranslateIceServers(config.ice_servers);
  if (!urls.stun.empty()) g_object_set(webrtc_, "stun-server", urls.stun.c_str(), nullptr);
  for (const std::string& turn : urls.turn) {
    gboolean added = FALSE;
    g_signal_emit_by_name(webrtc_, "add-turn-server", turn.c_str(), &added);
  }
}

void Peer::Close() {
  std::vector<std::shared_ptr<ChannelCore>> channels;
  {
    base::MutexLock lock(mu_);
    // Later calls end here, which makes Close idempotent and posts the stop job once.
    if (closing_) return;
    closing_ = true;
    // A failure stays visible: state() goes on returning kFailed after the connection has closed
    // itself.
    if (state_ != State::kFailed) state_ = State::kClosed;
    // Taken out under the lock but detached after it, so mu_ is not held during Detach.
    channels.swap(channels_);
  }
  gate_->Shut();
  closed_.Set();
  for (auto& channel : channels) channel->Detach();
  // Never stop the pipeline on the caller's thread: it may be webrtcbin's.
  worker_.Post([this] {
    {
      // Waits for an action still being emitted on webrtcbin; the flag is set before the pipeline
      // goes down.
      base::MutexLock lock(ops_mu_);
      stopping_ = true;
    }
    if (pipeline_) gst_element_set_state(pipeline_, GST_STATE_NULL);
  });
}

// The order matters: the worker has stopped the pipeline and running callbacks have ended before
// handlers are disconnected and the pipeline is released. PeerConnection's destructor and ~Peer
// both come here; the second run finds the pointers null and skips those steps.
void Peer::Shutdown() {
  Close();
  worker_.Stop();
  gate_->ShutAndWait();
  UntapSctp();
  if (webrtc_) {
    for (gulong id : handlers_) g_signal_handler_disconnect(webrtc_, id);
    handlers_.clear();
    webrtc_ = nullptr;
  }
  if (pipeline_) {
    GstBus* bus = gst_element_get_bus(pipeline_);
    // Clearing the handler also frees its weak pointer through FreeWeakNotify.
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
  }
  // Frees whatever the callbacks captured, now that none can be running.
  callbacks_ = Callbacks();
}

void Peer::Deliver(State state) {
  gate_->Run([&] {
    if (callbacks_.state) callbacks_.state(state);
  });
}

void Peer::HandleLocalCandidate(guint mline, const gchar* candidate) {
  std::string line = candidate ? candidate : "";
  {
    base::MutexLock lock(mu_);
    if (closing_) return;
    if (gather_start_ && !line.empty()) {
      auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
          base::SteadyClock::now() - *gather_start_);
      // Each time is set once. With a host candidate at 5 ms and a relay one at 80 ms, first_ is
      // 5000 us and first_relay_ 80000 us.
      if (!first_) first_ = elapsed;
      if (!first_relay_ && CandidateTypeOf(line) == CandidateType::kRelay) first_relay_ = elapsed;
    }
  }
  // Run without mu_, since the callback may call state() or Close, which take it.
  gate_->Run([&] {
    if (callbacks_.local_candidate) callbacks_.local_candidate(static_cast<int>(mline), line);
  });
}

void Peer::HandleGatheringState(GObject* webrtc) {
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
  if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  gathered_.Set();
  {
    base::MutexLock lock(mu_);
    // end_told_ keeps the end marker to one call even if completion is notified again.
    if (closing_ || end_told_) return;
    end_told_ = true;
  }
  gate_->Run([&] {
    if (callbacks_.local_candidate) callbacks_.local_candidate(-1, "");
  });
}

void Peer::HandleConnectionState(GObject* webrtc) {
  GstWebRTCPeerConnectionState gst_state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "connection-state", &gst_state, nullptr);
  State state = FromGst(gst_state);
  {
    base::MutexLock lock(mu_);
    // The notification may repeat a state; only a change goes on to the callback.
    if (closing_ || state == state_) return;
    state_ = state;
  }
  if (state != State::kFailed) {
    Deliver(state);
    return;
  }
  Fail();
}

// Channels stop sending before anyone hears of the failure, and the
// connection closes after.
void Peer::Fail() {
  std::vector<std::shared_ptr<ChannelCore>> channels;
  {
    base::MutexLock lock(mu_);
    channels.swap(channels_);
  }
  for (auto& channel : channels) channel->Detach();
  // Must come before Close, which shuts the gate and would swallow the report.
  Deliver(State::kFailed);
  Close();
}

void Peer::HandleBusError() {
  {
    base::MutexLock lock(mu_);
    // The connection state may report the same failure; whichever sets kFailed first runs Fail.
    if (closing_ || state_ == State::kFailed) return;
    state_ = State::kFailed;
  }
  Fail();
}

void Peer::HandleDataChannel(GstWebRTCDataChannel* channel) {
  if (closed_.IsSet()) return;
  gchar* raw_label = nullptr;
  g_object_get(channel, "label", &raw_label, nullptr);
  std::string label = TakeString(raw_label);
  if (!admission_.Admit(label)) {
    // The job may outlive this signal, so it needs a reference of its own.
    g_object_ref(channel);
    bool posted = worker_.Post([this, channel] {
      if (!closed_.IsSet()) gst_webrtc_data_channel_close(channel);
      g_object_unref(channel);
    });
    // A job that was refused never runs, so its reference is dropped here.
    if (!posted) g_object_unref(channel);
    return;
  }
  auto core = ChannelCore::Attach(channel, gate_, ledger_);
  {
    base::MutexLock lock(mu_);
    // Close may have emptied channels_ since the check at the top; a core added now would never be
    // detached.
    if (closing_) {
      core->Detach();
      return;
    }
    channels_.push_back(core);
  }
  TapSctp(core);
  auto handle = std::make_shared<DataChannel>(core);
  gate_->Run([&] {
    if (callbacks_.channel) callbacks_.channel(handle);
  });
}

std::optional<std::chrono::microseconds> Peer::FirstCandidate() const {
  base::MutexLock lock(mu_);
  return first_;
}

std::optional<std::chrono::microseconds> Peer::FirstRelayCandidate() const {
  base::MutexLock lock(mu_);
  return first_relay_;
}

State Peer::state() const {
  base::MutexLock lock(mu_);
  return state_;
}

}  // namespace zarn::rtc::internal
