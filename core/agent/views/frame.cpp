// projectFrame and the header: budget, header shrinking, next-page token,
// body version and the hand-over to the sync feed.
#include "core/agent/views/frame.h"

#include <algorithm>

#include "core/agent/views/errors.h"
#include "core/agent/views/view_text.h"
#include "core/base/crypto.h"

namespace zarn::agent {
namespace json = base::json;
namespace {

// These members are measured and versioned together, and give way together to a controls token
// when they outgrow their share of the frame.
constexpr std::string_view kControlMembers[] = {
    "pending",       "canRespond",        "canWrite",         "canSteer",
    "externalQueue", "nativeQueuedCount", "nativeQueueItems", "attachments"};
constexpr std::string_view kReducedMembers[] = {"id",    "cwd",       "providerId", "archived",
                                                "title", "updatedAt", "status",     "turnId"};
// The {"data": ...} wrapper the reply travels in.
constexpr int64_t kDataWrapper = 9;

}  // namespace

json::Object controlsFor(const json::Object& record) {
  json::Object out;
  for (std::string_view k : kControlMembers) {
    if (const json::Value* v = json::Find(&record, k)) out[k] = *v;
  }
  return out;
}

// Older pages and previews get a short header with every right set to false, so nothing can be
// written from them. Other frames keep the whole record header without its messages, and its
// controls are cut down only if they exceed a fifth of the budget: 13107 bytes of 65536, or 4915
// of 24576.
base::Result<json::Object> FrameBuilder::viewHeader(std::string_view scope,
                                                    const json::Object& options, json::Object copy,
                                                    int64_t budget) const {
  const bool preview = memberTrue(options, "preview");
  if (!memberText(options, "cursor").empty() || preview) {
    json::Object reduced;
    for (std::string_view k : kReducedMembers) {
      if (const json::Value* v = json::Find(&copy, k)) reduced[k] = *v;
    }
    for (std::string_view k : {"canWrite", "canRespond", "canSteer", "canStop"}) reduced[k] = false;
    if (preview) reduced["preview"] = true;
    return reduced;
  }
  copy.erase("messages");
  copy.erase("nextCursor");
  const size_t limit = static_cast<size_t>(budget / 5);
  std::string controls = viewJson(controlsFor(copy));
  // Dropping the attachments alone may be enough, so the controls are measured again before the
  // rest is given up.
  if (controls.size() > limit && memberTrue(options, "inlineChecks")) {
    const json::Value* a = json::Find(&copy, "attachments");
    if (a != nullptr && a->is_array() && !a->get_array().empty()) {
      copy.erase("attachments");
      copy["attachmentsPending"] = true;
      controls = viewJson(controlsFor(copy));
    }
  }
  if (controls.size() > limit) {
    // The version is taken while the copy still holds its real controls; the lines below overwrite
    // them.
    const std::string version = controlsVersion(copy, controls);
    const bool enrich = memberTrue(options, "enrich") || memberTrue(options, "queueChecked");
    const bool deferUploads = memberTrue(copy, "attachmentsPending");
    copy["controlsToken"] =
        views_.remember(scope, kKindControls, "", "", "", version, enrich, deferUploads);
    copy["controlsPending"] = true;
    copy["canRespond"] = false;
    copy["canWrite"] = false;
    copy["canSteer"] = false;
    copy["pending"] = json::Array();
    for (std::string_view k :
         {"externalQueue", "nativeQueuedCount", "nativeQueueItems", "attachments"}) {
      copy.erase(k);
    }
  }
  return copy;
}

// Cuts a page, builds the header, then settles the tokens and the sync members. The page is cut
// again when the header leaves it a different budget than estimated.
base::Result<json::Object> FrameBuilder::projectFrame(
    std::string_view scope, const json::Object& options, const json::Object& record,
    const std::function<base::Status()>& preStep) const {
  const bool history = !memberText(options, "cursor").empty();
  const bool preview = memberTrue(options, "preview");
  const bool small = memberTrue(options, "small");
  // A cursor outranks preview and small, so an older page gets the history budget even in a small
  // view.
  const int64_t budget = history              ? kHistoryBudget
                         : (preview || small) ? kSmallBudget
                                              : kRegularBudget;
  const int64_t quarter = budget / 4;
  // Assumes a header of at most a quarter of the budget. For a regular frame that is 65536 - 16384
  // - 2048 = 47104 bytes for messages.
  const int64_t estimate = budget - quarter - kFrameReserve;

  const json::Array* messages = nullptr;
  // Absent or null messages count as an empty list; any other type, or an entry that is no object,
  // is refused.
  if (const json::Value* m = json::Find(&record, "messages"); m != nullptr && !m->is_null()) {
    if (!m->is_array()) return errViewChanged;
    for (const auto& e : m->get_array()) {
      if (!e.is_object()) return errViewChanged;
    }
    messages = &m->get_array();
  }
  static const json::Array kNone;
  const json::Array& list = messages != nullptr ? *messages : kNone;
  const std::string native = memberText(options, "nativeCursor");

  std::optional<page> first;
  // Cutting first means that a record that cannot be paged fails before the pre-step runs.
  if (preStep) {
    ZARN_ASSIGN_OR_RETURN(first, viewPage(scope, native, list, estimate, history));
    ZARN_RETURN_IF_ERROR(preStep());
  }

  json::Object source;
  // The messages are left out, so the header work does not copy them.
  source.reserve(record.size());
  for (const auto& kv : record) {
    if (kv.key() != "messages") source.emplace(kv.key(), kv.value());
  }
  if (clean_) source = clean_(source);
  ZARN_ASSIGN_OR_RETURN(json::Object frame, viewHeader(scope, options, std::move(source), budget));
  frame["viewVersion"] = 2;
  for (std::string_view k : {"title", "reason"}) {
    const json::Value* v = json::Find(&frame, k);
    if (v != nullptr && v->is_string() && !v->get_string().empty()) {
      frame[k] = viewText(json::str(v), kHeaderTextLimit);
    }
  }

  // A header within the quarter keeps the estimate and the first page. One of 20000 bytes in a
  // regular frame leaves 43488, so the page is cut again. In a small frame, a header above 18432
  // bytes leaves less than the minimum and gives errTooLarge.
  const int64_t reserve = std::max(static_cast<int64_t>(jsonSize(frame)), quarter);
  const int64_t messageBudget = budget - reserve - kFrameReserve;
  if (messageBudget < kMinMessageBudget) return errTooLarge;
  if (!first || messageBudget != estimate) {
    ZARN_ASSIGN_OR_RETURN(first, viewPage(scope, native, list, messageBudget, history));
  }
  const size_t before = first->before;
  frame["messages"] = std::move(first->entries);

  std::string nextToken;
  // The page reaches the start of this record, so older messages lie behind the record's own
  // cursor. A cursor equal to the one just used would lead back to the same page and is refused.
  if (before == 0) {
    const std::string older = memberText(record, "nextCursor");
    if (!older.empty()) {
      if (older.size() > kMaxNativeCursor || older == native) return errViewChanged;
      nextToken = views_.remember(scope, kKindHistory, older, "", "", "", false, false);
    }
  } else {
    // Older messages remain in this same record, so the token keeps the current native cursor and
    // marks the first message of the page's continuous run as the place to go on from.
    const json::Object& anchor = list[before].get_object();
    nextToken = views_.remember(scope, kKindHistory, native, memberText(anchor, "turnId"),
                                memberText(anchor, "id"), "", false, false);
  }
  if (!nextToken.empty()) frame["nextCursor"] = nextToken;

  if (!history) {
    // Hashed before the feed gets the frame, so the version covers the messages as they were cut.
    frame["bodyVersion"] = viewHash(viewJson(frame.at("messages").get_array()));
    if (!preview) {
      // The size class and next-page token are part of the key, so views cut differently do not
      // share one feed entry.
      const std::string key =
          base::hashFields({scope, "thread-view-v2", small ? "small" : "regular", nextToken});
      frame = feed_.Frame(key, options, std::move(frame));
    }
  }
  // Measured last because the feed may have changed the frame. The wrapper's 9 bytes are the 8
  // before the value and the closing brace.
  if (static_cast<int64_t>(jsonSize(frame)) + kDataWrapper > budget) return errTooLarge;
  return frame;
}

}  // namespace zarn::agent
