// One answer, from the offer to the peer's end.
#include "core/transport/answer.h"

#include <atomic>
#include <optional>
#include <thread>
#include <utility>

#include "core/base/json.h"
#include "core/base/mutex.h"
#include "core/transport/datachannel.h"
#include "core/transport/internal/answer_stack.h"
#include "core/transport/link.h"
#include "core/transport/stage.h"

namespace zarn::transport {
namespace internal {
namespace {

namespace json = base::json;

// The offer's {"type":"offer","sdp":...}; nothing when it is anything else.
std::optional<std::string> OfferSdp(const std::string& text) {
  auto desc = json::ParseObject(text);
  if (!desc.ok()) return std::nullopt;
  const json::Value* type = json::Find(&*desc, "type");
  const json::Value* sdp = json::Find(&*desc, "sdp");
  if (type == nullptr || !type->is_string() || type->as_string() != "offer") return std::nullopt;
  if (sdp == nullptr || !sdp->is_string()) return std::nullopt;
  return std::string(sdp->as_string());
}

rtc::Config ConfigOf(const Frame& offer, const AnswerOptions& options) {
  rtc::Config config;
  for (const IceServer& s : offer.ICE) {
    config.ice_servers.push_back({s.urls, s.username, s.credential, s.credentialType});
  }
  config.loopback_for_testing = options.loopback_for_testing;
  if (options.gather != kGatherWait) config.gather_wait_for_testing = options.gather;
  return config;
}

std::optional<int64_t> WholeMs(std::optional<std::chrono::microseconds> us) {
  if (!us) return std::nullopt;  // a time of 0 µs is a time all the same
  return std::chrono::duration_cast<std::chrono::milliseconds>(*us).count();
}

// How long an ending peer waits for its channel's closing handshake, which
// tells the client at once instead of after its ICE checks give up; the
// stack reports the close as soon as it asked for the stream reset, so the
// connection lingers a moment for the reset to leave.
constexpr std::chrono::milliseconds kChannelCloseWait{1000};
constexpr std::chrono::milliseconds kChannelCloseLinger{100};

// What the stack's events share with the answering task.
struct AnswerState {
  std::atomic<bool> accepted{false};
  std::atomic<bool> stack_ended{false};  // failed or closed by the stack or the client
  base::Event opened;
  base::Event closed;  // the accepted channel closed
  base::Mutex mu;
  std::shared_ptr<OfferedChannel> channel ZARN_GUARDED_BY(mu);
  std::unique_ptr<RequestChannel> requests ZARN_GUARDED_BY(mu);

  // Closes the open channel and waits a little for the handshake, unless the
  // connection is gone already.
  void closeChannel() {
    std::shared_ptr<OfferedChannel> ch;
    {
      base::MutexLock lock(mu);
      ch = channel;
    }
    if (!ch || !opened.IsSet() || closed.IsSet() || stack_ended.load()) return;
    ch->Close();
    if (closed.WaitUntil(base::SteadyClock::now() + kChannelCloseWait)) {
      std::this_thread::sleep_for(kChannelCloseLinger);
    }
  }
};

class Answering {
 public:
  Answering(AnswerOptions options, StackFactory stack) : options_(options), stack_(std::move(stack)) {}

  void answer(Link& l, const base::Context& ctx, const std::shared_ptr<TrickleSession>& session,
              const Frame& offer) const;

 private:
  StackEvents eventsFor(Link& l, const std::shared_ptr<AnswerState>& st, const base::ContextAndCancel& peer,
                        const std::shared_ptr<TrickleSession>& session, const std::string& login) const;
  void connected(Link& l, const base::Context& peer, const std::string& login) const;

  const AnswerOptions options_;
  const StackFactory stack_;
};

StackEvents Answering::eventsFor(Link& l, const std::shared_ptr<AnswerState>& st,
                                 const base::ContextAndCancel& peer,
                                 const std::shared_ptr<TrickleSession>& session,
                                 const std::string& login) const {
  StackEvents ev;
  base::CancelFunc cancel = peer.cancel;
  ev.state = [st, cancel](rtc::State s) {
    // Disconnected alone may still recover.
    if (s == rtc::State::kFailed || s == rtc::State::kClosed) {
      st->stack_ended.store(true);
      cancel();
    }
  };
  base::Context peer_ctx = peer.ctx;
  ev.channel = [&l, st, peer_ctx, cancel, login](std::shared_ptr<OfferedChannel> ch) {
    if (ch->label() != rtc::kChannelLabel || st->accepted.exchange(true)) {
      ch->Close();
      return;
    }
    // Weak: the state holds the channel.
    std::weak_ptr<AnswerState> weak = st;
    ch->OnOpen([weak] {
      if (auto s = weak.lock()) s->opened.Set();
    });
    ch->OnClose([weak, cancel] {
      if (auto s = weak.lock()) s->closed.Set();
      cancel();
    });
    auto requests = RequestChannel::Receive(peer_ctx, ch, login, cancel, StepsOf(l));
    base::MutexLock lock(st->mu);
    st->channel = ch;
    st->requests = std::move(requests);
  };
  if (session) {
    ev.local_candidate = [session, peer_ctx](std::string line) { localCandidate(*session, peer_ctx, line); };
  }
  return ev;
}

void Answering::answer(Link& l, const base::Context& ctx, const std::shared_ptr<TrickleSession>& session,
                       const Frame& offer) const {
  const base::TimePoint t0 = base::SteadyClock::now();
  std::optional<std::string> sdp = OfferSdp(offer.SDP);
  if (!sdp) return;
  if (!l.verify(ctx, offer.Login)) {
    if (session && !ctx.Ended()) (void)l.send(deniedFrame(offer.ID));
    return;
  }
  const base::TimePoint t1 = base::SteadyClock::now();

  auto st = std::make_shared<AnswerState>();
  base::ContextAndCancel peer = base::WithCancel(ctx);
  auto created = stack_(ConfigOf(offer, options_), eventsFor(l, st, peer, session, offer.Login));
  if (!created.ok()) {
    peer.cancel();
    return;
  }
  std::unique_ptr<StackPeer> pc = std::move(created).value();
  StackPeer* raw = pc.get();
  base::CancelFunc cancel = peer.cancel;
  // Closing a peer from outside ends its context; this task then closes the
  // channel (so that the client hears of it at once) and the connection.
  PeerMap::Entry entry = l.peers().enter(offer.Login, cancel);
  std::jthread exchanger;

  // The way out, in its order: its context ends, the channel and the
  // connection close; then Disconnected and Connections(-1) when the channel
  // had opened and the peer leaves the map, so that whoever waits for it to
  // leave (a revocation) finds it closed; then its request tasks are joined.
  struct wayOut {
    PeerMap::Entry& entry;
    base::ContextAndCancel& peer;
    std::unique_ptr<StackPeer>& pc;
    std::jthread& exchanger;
    AnswerState& st;
    ~wayOut() {
      peer.cancel();
      st.closeChannel();
      pc->Close();
      if (exchanger.joinable()) exchanger.join();
      pc.reset();  // waits for events in progress: none starts after this
      entry.release();
      std::unique_ptr<RequestChannel> requests;
      std::shared_ptr<OfferedChannel> channel;
      {
        base::MutexLock lock(st.mu);
        requests = std::move(st.requests);
        channel = std::move(st.channel);
      }
      requests.reset();
    }
  } out{entry, peer, pc, exchanger, *st};

  auto answered = pc->Answer(peer.ctx, *sdp, session != nullptr);
  if (!answered.ok()) return;
  const base::TimePoint t2 = answered->gathering_started;
  if (session) {
    ExchangeArgs args{peer.ctx, l, *raw, offer.ID, cancel, st->opened, t2, options_.trickle_window};
    exchanger = std::jthread([session, args] { exchange(*session, args); });
  }

  AnswerTiming timing;
  timing.verifyMs = WholeMillis(t0, t1);
  timing.setupMs = WholeMillis(t1, t2);
  timing.gatherMs = WholeMillis(t2, base::SteadyClock::now());
  timing.firstCandidateMs = WholeMs(raw->FirstCandidate());
  timing.firstRelayMs = WholeMs(raw->FirstRelayCandidate());
  json::Object desc;
  desc["type"] = "answer";
  desc["sdp"] = answered->sdp;
  const std::string text = json::Write(desc);
  if (peer.ctx.Ended()) return;
  if (!l.send(answerFrame(offer.ID, text, timing)).ok()) return;

  base::EventCase open(st->opened);
  (void)base::Select(peer.ctx, {&open}, base::SteadyClock::now() + options_.channel_open);
  // A channel that opened counts even when the peer ended at the same time,
  // so that Disconnected is told for it.
  if (!st->opened.IsSet()) return;
  entry.opened();
  connected(l, peer.ctx, offer.Login);
}

// The connected peer: its login is checked again every options_.recheck
// until a check fails or the peer ends.
void Answering::connected(Link& l, const base::Context& peer, const std::string& login) const {
  for (;;) {
    if (peer.WaitUntil(base::SteadyClock::now() + options_.recheck)) return;
    if (!l.verify(peer, login)) return;
  }
}

void beginTrickleWith(const std::shared_ptr<const Answering>& a, Link& l, const base::Context& ctx,
                      const Frame& offer) {
  if (offer.ID.size() != kOfferIdLength || offer.Login.empty()) return;
  base::ContextAndCancel negotiation = base::WithCancel(ctx);
  auto session = std::make_shared<TrickleSession>(offer.Login, negotiation.cancel);
  if (!l.negotiations().add(offer.ID, session)) {
    negotiation.cancel();  // the first negotiation under an id stands
    return;
  }
  l.start([a, &l, negotiation, session, offer] {
    a->answer(l, negotiation.ctx, session, offer);
    l.negotiations().remove(offer.ID, session.get());
    negotiation.cancel();
  });
}

void passCandidatesTo(Link& l, const Frame& f) {
  std::shared_ptr<TrickleSession> s = l.negotiations().find(f.ID);
  if (!s || s->login != f.Login) return;
  if (f.Type == "iceAbort") {
    s->cancel();
  } else if (f.Type == "iceBatch") {
    if (!s->in.TrySend(f)) s->cancel();
  }
}

}  // namespace

Answerer AnswererOn(const AnswerOptions& options, StackFactory stack) {
  auto a = std::make_shared<const Answering>(options, std::move(stack));
  return Answerer{
      [a](Link& l, const base::Context& ctx, std::shared_ptr<TrickleSession> s, Frame f) {
        a->answer(l, ctx, s, f);
      },
      [a](Link& l, const base::Context& ctx, const Frame& f) { beginTrickleWith(a, l, ctx, f); },
      [](Link& l, const Frame& f) { passCandidatesTo(l, f); },
  };
}

}  // namespace internal

namespace {
const Answerer& Default() {
  static const Answerer* a = new Answerer(internal::AnswererOn(AnswerOptions{}, internal::RtcStack()));
  return *a;
}
}  // namespace

void answer(Link& l, const base::Context& ctx, std::shared_ptr<TrickleSession> session, Frame offer) {
  Default().answer(l, ctx, std::move(session), std::move(offer));
}

void beginTrickle(Link& l, const base::Context& ctx, const Frame& offer) { Default().beginTrickle(l, ctx, offer); }

void passCandidates(Link& l, const Frame& f) { Default().passCandidates(l, f); }

void localCandidate(TrickleSession& s, const base::Context& ctx, const std::string& line) {
  if (ctx.Ended()) return;
  if (!s.out.TrySend(line)) s.cancel();
}

Answerer defaultAnswerer() { return Default(); }

Answerer AnswererForTesting(const AnswerOptions& options) {
  return internal::AnswererOn(options, internal::RtcStack());
}

}  // namespace zarn::transport
