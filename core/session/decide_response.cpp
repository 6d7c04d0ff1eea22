// The answer that "decide" writes to Codex for one interaction.
#include "core/base/json.h"
#include "core/session/internal/interactions.h"
#include "core/session/internal/mutate.h"

namespace zarn::session {
namespace json = base::json;

namespace {

// Equal counts together with a lookup by asked id keep stray answers out. If color and why were
// asked, answers for color and foo pass the count but leave why without an answer.
base::Result<boost::json::object> answers(const boost::json::object& record, const boost::json::object& params) {
  const boost::json::array& asked = json::list(&record, "questions");
  const boost::json::object* given = json::object(&params, "answers");
  if (given == nullptr || given->size() != asked.size()) return errAnswerCount;
  boost::json::object out;
  for (const boost::json::value& q : asked) {
    std::string id = json::str(&q, "id");
    std::string answer = json::str(json::Find(given, id));
    // Trimming serves the blank test alone; the answer goes out with its spaces. size() counts
    // bytes, so Chinese text reaches the limit with fewer characters.
    if (trimSpace(answer).empty() || answer.size() > kAnswerLimit) return errAnswerMissing;
    const boost::json::array& options = json::list(&q, "options");
    // A question with isOther set, or without options, takes free text.
    if (!options.empty() && !json::flag(&q, "isOther")) {
      bool listed = false;
      for (const boost::json::value& o : options) listed = listed || json::str(&o) == answer;
      if (!listed) return errAnswerOption;
    }
    out[id] = boost::json::object{{"answers", boost::json::array{boost::json::value(answer)}}};
  }
  return boost::json::object{{"answers", std::move(out)}};
}

}  // namespace

base::Result<boost::json::object> Interaction::response(const boost::json::object& params) const {
  std::string decision = json::str(&params, "decision");
  if (json::str(&record, "type") == "question") {
    if (decision != "answer") return errDecision;
    return answers(record, params);
  }
  // Accepting depends on `allow`, the other two on flags in the record. Any other word, such as
  // "answer" for an approval, matches nothing and is refused.
  bool offered = (decision == "accept" && allow) || (decision == "decline" && json::flag(&record, "canDecline")) ||
                 (decision == "cancel" && json::flag(&record, "canCancel"));
  if (!offered) return errDecision;
  return boost::json::object{{"decision", decision}};
}

}  // namespace zarn::session
