// The request ledger: every thread mutation runs at most once per client-made
// request id, a repeat of an executed request gets the stored reply again,
// and the "receipt" op tells a client what became of a request whose reply it
// never saw. Two SQLite files in the engine's data folder hold it:
// "session-claims.sqlite" (table claims, locked by this process for the
// ledger's whole life) and "session.sqlite" (tables receipts, native_queue).
//
//   ZARN_ASSIGN_OR_RETURN(auto ledger, Ledger::Open(data_dir, clock));
//   ZARN_ASSIGN_OR_RETURN(auto replay, ledger->claim(ctx, "send", params));
//   if (replay) return *replay;                  // executed before: nothing to do
//   Result<json::value> r = RunMutation(...);    // admitted: run it, then always
//   return ledger->finish(params, reply_or_nothing, error_or_nothing);
//
// Thread-safe: claim, query, finish and close serialise on one leaf lock,
// held across their database work; settled only tries it.
//
// Errors: errStore (session/errors.h) for any failure of either file,
// errUncertain when an outcome cannot be recorded, the context's error when
// the call ended before anything was written, and the refusals below.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/crypto.h"
#include "core/base/error.h"
#include "core/base/mutex.h"
#include "core/session/errors.h"

namespace zarn::base::sqlite {
class Db;
}

namespace zarn::session {

inline constexpr base::Sentinel errRequestId{"请求缺少有效标识"};
inline constexpr base::Sentinel errExpired{"主机已重启或请求已过期，请刷新主机后核实原操作"};
inline constexpr base::Sentinel errInconsistent{"请求信息不一致，无法安全受理，请核实原操作"};
inline constexpr base::Sentinel errNotExecuted{"原操作未执行，请核对后手动发起新请求"};
inline constexpr base::Sentinel errInProgress{"原操作执行中，请等待结果"};

inline constexpr char kClaimsFile[] = "session-claims.sqlite";
inline constexpr char kReceiptsFile[] = "session.sqlite";

// A request's id and the digest that binds it to its caller and project.
struct RequestScope {
  std::string id;
  base::Sha256Digest scope;
};

class Ledger {
 public:
  // Opens or creates both files in dir, sets them up and migrates. Any
  // failure (also: another process holds the folder) is errStore. clock must
  // outlive the ledger.
  static base::Result<std::unique_ptr<Ledger>> Open(const std::string& dir,
                                                    const base::Clock& clock);
  ~Ledger();
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  // This run's instanceId: a fresh UUID at every open.
  const std::string& instance() const { return instance_; }

  // Admits a request once. Nothing = admitted (the caller must call finish
  // with the same params); a value = the stored reply of an executed repeat;
  // an error = refused, nothing to finish.
  base::Result<std::optional<boost::json::value>> claim(const base::Context& ctx,
                                                        std::string_view op,
                                                        const boost::json::object& params)
      ZARN_EXCLUDES(mu_);
  // Settles an admitted request with its mutation's outcome. Returns the
  // reply when it was recorded as executed, otherwise err unchanged, or
  // errUncertain when the outcome could not be recorded.
  base::Result<boost::json::value> finish(const boost::json::object& params,
                                          std::optional<boost::json::value> reply,
                                          std::optional<base::Error> err) ZARN_EXCLUDES(mu_);
  // The "receipt" op: {"state": ...} of the request named by params; seals a
  // never-seen request of this run as "not_executed".
  base::Result<boost::json::object> query(const base::Context& ctx,
                                          const boost::json::object& params) ZARN_EXCLUDES(mu_);

  // At rest: the lock is free now, nothing is admitted, no outcome stayed
  // unproved, and both files answer within ctx.
  bool settled(const base::Context& ctx) ZARN_EXCLUDES(mu_);
  bool settled() ZARN_EXCLUDES(mu_) { return settled(base::Context::Background()); }
  // Closes both files and forgets every admission; safe twice. Afterwards
  // claim and query fail with errStore, finish with errUncertain.
  void close() ZARN_EXCLUDES(mu_);

  // Whether params may open a new request in this run.
  bool fresh(const boost::json::object& params) const;
  // The request id (checked) and the scope digest of params.
  static base::Result<RequestScope> requestScope(const boost::json::object& params);
  // Digest of [op, params].
  static base::Result<base::Sha256Digest> fingerprint(std::string_view op,
                                                      const boost::json::object& params);
  // Digest of scope followed by fingerprint.
  static base::Sha256Digest binding(const base::Sha256Digest& scope,
                                    const base::Sha256Digest& fingerprint);

  // The native_queue rows: one per submission this host added to Codex's
  // queue, never deleted.
  struct QueuedRow {
    std::string request;
    std::string content;  // digest bytes
  };
  base::Status recordQueued(const base::Context& ctx, const base::Sha256Digest& target,
                            const base::Sha256Digest& submission, const std::string& request,
                            const base::Sha256Digest& content) ZARN_EXCLUDES(mu_);
  base::Result<std::optional<QueuedRow>> queued(const base::Context& ctx, const base::Sha256Digest& target,
                                                const base::Sha256Digest& submission) ZARN_EXCLUDES(mu_);

  enum class File { kClaims, kReceipts };
  // Runs sql on one file's connection (e.g. "PRAGMA query_only=1").
  base::Status ExecForTesting(File file, std::string_view sql) ZARN_EXCLUDES(mu_);

 private:
  struct Admission {
    std::string method;
    base::Sha256Digest fingerprint;
  };

  Ledger(const base::Clock& clock, std::string instance);

  base::Status setUp(const std::string& dir) ZARN_REQUIRES(mu_);
  base::Status migrate() ZARN_REQUIRES(mu_);
  base::Result<boost::json::object> lookup(const base::Context& ctx, const std::string& id,
                                           const base::Sha256Digest& scope,
                                           const boost::json::object* params) ZARN_REQUIRES(mu_);
  base::Status reserve(const std::string& id, const base::Sha256Digest& scope, std::string_view op,
                       const boost::json::object& params, const base::Sha256Digest& fingerprint,
                       std::string_view state) ZARN_REQUIRES(mu_);
  // Whether a claim or a receipt of id exists (the sealing test).
  base::Result<bool> known(const base::Context& ctx, const std::string& id) ZARN_REQUIRES(mu_);
  bool openLocked() const ZARN_REQUIRES(mu_) { return db_ != nullptr && guard_ != nullptr; }

  const base::Clock& clock_;
  const std::string instance_;

  base::Mutex mu_;
  std::unique_ptr<base::sqlite::Db> db_ ZARN_GUARDED_BY(mu_);     // session.sqlite
  std::unique_ptr<base::sqlite::Db> guard_ ZARN_GUARDED_BY(mu_);  // session-claims.sqlite
  std::map<std::string, Admission> live_ ZARN_GUARDED_BY(mu_);
  bool unconfirmed_ ZARN_GUARDED_BY(mu_) = false;
};

}  // namespace zarn::session
