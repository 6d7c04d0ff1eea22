#include "core/session/thread.h"

namespace zarn::session {

boost::json::object thread::snapshot() const {
  boost::json::object o;
  o["id"] = id;
  o["providerId"] = "codex";
  o["cwd"] = cwd;
  o["status"] = status;
  o["turnId"] = turn;
  o["reason"] = reason;
  o["canWrite"] = owner && !locked;
  boost::json::array pending;
  for (const auto& i : interactions) pending.push_back(i);
  o["pending"] = std::move(pending);
  return o;
}

}  // namespace zarn::session
