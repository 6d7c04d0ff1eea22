// The entry of the thread mutations and the rules they share: the input
// items, the classification of failures and the written/finished guard.
#include "core/session/internal/mutate.h"

#include "core/base/json.h"
#include "core/base/utf8.h"
#include "core/session/internal/client.h"
#include "core/session/internal/engine_core.h"
#include "core/session/errors.h"
#include "core/sys/path.h"

namespace zarn::session {
namespace json = base::json;

namespace {

// The code point of the valid sequence at s[i] of length n.
uint32_t codePoint(std::string_view s, size_t i, size_t n) {
  // The cast to unsigned char comes first: where char is signed, a byte from 0x80 up would
  // otherwise be sign-extended and spoil the shifts below. For example E3 80 80 gives 0x3 << 12
  // with two zero parts, which is 0x3000.
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k])); };
  if (n == 1) return b(0);
  if (n == 2) return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
  if (n == 3) return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

// Unicode's White_Space property: what a user may type around a message,
// the ideographic space of Chinese input included.
bool whiteSpace(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The length of the white-space character at s[i], or 0.
size_t spaceAt(std::string_view s, size_t i) {
  // A length of 0 marks bytes that are not a valid sequence. They count as no space, so trimming
  // stops there and keeps them, and codePoint is never called on them.
  size_t n = base::Utf8SequenceLength(s, i);
  return n != 0 && whiteSpace(codePoint(s, i, n)) ? n : 0;
}

// A null nativeQueueStart counts as absent; any other value, even false, counts as a use of the
// queue.
bool queueOption(const boost::json::object& params) {
  const boost::json::value* start = params.if_contains("nativeQueueStart");
  return (start != nullptr && !start->is_null()) || json::flag(&params, "nativeQueue");
}

}  // namespace

// Trims whole characters from both ends. In an all-blank text b reaches the end, the second loop
// does not run and the result is empty.
std::string trimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n = spaceAt(s, b);
    if (n == 0) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    // Going backwards, the start of the last character has to be found first: step back over at
    // most three continuation bytes (10xxxxxx). For a final E3 80 80 this stops at e - 3.
    size_t start = e - 1;
    while (start > b && e - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t n = spaceAt(s, start);
    // The space must end exactly at e. In a space followed by a stray 0x80 the step back lands on
    // the space with n = 1, which falls one short of e, so both bytes are kept.
    if (n == 0 || start + n != e) break;
    e = start;
  }
  return std::string(s.substr(b, e - b));
}

// Builds the items with the text first, then the images in their order. Trimming only decides
// whether there is any text; the text itself goes out as received. Images alone are enough for a
// message.
base::Result<boost::json::array> inputs(const boost::json::object& params) {
  std::string text = json::str(&params, "text");
  if (text.size() > kMaxMessageBytes) return errTooLong;
  boost::json::array items;
  if (!trimSpace(text).empty()) {
    items.push_back(boost::json::object{{"type", "text"}, {"text", text}, {"text_elements", boost::json::array()}});
  }
  const boost::json::value* images = params.if_contains("images");
  if (images != nullptr && images->is_array()) {
    const boost::json::array& list = images->get_array();
    if (list.size() > kMaxImages) return errTooManyImages;
    for (const boost::json::value& v : list) {
      std::string path = json::str(&v);
      // One path that is not absolute refuses the whole message, not just that image.
      if (!sys::path::IsAbs(path)) return errBadImage;
      items.push_back(boost::json::object{{"type", "localImage"}, {"path", path}});
    }
  }
  if (items.empty()) return errNothingToSend;
  return items;
}

// True only for the JSON-RPC codes that reject the request itself: parse error, invalid request,
// unknown method and invalid params. An error that did not come as a native one, or has another
// code, gives false and leaves the outcome open.
bool refusedByCodex(const base::Error& err) {
  const NativeError* ne = nativeErrorOf(err);
  if (ne == nullptr) return false;
  return ne->Code == -32700 || ne->Code == -32600 || ne->Code == -32601 || ne->Code == -32602;
}

// A success and a plain refusal pass unchanged; every other failure is wrapped as uncertain, since
// the mutation may have taken effect.
base::Result<boost::json::object> mutationResult(base::Result<boost::json::object> reply) {
  if (reply.ok()) return reply;
  if (refusedByCodex(reply.error())) return reply.error();
  return uncertain(reply.error());
}

// The check, the extra condition and the mark happen under one lock, so finish() cannot slip in
// between. If the extra condition fails, written_ stays as it was.
base::Status WriteGuard::admit(const std::function<base::Status()>& also) {
  base::MutexLock lock(mu_);
  if (finished_) return errChanged;
  if (also) ZARN_RETURN_IF_ERROR(also());
  written_ = true;
  return base::Ok();
}

// Once this has run, every later admit is refused, so a returned false stays true: nothing was
// written and nothing will be.
bool WriteGuard::finish() {
  base::MutexLock lock(mu_);
  finished_ = true;
  return written_;
}

base::Result<boost::json::object> callMutation(const base::Context& ctx, Client& c, std::string_view method,
                                               boost::json::object request) {
  // Shared with the check given to the client, so the guard stays alive should that check outlast
  // this call.
  auto guard = std::make_shared<WriteGuard>();
  auto reply = c.askChecked(ctx, method, std::move(request), [guard] { return guard->admit(nullptr); });
  // finish() stands first so that it runs for a good reply too. A failure before the write is
  // certain and returned plain; after the write it must go through mutationResult.
  if (!guard->finish() && !reply.ok()) return reply.error();
  return mutationResult(std::move(reply));
}

void releaseResume(Client& c, const std::string& threadId, const base::Clock& clock) {
  // Uses its own context with a time limit, so the release does not depend on a caller's context
  // that may have ended. A failed release is not reported.
  base::ScopedContext ctx(base::WithTimeout(base::Context::Background(), kReleaseTimeout, clock));
  (void)c.ask(ctx, "thread/unsubscribe", boost::json::object{{"threadId", threadId}});
}

base::Result<boost::json::value> EngineCore::mutate(const base::Context& ctx, const std::shared_ptr<Client>& c,
                                                std::string_view op, const boost::json::object& params) {
  // Codex's own queue is reached only through a send.
  if (op != "send" && queueOption(params)) return errChanged;
  // An op that no branch below takes keeps this error.
  base::Result<boost::json::object> reply = errUnsupported;
  if (op == "send" || op == "steer" || op == "stop") {
    reply = turnMutation(ctx, c, op, params);
  } else if (op == "create") {
    reply = create(ctx, c, params);
  } else if (op == "decide") {
    return decide(ctx, c, params);
  } else if (op == "rename" || op == "archive" || op == "unarchive") {
    reply = threadMutation(ctx, c, op, params);
  }
  if (!reply.ok()) return reply.error();
  return boost::json::value(std::move(*reply));
}

}  // namespace zarn::session
