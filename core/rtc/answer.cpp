// The offer/answer exchange of a peer connection.
#include "core/base/chan.h"
#include "core/rtc/errors.h"
#include "core/rtc/internal/candidate.h"
#include "core/rtc/internal/peer.h"

namespace zarn::rtc::internal {
namespace {

// A session description: "v=" first and at least one media section.
base::Result<DescriptionPtr> ParseOffer(std::string_view text) {
  // The parser below takes a C string and would stop at a NUL, accepting a text of which it had
  // seen only the start.
  if (text.substr(0, 2) != "v=" || text.find('\0') != std::string_view::npos) {
    return base::Error(kErrBadOffer);
  }
  std::string copy(text);
  GstSDPMessage* parsed = nullptr;
  const bool ok = gst_sdp_message_new_from_text(copy.c_str(), &parsed) == GST_SDP_OK;
  // Owned before the result is checked, so a message left behind by a failed parse is released as
  // well.
  SdpPtr sdp(parsed);
  if (!ok || !sdp || gst_sdp_message_medias_len(sdp.get()) == 0) return base::Error(kErrBadOffer);
  // The description takes the message over.
  return DescriptionPtr(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp.release()));
}

}  // namespace

// Emits an action signal on webrtc_ and waits for the promise it answers through. ops_mu_ is held
// just for the emission, inside the lambda, so a long wait does not block other operations.
base::Result<StructurePtr> Peer::Emit(const base::Context& ctx, const char* action, gpointer arg) {
  return AwaitPromise(ctx, closed_, [&](GstPromise* promise) {
    base::MutexLock lock(ops_mu_);
    // Stopping: closed_ is already set, so the wait ends at once.
    if (!stopping_) g_signal_emit_by_name(webrtc_, action, arg, promise);
  });
}

// Applies the offer, creates the answer, then sets it as the local description; each step needs
// the one before it. With trickle it returns at once, otherwise it waits for candidates so that
// the text contains them.
base::Result<LocalAnswer> Peer::Answer(const base::Context& ctx, std::string_view offer_sdp,
                                       bool trickle) {
  {
    base::MutexLock lock(mu_);
    if (closing_) return base::Error(kErrClosed);
    if (answered_) return base::Error(kErrNegotiation);
    // Set before any work, so a peer gets one attempt: after a malformed offer too, a second call
    // ends in kErrNegotiation.
    answered_ = true;
  }
  ZARN_RETURN_IF_ERROR(ctx.Check());
  ZARN_ASSIGN_OR_RETURN(DescriptionPtr offer, ParseOffer(offer_sdp));
  ZARN_RETURN_IF_ERROR(Emit(ctx, "set-remote-description", offer.get()));
  ZARN_ASSIGN_OR_RETURN(StructurePtr reply, Emit(ctx, "create-answer", nullptr));

  GstWebRTCSessionDescription* raw = nullptr;
  // The promise may resolve without a reply or with one that holds no answer, so each is checked
  // before use.
  if (!reply ||
      !gst_structure_get(reply.get(), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw,
                         nullptr) ||
      !raw) {
    return base::Error(kErrNegotiation);
  }
  DescriptionPtr answer(raw);
  // Taken before gathering, so a trickled answer does not wait for candidates.
  std::string text = TakeString(gst_sdp_message_as_text(answer->sdp));

  // Gathering starts with the local description.
  base::TimePoint start = base::SteadyClock::now();
  {
    // Stored before the emission below, so the start time is in place by the time gathering can
    // begin.
    base::MutexLock lock(mu_);
    gather_start_ = start;
  }
  ZARN_RETURN_IF_ERROR(Emit(ctx, "set-local-description", answer.get()));
  if (trickle) return LocalAnswer{std::move(text), start};

  base::EventCase gathered(gathered_);
  base::EventCase closed(closed_);
  // The deadline counts from start, so time spent setting the local description uses up part of
  // gather_wait_. Index 1 is the closed event; finished gathering and a timeout both carry on
  // below.
  int which = base::Select(ctx, {&gathered, &closed}, start + gather_wait_);
  if (which == -1) return ctx.Err().value_or(base::Error(base::kCanceled));
  if (which == 1) return base::Error(kErrClosed);
  // Complete or not, the description carries what was gathered so far.
  std::string full = LocalDescriptionText();
  if (full.empty()) return base::Error(closed_.IsSet() ? kErrClosed : kErrNegotiation);
  return LocalAnswer{std::move(full), start};
}

std::string Peer::LocalDescriptionText() {
  base::MutexLock lock(ops_mu_);
  if (stopping_) return "";
  GstWebRTCSessionDescription* raw = nullptr;
  // The getter hands over its own copy of the description, which desc then frees.
  g_object_get(webrtc_, "local-description", &raw, nullptr);
  DescriptionPtr desc(raw);
  if (!desc || !desc->sdp) return "";
  return TakeString(gst_sdp_message_as_text(desc->sdp));
}

base::Status Peer::AddRemoteCandidate(int mline, std::string_view candidate) {
  // The sign is checked before the cast to guint, where -1 would become 4294967295.
  if (mline < 0 || !IsRemoteCandidateLine(candidate)) return base::Error(kErrBadCandidate);
  std::string line(candidate);
  base::MutexLock lock(ops_mu_);
  if (stopping_ || closed_.IsSet()) return base::Error(kErrClosed);
  // The signal reports nothing back here, so Ok means the candidate was handed over, not that it
  // was usable.
  g_signal_emit_by_name(webrtc_, "add-ice-candidate", static_cast<guint>(mline), line.c_str());
  return base::Ok();
}

}  // namespace zarn::rtc::internal
