/*
 * Turns the thread list into notices for the user, marks stored notices whose request is still
 * open, and decides whether the machine must stay awake. collectNotices uses a digest id to drop
 * duplicates and events already observed. The pending mark uses a second key, built by
 * pendingIndex from threads and by noticeKey from stored notices, and the two must stay field for
 * field alike. No state is kept between calls.
 */
#include "core/agent/helpers.h"
#include "core/agent/internal/monitor.h"
#include "core/base/json.h"

namespace zarn::agent {
namespace json = base::json;
namespace {

bool working(std::string_view status) { return status == "running" || status == "approval" || status == "question"; }

// Ends each part with a NUL so that parts cannot run together: {"ab", "c"} and {"a", "bc"} give
// different keys, as long as no part holds a NUL itself.
std::string joinKey(std::initializer_list<std::string_view> parts) {
  std::string k;
  for (std::string_view p : parts) {
    k.append(p);
    k.push_back('\0');
  }
  return k;
}

}  // namespace

std::string noticeText(std::string_view status) {
  if (status == "approval") return "Codex 正在等待审批";
  if (status == "question") return "Codex 需要你的回答";
  if (status == "completed") return "本轮任务已完成";
  if (status == "failed") return "本轮任务失败";
  return std::string();
}

// The status is hashed too, so a turn gets a new id when it goes from question to completed.
// Thread t1, turn 7, no interaction, completed hashes "t1/7//completed".
std::string noticeId(std::string_view thread, std::string_view turn, std::string_view interaction,
                     std::string_view status) {
  std::string s;
  s.append(thread).append("/").append(turn).append("/").append(interaction).append("/").append(status);
  return digest(s);
}

collected collectNotices(const boost::json::array& threads, const std::set<std::string>& observed) {
  collected out;
  std::vector<foundNotice> finished, waiting;
  for (const boost::json::value& v : threads) {
    const boost::json::object* t = v.if_object();
    if (t == nullptr) continue;
    std::string status = str(*t, "status");
    // Set before the canNotify test, so a thread that may not notify still counts as busy.
    if (working(status)) out.busy = true;
    const boost::json::value* notify = t->if_contains("canNotify");
    if (notify == nullptr || !notify->is_bool() || !notify->get_bool()) continue;
    std::string id = str(*t, "id"), turn = str(*t, "turnId");
    auto make = [&](std::string kind, std::string interaction) {
      foundNotice n;
      n.thread = *t;
      n.status = std::move(kind);
      n.interaction = std::move(interaction);
      n.id = noticeId(id, turn, n.interaction, n.status);
      n.text = noticeText(n.status);
      return n;
    };
    if (status == "approval" || status == "question") {
      for (const boost::json::value& p : json::list(t, "pending")) {
        // The kind comes from the pending item, not the thread, so one waiting thread can give
        // both approval and question notices.
        foundNotice n = make(json::str(&p, "type"), json::str(&p, "id"));
        if (n.text.empty() || !out.seen.insert(n.id).second) continue;
        // The id is in seen by now, so an observed event is still reported there, just not as a
        // new notice.
        if (observed.count(n.id) == 0) waiting.push_back(std::move(n));
      }
    } else if (status == "completed" || status == "failed") {
      foundNotice n = make(status, "");
      if (!out.seen.insert(n.id).second) continue;
      if (observed.count(n.id) == 0) finished.push_back(std::move(n));
    }
  }
  out.notices = std::move(finished);
  for (auto& n : waiting) out.notices.push_back(std::move(n));
  return out;
}

std::set<std::string> pendingIndex(const boost::json::array& threads) {
  std::set<std::string> keys;
  for (const boost::json::value& v : threads) {
    const boost::json::object* t = v.if_object();
    if (t == nullptr) continue;
    std::string cwd = str(*t, "cwd"), id = str(*t, "id"), turn = str(*t, "turnId");
    if (cwd.empty() || id.empty() || turn.empty()) continue;
    for (const boost::json::value& p : json::list(t, "pending")) {
      std::string pid = json::str(&p, "id"), type = json::str(&p, "type"), pturn = json::str(&p, "turnId");
      if (pid.empty() || (type != "approval" && type != "question")) continue;
      // An item naming another turn is skipped; one naming no turn counts as the thread's current
      // one.
      if (!pturn.empty() && pturn != turn) continue;
      keys.insert(joinKey({cwd, id, turn, pid, type}));
    }
  }
  return keys;
}

// The status fills the slot where pendingIndex puts the type, so a completed or failed notice
// never matches an open request.
std::string noticeKey(const boost::json::object& n) {
  return joinKey({str(n, "cwd"), str(n, "threadId"), str(n, "turnId"), str(n, "interactionId"), str(n, "status")});
}

void setPendingNow(boost::json::array& notices, const boost::json::array& threads) {
  std::set<std::string> open = pendingIndex(threads);
  for (boost::json::value& v : notices) {
    if (boost::json::object* n = v.if_object()) (*n)["pendingNow"] = open.count(noticeKey(*n)) != 0;
  }
}

std::pair<bool, std::string> wakePolicy(bool busy, bool online, int32_t conns, bool mains, const State& st) {
  std::vector<std::string> reasons;
  if (busy && st.KeepAwake) reasons.push_back("本机任务执行中或等待处理");
  if (online && conns > 0 && !st.DisableRemoteAwake) reasons.push_back("有设备正在远程控制");
  if (online && st.StayOnline) reasons.push_back("已开启远程常驻");
  if (reasons.empty()) return {false, "当前没有保持唤醒的请求"};
  // Tested after the reasons, so an idle machine on battery reports that nothing asked for it.
  // With a reason present, battery power still refuses unless st.Battery is set.
  if (!mains && !st.Battery) return {false, "使用电池，允许系统自动休眠"};
  std::string joined;
  for (const auto& r : reasons) {
    if (!joined.empty()) joined += "、";
    joined += r;
  }
  return {true, joined};
}

}  // namespace zarn::agent
