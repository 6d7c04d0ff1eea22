// The page of a frame: pinned newest user and assistant messages, then the
// newest continuous run that fits, each message whole or as a summary.
#include <algorithm>
#include <map>

#include "core/agent/views/errors.h"
#include "core/agent/views/frame.h"
#include "core/agent/views/view_text.h"

namespace zarn::agent {
namespace json = base::json;
namespace {

// Picks and shapes the messages of one frame under a byte budget. viewPage first sets room aside
// for the newest user and assistant messages, then walks back from the end of the list until the
// bytes or the places run out. viewMessage gives it each entry, either whole or as a summary whose
// token is stored in views_. Entries gather newest first and are reversed at the end.
constexpr std::string_view kSummaryMembers[] = {
    "id",        "turnId",          "role",     "kind",      "status",
    "createdAt", "outputTruncated", "exitCode", "durationMs"};
constexpr int64_t kPinSlack = 32;
constexpr int64_t kAssistantPinExtra = 512;

// A missing, empty, overlong or non-string id fails alike. Detail tokens are stored under both
// ids.
bool keyOk(const json::Object& o, std::string_view key) {
  const json::Value* v = json::Find(&o, key);
  return v != nullptr && v->is_string() && !v->get_string().empty() &&
         v->get_string().size() <= kMaxMessageKey;
}

}  // namespace

base::Result<json::Object> FrameBuilder::viewMessage(std::string_view scope,
                                                     std::string_view native,
                                                     const json::Object& message,
                                                     int64_t budget) const {
  // Without a mask the message itself is measured; it is copied only into the page.
  json::Object maskedCopy;
  // Masking comes first, so that ids, sizes, version and summary all refer to the masked message.
  if (clean_) maskedCopy = clean_(message);
  const json::Object& masked = clean_ ? maskedCopy : message;
  if (!keyOk(masked, "turnId") || !keyOk(masked, "id")) return errTooLarge;
  const std::string role = memberText(masked, "role");
  const json::Value* t = json::Find(&masked, "text");
  const size_t textSize = t != nullptr && t->is_string() ? t->get_string().size() : 0;
  // The text size is a cheap first test: JSON is never shorter than the text in it, so long
  // messages skip the full measurement.
  if (role != "tool" && static_cast<int64_t>(textSize) <= budget &&
      static_cast<int64_t>(jsonSize(masked)) <= budget) {
    return clean_ ? std::move(maskedCopy) : message;
  }
  const std::string version = messageVersion(masked);
  json::Object summary;
  for (std::string_view k : kSummaryMembers) {
    if (const json::Value* v = json::Find(&masked, k)) summary[k] = *v;
  }
  summary["detailToken"] =
      views_.remember(scope, kKindMessage, native, memberText(masked, "turnId"),
                      memberText(masked, "id"), version, false, false);
  summary["partial"] = true;
  std::string shown = memberText(masked, "text");
  int64_t limit = budget;
  if (role == "tool") {
    const std::string command = memberText(masked, "command");
    if (!command.empty()) {
      shown = command;
    } else if (shown.empty()) {
      shown = memberText(masked, "kind");
    }
    limit = kToolSummaryLimit;
  }
  summary["text"] = role == "assistant" ? replyExcerpt(shown, limit) : viewText(shown, limit);
  return summary;
}

base::Result<FrameBuilder::page> FrameBuilder::viewPage(std::string_view scope,
                                                        std::string_view native,
                                                        const json::Array& messages, int64_t budget,
                                                        bool history) const {
  // Taken before the pins reduce the budget, so the limit per message stays the same: 50,000 bytes
  // give 10,000 each.
  const int64_t summaryBudget = budget / 5;
  std::map<size_t, json::Object> pinned;
  if (!history) {
    bool user = false, assistant = false;
    for (size_t i = messages.size(); i-- > 0 && !(user && assistant);) {
      const json::Object& m = messages[i].get_object();
      const std::string role = memberText(m, "role");
      const bool pinUser = !user && role == "user";
      // An assistant message without text is passed over, and the search goes on to an older one.
      const bool pinAssistant = !assistant && role == "assistant" && !memberText(m, "text").empty();
      if (!pinUser && !pinAssistant) continue;
      ZARN_ASSIGN_OR_RETURN(json::Object entry, viewMessage(scope, native, m, summaryBudget));
      const int64_t size = static_cast<int64_t>(jsonSize(entry));
      if (pinUser) {
        user = true;
        budget -= size + kPinSlack;
      } else {
        assistant = true;
        // Reserves at least a fifth plus 512 bytes. With a budget of 50,000, answers of 1,000 and
        // 9,000 bytes both cost 10,512, so a growing answer does not push older messages out.
        budget -= std::max(size + kPinSlack, summaryBudget + kAssistantPinExtra);
      }
      pinned.emplace(i, std::move(entry));
    }
  }

  page out;
  size_t rest = messages.size();
  while (rest > 0 && out.entries.size() < kPageEntries) {
    const size_t i = rest - 1;
    if (auto it = pinned.find(i); it != pinned.end()) {
      // Already paid for above. Removing it from the map keeps it from being added a second time.
      out.entries.push_back(std::move(it->second));
      pinned.erase(it);
    } else {
      // Pins not yet met by the run keep their places.
      if (out.entries.size() + pinned.size() >= kPageEntries) break;
      ZARN_ASSIGN_OR_RETURN(json::Object entry,
                            viewMessage(scope, native, messages[i].get_object(), summaryBudget));
      const int64_t size = static_cast<int64_t>(jsonSize(entry));
      // The extra byte is the comma between entries.
      if (budget < size + 1) break;
      budget -= size + 1;
      out.entries.push_back(std::move(entry));
    }
    rest = i;
  }
  // Pins alone are not enough: without a run there is no place for older history to continue from.
  if (rest > 0 && out.entries.empty()) return errTooLarge;
  // Goes from the newest pin to the oldest, so that after the reversal the pins stand before the
  // run in thread order.
  for (auto it = pinned.rbegin(); it != pinned.rend(); ++it) {
    it->second["pinnedPreview"] = true;
    out.entries.push_back(std::move(it->second));
  }
  std::reverse(out.entries.begin(), out.entries.end());
  out.before = rest;
  return out;
}

}  // namespace zarn::agent
