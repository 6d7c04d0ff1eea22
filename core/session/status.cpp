// The Codex status object, the health check, the account probe and the
// classification of failures.
#include <algorithm>

#include "core/base/json.h"
#include "core/session/internal/mutate.h"
#include "core/session/internal/engine_core.h"
#include "core/session/errors.h"
#include "core/sys/files.h"

namespace zarn::session {
namespace json = base::json;

namespace {

constexpr const char* kSentenceAuth = "Codex 原生授权已失效，请在执行电脑重新登录 Codex 后检测";
constexpr const char* kSentenceNetwork =
    "Codex 无法连接服务，请检查执行电脑的网络、代理和模型服务地址后重新检测";
constexpr const char* kSentenceModels =
    "未能读取可用模型，请检查 Codex 的模型配置、服务权限和网络后重新检测";
constexpr const char* kSentenceUnavailable =
    "无法启动或读取 Codex，请确认安装、执行权限和版本后重新检测";
constexpr const char* kSentenceNotSignedIn = "尚未登录 Codex，请在执行电脑完成 Codex 授权后重新检测";
constexpr const char* kSentenceNoModels = "Codex 没有返回可用模型，请检查模型配置及使用权限后重新检测";
constexpr const char* kSentenceEnvMissing =
    "ZARN_CODEX_PATH 指定的 Codex 不存在，请核对本机环境变量或手动选择可执行文件";

// The match is case-sensitive, so codexProblem lower-cases the message before calling this.
bool containsAny(const std::string& s, std::initializer_list<const char*> needles) {
  for (const char* n : needles) {
    if (s.find(n) != std::string::npos) return true;
  }
  return false;
}

// An unset variable and a blank one both come back empty, so callers can test for either with
// empty().
std::string trimmedEnv(const char* name) {
  return trimSpace(sys::GetEnv(name).value_or(""));
}

}  // namespace

// Checks run from most to least certain: the engine's own errors, then the native error's code,
// then its wording, and last a fallback chosen by the step that failed.
Problem codexProblem(const base::Error& err, bool modelsStep) {
  if (base::Is(err, errCodexMissing)) return {"missing", errCodexMissing.text};
  if (base::Is(err, errCodexPath) || base::Is(err, errCodexChanged)) return {"unavailable", err.text()};
  if (base::Is(err, errIncompatible)) return {"incompatible", errIncompatible.text};
  if (const NativeError* ne = nativeErrorOf(err)) {
    // In JSON-RPC these codes mean method not found and invalid params, so this Codex doesn't
    // speak the protocol the engine expects.
    if (ne->Code == -32601 || ne->Code == -32602) return {"incompatible", errIncompatible.text};
    std::string m = ne->Message;
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // the bytes of non-ASCII text can be.
    std::transform(m.begin(), m.end(), m.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Sign-in is tested before network, so a message matching both counts as auth: "Unauthorized,
    // connection closed" contains "auth" as well as "connect".
    if (ne->Code == 401 || containsAny(m, {"401", "auth", "login", "sign in", "invalid_api_key"})) {
      return {"auth", kSentenceAuth};
    }
    if (containsAny(m, {"network", "connect", "timeout", "timed out", "dns"})) {
      return {"network", kSentenceNetwork};
    }
  }
  // Native errors that matched nothing above end up here too, not just errors of other kinds.
  if (modelsStep) return {"models", kSentenceModels};
  return {"unavailable", kSentenceUnavailable};
}

base::Result<Account> codexAccount(const base::Context& ctx, Client& c) {
  ZARN_ASSIGN_OR_RETURN(boost::json::object reply,
                        c.askChecked(ctx, "account/read", boost::json::object{{"refreshToken", false}}, nullptr));
  const boost::json::value* acct = json::Find(&reply, "account");
  const boost::json::value* requires_auth = json::Find(&reply, "requiresOpenaiAuth");
  bool isObject = acct != nullptr && acct->is_object();
  // A missing or null account is a valid answer meaning nobody is signed in; any other non-object
  // is a reply this code can't interpret.
  if (acct != nullptr && !acct->is_null() && !isObject) return errIncompatible;
  if (!isObject && (requires_auth == nullptr || !requires_auth->is_bool())) return errIncompatible;
  Account a;
  a.authenticated = isObject;
  // Ready doesn't require an account: a null account with requiresOpenaiAuth false gives
  // authenticated false and ready true, while requiresOpenaiAuth true leaves both false.
  a.ready = a.authenticated || (requires_auth != nullptr && requires_auth->is_bool() && !requires_auth->get_bool());
  return a;
}

// The common keys get defaults first, so the result has them whichever branch runs. Failures are
// reported inside the object, not as an error. With health set it also reports the source, issue,
// model count and busy state.
boost::json::object EngineCore::inspectCodex(const base::Context& ctx, bool health) {
  boost::json::object o;
  o["installed"] = false;
  o["authenticated"] = false;
  o["ready"] = false;
  o["reason"] = "";
  o["version"] = "";
  o["path"] = "";
  o["instanceId"] = instance_;
  o["serverTime"] = 0;
  const CodexExecutable exe = executable_;
  // A chosen path wins over the environment variable, which wins over automatic search.
  std::string source = !exe.Path.empty() ? "custom" : !trimmedEnv("ZARN_CODEX_PATH").empty() ? "env" : "auto";
  if (health) {
    o["source"] = source;
    o["configuredPath"] = exe.Path;
    // -1 means the list was not read, which keeps it apart from 0, a list that was read and came
    // back empty.
    o["modelCount"] = -1;
    o["issue"] = "ok";
  }
  auto setProblem = [&](const base::Error& err, bool modelsStep) {
    Problem p = codexProblem(err, modelsStep);
    o["reason"] = p.sentence;
    if (health) o["issue"] = p.issue;
  };

  auto c = sessionClient(ctx, false);
  if (!c.ok()) {
    const base::Error& e = c.error();
    if (!exe.Path.empty()) {
      o["path"] = exe.Path;
      // With a chosen path, a failure other than a missing or bad path still counts as installed:
      // the file is there but could not be used.
      o["installed"] = !base::Is(e, errCodexMissing) && !base::Is(e, errCodexPath);
      setProblem(e, false);
    } else if (base::Is(e, errCodexMissing) && health && source == "env") {
      o["path"] = trimmedEnv("ZARN_CODEX_PATH");
      o["issue"] = "missing";
      o["reason"] = kSentenceEnvMissing;
    } else {
      // The client failed to start, but an executable may still exist; finding one reports it as
      // installed alongside the problem.
      if (auto found = locate(ctx); found.ok()) {
        o["path"] = *found;
        o["installed"] = true;
      }
      setProblem(e, false);
    }
  } else {
    Client& cl = **c;
    o["installed"] = true;
    o["path"] = cl.path();
    o["version"] = cl.version();
    auto acct = codexAccount(ctx, cl);
    if (!acct.ok()) {
      setProblem(acct.error(), false);
    } else {
      o["authenticated"] = acct->authenticated;
      o["ready"] = acct->ready;
      if (!acct->ready) {
        o["reason"] = kSentenceNotSignedIn;
        if (health) o["issue"] = "auth";
      } else if (health) {
        // Models are requested only in a health check and only once the account is ready, so a
        // sign-in problem is not reported as a model problem.
        auto list = models(ctx, cl);
        if (!list.ok()) {
          setProblem(list.error(), true);
        } else {
          o["modelCount"] = static_cast<int64_t>(list->size());
          if (list->empty()) {
            o["issue"] = "models";
            o["reason"] = kSentenceNoModels;
          }
        }
      }
    }
  }
  if (health) o["busy"] = codexBusy();
  // Read last, so the time reflects the end of the check and not its start.
  o["serverTime"] = clock_.NowMillis();
  return o;
}

boost::json::object EngineCore::CheckCodex(const base::Context& parent) {
  // The lock is taken before the timeout starts, so waiting for it does not use up the time
  // allowed for the check.
  base::ReaderLock calls(calls_);
  base::ScopedContext ctx(base::WithTimeout(parent, kHealthTimeout, clock_));
  return inspectCodex(ctx, true);
}

// The caller must hold mu_, as codexBusy does. Any entry in lanes_ is enough to be busy; a session
// counts only if it has an owner and is itself busy.
bool EngineCore::codexBusyLocked() {
  if (!lanes_.empty()) return true;
  for (const auto& [id, t] : sessions_) {
    if (t->owner && t->busy()) return true;
  }
  return false;
}

bool EngineCore::codexBusy() {
  base::MutexLock lock(mu_);
  return codexBusyLocked();
}

std::string EngineCore::DesktopState() { return "off"; }

// Follows nextCursor for at most ten requests and gathers the visible models in the order
// received. An error on any page discards what was gathered so far.
base::Result<boost::json::array> models(const base::Context& ctx, Client& c) {
  boost::json::array out;
  boost::json::object params;
  for (int page = 0; page < 10; ++page) {
    ZARN_ASSIGN_OR_RETURN(boost::json::object result, c.ask(ctx, "model/list", params));
    const boost::json::value* data = json::Find(&result, "data");
    if (data == nullptr || !data->is_array()) return errIncompatible;
    for (const boost::json::value& entry : data->get_array()) {
      const boost::json::object* m = json::object(&entry);
      if (json::flag(json::Find(m, "hidden"))) continue;
      // "model" is preferred as the id, with "id" as the fallback; an entry with neither is
      // skipped because it could not be selected.
      std::string id = json::str(json::Find(m, "model"));
      if (id.empty()) id = json::str(json::Find(m, "id"));
      if (id.empty()) continue;
      std::string name = json::str(json::Find(m, "displayName"));
      boost::json::array reasoning;
      for (const boost::json::value& r : json::list(json::Find(m, "supportedReasoningEfforts"))) {
        std::string effort = json::str(json::Find(json::object(&r), "reasoningEffort"));
        if (!effort.empty()) reasoning.push_back(boost::json::string(effort));
      }
      boost::json::object rec;
      rec["id"] = id;
      rec["name"] = name.empty() ? id : name;
      rec["reasoning"] = std::move(reasoning);
      rec["default"] = json::flag(json::Find(m, "isDefault"));
      out.push_back(std::move(rec));
    }
    std::string next = json::str(json::Find(&result, "nextCursor"));
    std::string sent = json::str(json::Find(&params, "cursor"));
    // A cursor equal to the one just sent would fetch the same page again. If the first reply
    // gives "c1", the second request sends "c1"; getting "c1" back ends the loop with both pages
    // kept.
    if (next.empty() || next == sent) break;
    params["cursor"] = next;
  }
  return out;
}

}  // namespace zarn::session
