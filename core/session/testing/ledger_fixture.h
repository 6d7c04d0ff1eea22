// Shared pieces of the ledger's tests: a ledger on a fresh folder with a fake
// clock, request parameters, and direct reads of the files. Only for tests.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <optional>
#include <string>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/sqlite.h"
#include "core/session/ledger.h"
#include "tests/support/test_support.h"

namespace zarn::session::ledger_testing {

inline constexpr int64_t kNow = 1'700'000'000'000;

inline const base::Context& Bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// A send request of thread "thr-1" in project "/home/u/app" by "user-1".
inline boost::json::object Send(const std::string& id) {
  return boost::json::object{{"requestId", id},     {"providerId", "openai"},
                             {"subject", "user-1"}, {"cwd", "/home/u/app"},
                             {"threadId", "thr-1"}, {"text", "hello"}};
}

// o with key set to v (anything boost::json::value_from takes).
template <class V>
boost::json::object With(boost::json::object o, std::string_view key, V&& v) {
  o[key] = boost::json::value_from(std::forward<V>(v));
  return o;
}

inline boost::json::object Without(boost::json::object o, std::string_view key) {
  o.erase(key);
  return o;
}

inline boost::json::value Reply() {
  return boost::json::object{{"threadId", "thr-1"}, {"turnId", "turn-9"}};
}

inline std::string StateOf(const base::Result<boost::json::object>& rec) {
  if (!rec.ok()) return "error: " + rec.error().text();
  const boost::json::value* s = rec->if_contains("state");
  return s != nullptr && s->is_string() ? std::string(s->get_string()) : "?";
}

// The error's text, or "ok" for a success.
template <class T>
std::string ErrText(const base::Result<T>& r) {
  return r.ok() ? "ok" : r.error().text();
}

// True when r is admitted: no error and no replay.
inline bool Admitted(const base::Result<std::optional<boost::json::value>>& r) {
  return r.ok() && !r->has_value();
}

class RequestLedger : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }

  void Open() {
    auto l = Ledger::Open(dir_.path(), clock_);
    ASSERT_TRUE(l.ok()) << l.error().text();
    ledger_ = std::move(l).value();
  }
  void Reopen() {
    ledger_->close();
    ledger_.reset();
    Open();
  }
  // This run's stamp on a request.
  boost::json::object Stamped(boost::json::object o) {
    o["instanceId"] = ledger_->instance();
    o["issuedAt"] = clock_.NowMillis();
    return o;
  }
  // Admits and settles params as executed with Reply().
  void Execute(const boost::json::object& params, std::string_view op = "send") {
    auto c = ledger_->claim(Bg(), op, params);
    ASSERT_TRUE(Admitted(c)) << ErrText(c);
    auto f = ledger_->finish(params, Reply(), std::nullopt);
    ASSERT_TRUE(f.ok()) << f.error().text();
  }
  std::string Path(const std::string& name) const { return dir_.Sub(name); }

  zarn::testing::TempDir dir_;
  base::FakeClock clock_{kNow};
  std::unique_ptr<Ledger> ledger_;
};

// One row read straight from a file; nullopt when there is none.
struct Row {
  std::string a, b, c, d, e;
  bool null_b = false;
  int64_t n = 0;
};

// receipts: a = state, b = result, c = scope, d = fingerprint, n = changed_ms.
inline std::optional<Row> ReceiptRow(const std::string& dir, const std::string& id) {
  auto db = base::sqlite::Db::Open(dir + "/" + kReceiptsFile, base::sqlite::OpenMode::kReadOnly);
  if (!db.ok()) return std::nullopt;
  auto stmt = (*db)->Prepare(
      "SELECT state, result, scope, fingerprint, changed_ms FROM receipts WHERE id = ?1");
  if (!stmt.ok()) return std::nullopt;
  stmt->BindText(1, id);
  auto row = stmt->Step();
  if (!row.ok() || !*row) return std::nullopt;
  Row r{stmt->Text(0),   stmt->Bytes(1), stmt->Bytes(2), stmt->Bytes(3), "",
        stmt->IsNull(1), stmt->Int(4)};
  return r;
}

// claims (only while no ledger holds the folder): a = binding, b = method,
// c = target, d = instance, n = issued_ms; keyed by the raw id digest.
inline std::optional<Row> ClaimRow(const std::string& dir, std::string_view id_digest) {
  auto db = base::sqlite::Db::Open(dir + "/" + kClaimsFile, base::sqlite::OpenMode::kReadOnly);
  if (!db.ok()) return std::nullopt;
  auto stmt = (*db)->Prepare(
      "SELECT binding, method, target, instance, issued_ms FROM claims WHERE id = ?1");
  if (!stmt.ok()) return std::nullopt;
  stmt->BindBlob(1, id_digest);
  auto row = stmt->Step();
  if (!row.ok() || !*row) return std::nullopt;
  Row r{stmt->Bytes(0), stmt->Text(1), stmt->Bytes(2), stmt->Text(3), "", false, stmt->Int(4)};
  return r;
}

inline int64_t CountRows(const std::string& path, const std::string& table) {
  auto db = base::sqlite::Db::Open(path, base::sqlite::OpenMode::kReadOnly);
  if (!db.ok()) return -1;
  auto stmt = (*db)->Prepare("SELECT count(*) FROM " + table);
  if (!stmt.ok()) return -1;
  auto row = stmt->Step();
  return row.ok() && *row ? stmt->Int(0) : -1;
}

inline std::string Digest(std::string_view text) {
  base::Sha256Digest d = base::Sha256(text);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

}  // namespace zarn::session::ledger_testing
