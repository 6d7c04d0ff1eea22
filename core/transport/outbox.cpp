/*
 * Moves replies from many request tasks to one channel through a bounded queue and a single writer
 * loop. Send queues an entry and waits on its event; Run takes entries into a list of its own,
 * picks one and writes one piece per pass. The list and the byte budget belong to Run alone and
 * need no lock.
 */
#include "core/transport/outbox.h"

#include <algorithm>
#include <list>
#include <utility>

#include "core/base/trace.h"
#include "core/transport/piece.h"

namespace zarn::transport {

namespace {

int Clamp(int priority) { return std::clamp(priority, 0, 3); }

size_t BudgetOf(int priority) { return priority == 0 ? kControlBudgetBytes : kReplyBudgetBytes; }

}  // namespace

void Outbox::Send(const base::Context& ctx, Response reply) {
  // Shared with the entry, because Send may return on a cancelled context while the writer still
  // holds the reply and sets the event later.
  auto done = std::make_shared<base::Event>();
  base::Context own = reply.ctx;
  Entry e;
  e.reply = std::move(reply);
  e.done = done;
  if (!add_.Send(own, std::move(e)).ok()) return;
  // The reply's own end counts too: the writer drops it on its next pass,
  // and a cancelled read must not hold its task until then.
  base::EventCase written(*done);
  base::EventCase dropped(own.Done());
  (void)base::Select(ctx, {&written, &dropped});
}

void Outbox::Run(const base::Context& ctx, ChannelWriter& channel,
                 const std::function<bool()>& active, const base::CancelFunc& cancel_peer,
                 const base::Clock& clock) {
  std::list<Entry> list;
  size_t budget = 0;

  auto admit = [&](Entry e) {
    e.reply.priority = Clamp(e.reply.priority);
    size_t n = e.reply.raw.size();
    // The inner min stops the unsigned subtraction from wrapping once class 0 has filled more than
    // 88 MiB: with 96 MiB held, class 1 has 88 - 88 = 0 left and even one byte is replaced.
    if (n > kMaxReplyBytes ||
        n > BudgetOf(e.reply.priority) - std::min(budget, BudgetOf(e.reply.priority))) {
      e.reply.raw = std::string(kBudgetReply);
    }
    e.size = e.reply.raw.size();
    budget += e.size;
    list.push_back(std::move(e));
    base::TraceMark("host.outbox");
    admitted_.fetch_add(1);
  };
  auto finish = [&](std::list<Entry>::iterator it) {
    it->done->Set();
    budget -= it->size;
    list.erase(it);
  };

  for (;;) {
    if (ctx.Ended()) return;
    if (list.empty()) {
      auto got = add_.Recv(ctx);
      if (!got.ok() || !*got) return;
      admit(std::move(**got));
    }
    while (auto more = add_.TryRecv()) admit(std::move(*more));

    auto chosen = list.end();
    for (auto it = list.begin(); it != list.end();) {
      if (it->reply.ctx.Ended()) {
        auto next = std::next(it);
        finish(it);
        it = next;
        continue;
      }
      // Strictly lower, so the earliest in the list wins within a class; moving a half-sent reply
      // to the end then gives the others their turn.
      if (chosen == list.end() || it->reply.priority < chosen->reply.priority) chosen = it;
      ++it;
    }
    if (chosen == list.end()) continue;

    // Waiting here also listens for new replies, since one of a lower class may have a higher
    // watermark and go at once.
    if (channel.BufferedAmount() > kWatermarks[chosen->reply.priority]) {
      std::optional<Entry> in;
      base::RecvCase<Entry> added(add_, &in, nullptr);
      base::RecvCase<bool> low(low_.channel(), nullptr, nullptr);
      // A poll of the channel's real buffer, not a time limit: on real time.
      if (base::Select(ctx, {&added, &low}, base::SteadyClock::now() + kBufferRecheck) == -1)
        return;
      if (in) admit(std::move(*in));
      continue;
    }

    Entry& e = *chosen;
    size_t n = std::min(kPiecePayloadBytes, e.reply.raw.size() - e.sent);
    const bool last = e.sent + n == e.reply.raw.size();
    std::optional<Timing> timing;
    if (last && e.reply.timing) {
      timing = *e.reply.timing;
      (*timing)["sendMs"] = WholeMillis(e.reply.ready, clock.Now());
    }
    std::string text = EncodeReplyPiece(e.reply.id, std::string_view(e.reply.raw).substr(e.sent, n),
                                        last, timing ? &*timing : nullptr);
    base::TraceMark("host.piece_encoded");
    // The reply stays listed; the next pass finds its context ended and removes it.
    if (e.reply.ctx.Ended()) continue;
    if (!active() || !channel.SendText(text).ok()) {
      cancel_peer();
      return;
    }
    base::TraceMark("host.piece_sent");
    e.sent += n;
    if (last) {
      finish(chosen);
    } else {
      list.splice(list.end(), list, chosen);
    }
  }
}

}  // namespace zarn::transport
