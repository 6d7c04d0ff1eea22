// The "receipt" op: reading what became of a request, and sealing a request
// of this run that never arrived.
#include "core/session/testing/ledger_fixture.h"

namespace zarn::session {
namespace {

using namespace ledger_testing;
namespace json = boost::json;

// The receipt op's params for a request: its scope keys plus the named extras.
json::object Ask(const json::object& request, std::initializer_list<std::string_view> extras) {
  json::object q;
  // These are the keys requestScope reads, enough to find the row. Keys missing from the request
  // stay out, so the query does not name them.
  for (std::string_view key : {"requestId", "providerId", "subject", "cwd"}) {
    if (const json::value* v = request.if_contains(key)) q[key] = *v;
  }
  for (std::string_view key : extras) {
    if (const json::value* v = request.if_contains(key)) q[key] = *v;
  }
  return q;
}

// Each case asks first and claims afterwards, the reverse of the normal order, so that the first
// query finds no row and writes the seal.
TEST_F(RequestLedger, ReceiptSealsARequestOfThisRunThatNeverArrived) {
  struct Case {
    std::string op;
    json::object request;
  };
  // A missing threadId and an empty one both read as no thread, so both create cases can be
  // sealed.
  const Case cases[] = {
      {"send", Stamped(Send("r-send"))},
      {"create", Stamped(Without(Send("r-create"), "threadId"))},
      {"create", Stamped(With(Send("r-create-empty"), "threadId", ""))},
  };
  for (const Case& c : cases) {
    json::object q = With(Ask(c.request, {"threadId", "instanceId", "issuedAt"}), "op", c.op);
    EXPECT_EQ(StateOf(ledger_->query(Bg(), q)), "not_executed") << c.op;

    auto late = ledger_->claim(Bg(), c.op, c.request);
    ASSERT_FALSE(late.ok()) << c.op;
    // The answer is errInconsistent, not errNotExecuted: the seal's digest was made with the
    // "sealed:" prefix, so the bindings differ before the state is looked at.
    EXPECT_TRUE(base::Is(late.error(), errInconsistent)) << c.op << ": " << late.error().text();
    EXPECT_EQ(StateOf(ledger_->query(Bg(), q)), "not_executed") << c.op;
    // Without op, instanceId and issuedAt this query could not seal, so the state must come from
    // the stored row.
    EXPECT_EQ(StateOf(ledger_->query(Bg(), Ask(c.request, {}))), "not_executed") << c.op;
  }
  // Final across restarts too.
  Reopen();
  // The request still carries the earlier run's instanceId, but the binding is compared before
  // freshness, so the error is not errExpired.
  auto late = ledger_->claim(Bg(), "send", cases[0].request);
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(base::Is(late.error(), errInconsistent));
  EXPECT_EQ(StateOf(ledger_->query(Bg(), Ask(cases[0].request, {}))), "not_executed");
  EXPECT_TRUE(ledger_->settled());
}

// Starts from a query that would seal and spoils one condition per case, so each condition is
// shown to be needed by itself.
TEST_F(RequestLedger, ReceiptSealsNothingWithoutProof) {
  const json::object request = Stamped(Send("r1"));
  const json::object full =
      With(Ask(request, {"threadId", "instanceId", "issuedAt"}), "op", "send");
  struct Case {
    const char* name;
    json::object query;
  };
  // 900001 is one millisecond beyond the accepted past of 900'000.
  const Case cases[] = {
      {"no issuedAt", Without(full, "issuedAt")},
      {"null issuedAt", With(full, "issuedAt", nullptr)},
      {"no instanceId", Without(full, "instanceId")},
      {"other instanceId", With(full, "instanceId", "11111111-1111-4111-8111-111111111111")},
      {"stale issuedAt", With(full, "issuedAt", kNow - 900001)},
      {"huge issuedAt", With(full, "issuedAt", 1e300)},
      {"not a mutation", With(full, "op", "threads")},
      {"no op", Without(full, "op")},
      {"send without thread", Without(full, "threadId")},
      {"create with thread", With(full, "op", "create")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StateOf(ledger_->query(Bg(), c.query)), "unknown") << c.name;
  }
  // No receipt and a successful claim together show that neither table got a row: a leftover claim
  // row would have refused the claim.
  EXPECT_FALSE(ReceiptRow(dir_.path(), "r1"));
  EXPECT_TRUE(Admitted(ledger_->claim(Bg(), "send", request)));
}

// Every query here meets an executed row, so a mismatch must come from the named fields and not
// from a missing request.
TEST_F(RequestLedger, ReceiptNamesTheRequestExactlyOrReadsUnknown) {
  const json::object request = Stamped(Send("r1"));
  Execute(request);
  const json::object full =
      With(Ask(request, {"threadId", "instanceId", "issuedAt"}), "op", "send");
  const json::object executed{{"state", "executed"}, {"result", Reply()}};
  struct Case {
    const char* name;
    json::object query;
    bool matches;
  };
  // The matching cases pin the loose spots: empty extras are skipped, cwd is compared by its path
  // key, and half a millisecond is dropped from the stamp. A full millisecond, as in kNow + 1, is
  // a mismatch.
  const Case cases[] = {
      {"everything named", full, true},
      {"scope only", Ask(request, {}), true},
      {"empty extras are not checked", With(With(full, "op", ""), "threadId", ""), true},
      {"same project key", With(full, "cwd", "/home/u/./app/"), true},
      {"issuedAt as a double", With(full, "issuedAt", static_cast<double>(kNow) + 0.5), true},
      {"other op", With(full, "op", "steer"), false},
      {"other thread", With(full, "threadId", "thr-2"), false},
      {"other subject", With(full, "subject", "user-2"), false},
      {"other provider", With(full, "providerId", "azure"), false},
      {"other project", With(full, "cwd", "/home/u/other"), false},
      {"other instance", With(full, "instanceId", "11111111-1111-4111-8111-111111111111"), false},
      {"other issuedAt", With(full, "issuedAt", kNow + 1), false},
  };
  for (const Case& c : cases) {
    auto rec = ledger_->query(Bg(), c.query);
    ASSERT_TRUE(rec.ok()) << c.name << ": " << rec.error().text();
    if (c.matches) {
      EXPECT_EQ(*rec, executed) << c.name;
    } else {
      EXPECT_EQ(StateOf(rec), "unknown") << c.name;
    }
  }
  // None of the mismatches sealed or changed anything.
  auto replay = ledger_->claim(Bg(), "send", request);
  // The claim must return a stored reply, not an empty optional, which would mean that the request
  // was admitted anew.
  ASSERT_TRUE(replay.ok() && replay->has_value()) << ErrText(replay);
  EXPECT_EQ(**replay, Reply());
}

TEST_F(RequestLedger, PendingReadsPendingOnlyWhileAdmitted) {
  const json::object request = Send("r1");
  ASSERT_TRUE(Admitted(ledger_->claim(Bg(), "send", request)));
  // The unstamped request can be admitted, since fresh judges only the fields that are present.
  EXPECT_EQ(StateOf(ledger_->query(Bg(), Ask(request, {}))), "pending");
  // Settled without a reply: the file keeps "pending", readers see unknown.
  EXPECT_FALSE(ledger_->finish(request, std::nullopt, std::nullopt).ok());
  // Unknown here comes from the missing live_ entry, as the row itself was not touched.
  EXPECT_EQ(StateOf(ledger_->query(Bg(), Ask(request, {}))), "unknown");
  Reopen();
  // After the reopen the word is in the file itself: opening rewrote the pending row.
  EXPECT_EQ(ReceiptRow(dir_.path(), "r1")->a, "unknown");
}

// The ended context is met in the first read, before any thought of sealing. The error has to
// answer to both checks: errStore for callers and the context error as its cause.
TEST_F(RequestLedger, ReceiptReadUnderAnEndedCallIsAStoreFailure) {
  Execute(Send("r1"));
  base::ScopedContext ctx(base::WithCancel(Bg()));
  ctx.Cancel();
  auto rec = ledger_->query(ctx, Send("r1"));
  ASSERT_FALSE(rec.ok());
  EXPECT_TRUE(base::Is(rec.error(), errStore));
  // The text stays that of errStore, so the cause can be tested for but does not show in the
  // message.
  EXPECT_EQ(rec.error().text(), errStore.text);
  EXPECT_TRUE(base::IsContextError(rec.error())) << "the cause stays visible";
}

}  // namespace
}  // namespace zarn::session
