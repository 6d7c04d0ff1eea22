/*
 * Connects a GStreamer WebRTC data channel to the handlers a user sets on DataChannel. Signals
 * from the stack reach static functions that look up the ChannelCore through a weak pointer and
 * pass the event to its ChannelEvents, which calls the handler. In the other direction Send()
 * hands text to the stack and counts its bytes, and the SCTP ledger's count of acknowledged bytes
 * is set against that total to tell how much is still under way. mu_ guards the channel reference,
 * the signal handlers and the closing flag, and a missing channel means detached.
 */
#include "core/rtc/data_channel.h"

#include <algorithm>

#include "core/base/trace.h"
#include "core/rtc/errors.h"
#include "core/rtc/internal/channel_core.h"

namespace zarn::rtc {
namespace internal {
namespace {

using WeakCore = std::weak_ptr<ChannelCore>;

// Holds the core for the length of one callback, or yields null once its last owner is gone, so a
// late signal does nothing.
std::shared_ptr<ChannelCore> Lock(gpointer data) { return static_cast<WeakCore*>(data)->lock(); }

// GLib calls this when it drops the handler's closure, so each connection needs a WeakCore of its
// own.
void FreeWeak(gpointer data, GClosure*) { delete static_cast<WeakCore*>(data); }

void OnOpen(GstWebRTCDataChannel*, gpointer data) {
  if (auto core = Lock(data)) core->events().Opened();
}

void OnClose(GstWebRTCDataChannel*, gpointer data) {
  if (auto core = Lock(data)) core->events().Closed();
}

void OnMessageString(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  auto core = Lock(data);
  if (!core) return;
  // A peer that floods the channel before anyone listens is cut off rather
  // than buffered without end.
  if (!core->events().Message(text ? std::string(text) : std::string())) core->Close();
}

// The protocol is text: a binary message breaks it, and ends the channel.
void OnMessageData(GstWebRTCDataChannel*, GBytes*, gpointer data) {
  if (auto core = Lock(data)) core->Close();
}

void OnBufferedAmountLow(GstWebRTCDataChannel*, gpointer data) {
  if (auto core = Lock(data)) core->events().BufferedAmountLow();
}

}  // namespace

// Takes its own reference to the channel. Label, id and order are read once here, so their getters
// keep working after Detach(). Signals are not connected yet: weak_from_this() needs a shared_ptr
// that already owns the object, which is why Attach() does that.
ChannelCore::ChannelCore(std::shared_ptr<CallbackGate> gate, GstWebRTCDataChannel* channel,
                         std::shared_ptr<const SctpLedger> ledger)
    : events_(std::move(gate)),
      ledger_(std::move(ledger)),
      channel_(GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel))) {
  gchar* label = nullptr;
  gint id = -1;
  gboolean ordered = TRUE;
  g_object_get(channel, "label", &label, "id", &id, "ordered", &ordered, nullptr);
  label_ = TakeString(label);
  id_ = id;
  ordered_ = ordered;
}

std::shared_ptr<ChannelCore> ChannelCore::Attach(GstWebRTCDataChannel* channel,
                                                 std::shared_ptr<CallbackGate> gate,
                                                 std::shared_ptr<const SctpLedger> ledger) {
  auto core = std::make_shared<ChannelCore>(std::move(gate), channel, std::move(ledger));
  // Connected before the state is read, so an opening in between is not lost. It may then be seen
  // twice, which is harmless because ChannelEvents reports it once.
  core->Connect();
  // Announced channels are usually open already: on-open may have passed.
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
  g_object_get(channel, "ready-state", &state, nullptr);
  if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) core->events().Opened();
  if (state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) core->events().Closed();
  return core;
}

void ChannelCore::Connect() {
  const std::pair<const char*, GCallback> signals[] = {
      {"on-open", G_CALLBACK(OnOpen)},
      {"on-close", G_CALLBACK(OnClose)},
      {"on-message-string", G_CALLBACK(OnMessageString)},
      {"on-message-data", G_CALLBACK(OnMessageData)},
      {"on-buffered-amount-low", G_CALLBACK(OnBufferedAmountLow)},
  };
  base::MutexLock lock(mu_);
  for (const auto& [signal, fn] : signals) {
    // A weak pointer, because the core owns the channel and the channel owns this closure; a
    // strong one would form a cycle and keep both alive.
    handlers_.push_back(g_signal_connect_data(channel_.get(), signal, fn, new WeakCore(weak_from_this()),
                                              FreeWeak, GConnectFlags(0)));
  }
}

ChannelCore::~ChannelCore() {
  base::MutexLock lock(mu_);
  DetachLocked();
}

void ChannelCore::Detach() {
  base::MutexLock lock(mu_);
  DetachLocked();
}

// Needs mu_ held. The handlers go first, as their ids mean something only on this channel object.
// Clearing channel_ marks the core as detached, which makes a second call, such as the
// destructor's after Detach(), do nothing.
void ChannelCore::DetachLocked() {
  if (!channel_) return;
  for (gulong id : handlers_) g_signal_handler_disconnect(channel_.get(), id);
  handlers_.clear();
  channel_.reset();
}

base::Status ChannelCore::Send(std::string_view text) {
  if (text.size() > kMaxMessageBytes) return base::Error(kErrMessageTooLarge);
  // The copy below is passed as a C string, so a NUL would silently cut the message short.
  if (text.find('\0') != std::string_view::npos) return base::Error(kErrBadMessage);
  std::string copy(text);  // the stack takes a NUL-terminated string
  base::MutexLock lock(mu_);
  if (!channel_ || closing_ || !events_.open()) return base::Error(kErrChannelClosed);
  GError* error = nullptr;
  // Counted first: the acknowledgement can come before the call returns.
  sent_.fetch_add(text.size());
  if (!gst_webrtc_data_channel_send_string_full(channel_.get(), copy.c_str(), &error)) {
    // These bytes will never be acknowledged; left in the total, they would keep BufferedAmount()
    // too high for good.
    sent_.fetch_sub(text.size());
    // The stack may fail without giving a reason, so its message is wrapped only if there is one.
    // Callers can test for kErrSend either way.
    base::Error err = error && error->message ? base::Wrap(kErrSend, base::Error(error->message))
                                              : base::Error(kErrSend);
    if (error) g_error_free(error);
    return err;
  }
  return base::Ok();
}

bool ChannelCore::IsOpen() {
  base::MutexLock lock(mu_);
  return channel_ && !closing_ && events_.open();
}

uint64_t ChannelCore::BufferedAmount() {
  base::MutexLock lock(mu_);
  if (!channel_) return 0;
  guint64 amount = 0;
  g_object_get(channel_.get(), "buffered-amount", &amount, nullptr);
  // Without a working ledger, the stack's own figure is all there is.
  if (!ledger_ || !ledger_->watching()) return amount;
  const uint64_t sent = sent_.load();
  const uint64_t acked = ledger_->acked();
  // The larger figure wins: with 1000 bytes sent, 400 acknowledged and 100 reported by the stack,
  // the result is 600. The comparison keeps the unsigned subtraction from wrapping if acked is
  // ahead.
  return std::max<uint64_t>(amount, sent > acked ? sent - acked : 0);
}

// Expects a ledger that already includes the retired bytes, so after + retired is the level before
// this acknowledgement. No lock is held, so a handler may call Send() from here.
void ChannelCore::Acked(uint64_t retired) {
  const uint64_t sent = sent_.load();
  const uint64_t acked = ledger_->acked();
  const uint64_t after = sent > acked ? sent - acked : 0;
  const uint64_t threshold = low_threshold_.load();
  if (after == 0 && retired > 0) base::TraceMark("host.drained");
  // Fires just on crossing the threshold. With a threshold of 100, going from 130 to 80 reports
  // low and going from 200 to 150 reports progress, while going from 90 to 80 reports nothing, as
  // low was already announced.
  if (after <= threshold && after + retired > threshold) {
    events_.BufferedAmountLow();
  } else if (after > threshold) {
    events_.Acknowledged();
  }
}

void ChannelCore::Text(std::string text) {
  // A peer that floods the channel before anyone listens is cut off rather
  // than buffered without end.
  if (!events_.Message(std::move(text))) Close();
}

void ChannelCore::SetBufferedAmountLowThreshold(uint64_t bytes) {
  // Stored even when detached, for Acked(); the property set below serves the stack's own low
  // signal.
  low_threshold_.store(bytes);
  base::MutexLock lock(mu_);
  if (!channel_) return;
  g_object_set(channel_.get(), "buffered-amount-low-threshold", static_cast<guint64>(bytes), nullptr);
}

void ChannelCore::Close() {
  base::MutexLock lock(mu_);
  if (!channel_ || closing_) return;
  // From here on Send() and IsOpen() treat the channel as closed, without waiting for on-close. A
  // second call returns early, so the stack is asked to close once.
  closing_ = true;
  gst_webrtc_data_channel_close(channel_.get());
}

}  // namespace internal

DataChannel::DataChannel(std::shared_ptr<internal::ChannelCore> core) : core_(std::move(core)) {}
// Gives up this handle's share of the core and does not call Close(); other owners can go on using
// the channel.
DataChannel::~DataChannel() = default;

std::string DataChannel::label() const { return core_->label(); }
int DataChannel::id() const { return core_->id(); }
bool DataChannel::ordered() const { return core_->ordered(); }
bool DataChannel::IsOpen() const { return core_->IsOpen(); }

base::Status DataChannel::Send(std::string_view text) { return core_->Send(text); }
uint64_t DataChannel::BufferedAmount() const { return core_->BufferedAmount(); }
void DataChannel::SetBufferedAmountLowThreshold(uint64_t bytes) {
  core_->SetBufferedAmountLowThreshold(bytes);
}

// Handlers may be set after the fact: an opening, a close or messages that came earlier are kept
// by ChannelEvents and delivered when the handler is set.
void DataChannel::OnOpen(std::function<void()> fn) { core_->events().SetOnOpen(std::move(fn)); }
void DataChannel::OnMessage(std::function<void(std::string)> fn) {
  core_->events().SetOnMessage(std::move(fn));
}
void DataChannel::OnClose(std::function<void()> fn) { core_->events().SetOnClose(std::move(fn)); }
void DataChannel::OnBufferedAmountLow(std::function<void()> fn) {
  core_->events().SetOnBufferedAmountLow(std::move(fn));
}

void DataChannel::OnAcknowledged(std::function<void()> fn) {
  core_->events().SetOnAcknowledged(std::move(fn));
}

void DataChannel::Close() { core_->Close(); }

}  // namespace zarn::rtc
