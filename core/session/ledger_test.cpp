// Admission, replay, settling and freshness of the request ledger.
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "core/session/testing/ledger_fixture.h"

namespace zarn::session {
namespace {

using namespace ledger_testing;
namespace json = boost::json;

// Follows one id from claim over finish to replay. A replay is an ok claim that holds the stored
// reply, so a caller must look at the value as well as at ok() before it runs anything.
TEST_F(RequestLedger, ReplaysAFinishedRequest) {
  const json::object params = Send("r1");
  EXPECT_TRUE(Admitted(ledger_->claim(Bg(), "send", params)));
  // settled() is false while an admission is open and turns true again at the end of the test,
  // once the outcome is stored.
  EXPECT_FALSE(ledger_->settled());

  // A repeat during the first run is neither admitted nor replayed: claim fails with
  // errInProgress, while query still succeeds and reads "pending".
  auto again = ledger_->claim(Bg(), "send", params);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(base::Is(again.error(), errInProgress));
  EXPECT_EQ(StateOf(ledger_->query(Bg(), params)), "pending");

  auto done = ledger_->finish(params, Reply(), std::nullopt);
  ASSERT_TRUE(done.ok()) << done.error().text();
  EXPECT_EQ(*done, Reply());

  auto replay = ledger_->claim(Bg(), "send", params);
  ASSERT_TRUE(replay.ok()) << replay.error().text();
  // The result wraps an optional, so both layers are asserted before the double dereference below.
  ASSERT_TRUE(replay->has_value());
  EXPECT_EQ(**replay, Reply());

  auto rec = ledger_->query(Bg(), params);
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(*rec, (json::object{{"state", "executed"}, {"result", Reply()}}));
  EXPECT_TRUE(ledger_->settled());
}

// Eight threads claim the same id at once. The check for an existing claim and the recording of a
// new one have to act as one step, or two threads could both be admitted.
TEST_F(RequestLedger, OnlyOneOfConcurrentRepeatsIsAdmitted) {
  const json::object params = Send("r1");
  std::atomic<int> admitted{0}, in_progress{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto r = ledger_->claim(Bg(), "send", params);
      if (Admitted(r)) ++admitted;
      if (!r.ok() && base::Is(r.error(), errInProgress)) ++in_progress;
    });
  }
  // The threads capture the counters, params and the test itself by reference, so they must be
  // joined before the counts are read and before these locals go away.
  for (auto& t : threads) t.join();
  // 1 admitted plus 7 in progress accounts for all 8 threads, so none of them met a store error or
  // a replay.
  EXPECT_EQ(admitted.load(), 1);
  EXPECT_EQ(in_progress.load(), 7);
}

// An id stays bound to the op and the params it was first claimed with. Each refused case changes
// one thing in an executed request and must get errInconsistent, never the stored reply.
TEST_F(RequestLedger, RefusesTheSameIdWithOtherParamsInEveryRun) {
  const json::object params = Send("r1");
  Execute(params);
  struct Case {
    const char* name;
    std::string op;
    json::object params;
    bool replays;
  };
  const Case cases[] = {
      {"other op", "steer", params, false},
      {"other thread", "send", With(params, "threadId", "thr-2"), false},
      {"other subject", "send", With(params, "subject", "user-2"), false},
      {"other provider", "send", With(params, "providerId", "azure"), false},
      {"other project", "send", With(params, "cwd", "/home/u/other"), false},
      {"other text", "send", With(params, "text", "hello!"), false},
      {"extra key", "send", With(params, "model", "x"), false},
      // Same project key, different spelling: the scope matches, the
      // fingerprint (the params as received) does not.
      {"same folder spelled otherwise", "send", With(params, "cwd", "/home/u/app/"), false},
      {"identical", "send", params, true},
  };
  // The second pass runs after Reopen(), so the refusals and the replay may not depend on what the
  // first ledger object held in memory.
  for (int run = 0; run < 2; ++run) {
    for (const Case& c : cases) {
      auto r = ledger_->claim(Bg(), c.op, c.params);
      if (c.replays) {
        ASSERT_TRUE(r.ok() && r->has_value()) << c.name << ": " << ErrText(r);
        EXPECT_EQ(**r, Reply()) << c.name;
      } else {
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_TRUE(base::Is(r.error(), errInconsistent)) << c.name << ": " << r.error().text();
      }
    }
    Reopen();
  }
}

// fresh() accepts issuedAt from 900000 ms before now to 300000 ms after it, both edges included.
// An absent stamp passes, a present one has to be valid.
TEST_F(RequestLedger, FreshnessWindowAndStamps) {
  // The cases sit one millisecond either side of the edges, so they hold only if the clock stands
  // still between this read and the calls of fresh().
  const int64_t n = clock_.NowMillis();
  const std::string inst = ledger_->instance();
  struct Case {
    const char* name;
    json::object params;
    bool fresh;
  };
  const json::object base = Send("r");
  // Doubles are truncated, so n + 300000.75 still counts as n + 300000 and passes, while 1e300 is
  // clamped and falls outside. A null or text stamp counts as 0, which is not the same as leaving
  // the key out. With both keys present, instanceId and issuedAt must each pass.
  const Case cases[] = {
      {"no stamp", base, true},
      {"oldest edge", With(base, "issuedAt", n - 900000), true},
      {"one ms too old", With(base, "issuedAt", n - 900001), false},
      {"newest edge", With(base, "issuedAt", n + 300000), true},
      {"one ms too new", With(base, "issuedAt", n + 300001), false},
      {"double truncated to the edge",
       With(base, "issuedAt", static_cast<double>(n + 300000) + 0.75), true},
      {"double past the edge", With(base, "issuedAt", static_cast<double>(n - 900001)), false},
      {"huge double clamps", With(base, "issuedAt", 1e300), false},
      {"huge negative double clamps", With(base, "issuedAt", -1e300), false},
      {"uint64 beyond int64", With(base, "issuedAt", std::numeric_limits<uint64_t>::max()), false},
      {"text counts as 0", With(base, "issuedAt", std::to_string(n)), false},
      {"null counts as 0", With(base, "issuedAt", nullptr), false},
      {"this run", With(base, "instanceId", inst), true},
      {"this run and in window", With(With(base, "instanceId", inst), "issuedAt", n), true},
      {"other run", With(base, "instanceId", "00000000-0000-4000-8000-000000000000"), false},
      {"instance as number", With(base, "instanceId", 7), false},
      {"instance null", With(base, "instanceId", nullptr), false},
      {"this run but stale", With(With(base, "instanceId", inst), "issuedAt", n - 900001), false},
  };
  for (const Case& c : cases) EXPECT_EQ(ledger_->fresh(c.params), c.fresh) << c.name;

  // A stale new request is refused and leaves nothing behind.
  json::object stale = With(Send("r2"), "issuedAt", 1e300);
  auto r = ledger_->claim(Bg(), "send", stale);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), errExpired));
  // Freshness is judged before anything is stored, so the refused claim has no row.
  EXPECT_FALSE(ReceiptRow(dir_.path(), "r2"));
  // The same id with a good stamp is admitted. Had the stale claim been kept, these different
  // params would have met errInconsistent instead.
  EXPECT_TRUE(Admitted(ledger_->claim(Bg(), "send", With(Send("r2"), "issuedAt", n))));
}

// claim and query must agree on which ids they refuse, with errRequestId from both. A valid id is
// taken through finish as well.
TEST_F(RequestLedger, ChecksTheRequestId) {
  struct Case {
    const char* name;
    json::value id;
    bool valid;
  };
  // 256 letters pass and 257 do not, so 256 is the longest id. Blankness covers Unicode spaces
  // such as U+3000 and U+00A0, not just ASCII. The NUL case gives its length of 3 explicitly,
  // because a plain literal would be read only up to the NUL.
  const Case cases[] = {
      {"missing", nullptr, false},
      {"number", 12, false},
      {"empty", "", false},
      {"blank", " \t\n", false},
      {"ideographic space", "\u3000\u00a0", false},
      {"too long", json::string(257, 'a'), false},
      {"with NUL", json::string(std::string_view("a\0b", 3)), false},
      {"longest", json::string(256, 'a'), true},
      {"spaces around", " a ", true},
      {"invalid UTF-8 is not blank", "\xff", true},
  };
  for (const Case& c : cases) {
    json::object params = Send("");
    // A null in the table means the key is removed, not that a JSON null is sent.
    if (c.id.is_null()) {
      params.erase("requestId");
    } else {
      params["requestId"] = c.id;
    }
    auto claimed = ledger_->claim(Bg(), "send", params);
    auto queried = ledger_->query(Bg(), params);
    if (c.valid) {
      EXPECT_TRUE(Admitted(claimed)) << c.name << ": " << ErrText(claimed);
      EXPECT_TRUE(ledger_->finish(params, Reply(), std::nullopt).ok()) << c.name;
      continue;
    }
    ASSERT_FALSE(claimed.ok()) << c.name;
    EXPECT_TRUE(base::Is(claimed.error(), errRequestId)) << c.name;
    ASSERT_FALSE(queried.ok()) << c.name;
    EXPECT_TRUE(base::Is(queried.error(), errRequestId)) << c.name;
    // finish answers a bad id with errUncertain, unlike claim and query: no admission can match
    // it, so it cannot vouch for any outcome.
    auto finished = ledger_->finish(params, Reply(), std::nullopt);
    ASSERT_FALSE(finished.ok()) << c.name;
    EXPECT_TRUE(base::Is(finished.error(), errUncertain)) << c.name;
  }

  // Parameters JSON cannot carry are refused the same way.
  auto nan = ledger_->claim(Bg(), "send", With(Send("r9"), "x", std::nan("")));
  ASSERT_FALSE(nan.ok());
  EXPECT_TRUE(base::Is(nan.error(), errRequestId));
}

// Covers each way a finish can miss a usable reply. A certain failure closes the request as
// "not_executed"; an uncertain one, or a missing, empty or non-object reply, leaves the outcome
// open.
TEST_F(RequestLedger, FinishRecordsTheOutcome) {
  const base::Error changed(errChanged);
  struct Case {
    const char* name;
    std::optional<json::value> reply;
    std::optional<base::Error> err;
    std::string file_state;        // the receipt's state in the file afterwards
    std::string reads;             // what a receipt query answers
    const base::Sentinel* repeat;  // what a repeat of the request gets
    // What settled() answers afterwards: true just for the rows whose failure is certain.
    bool settled;
  };
  // An error outranks a reply given with it. In the last three rows the file still says "pending"
  // but query reads "unknown", because finish has already been called and nothing is running any
  // more.
  const Case cases[] = {
      {"uncertain failure", std::nullopt, uncertain(changed), "unknown", "unknown", &errUncertain,
       false},
      {"plain failure", std::nullopt, base::Error("boom"), "not_executed", "not_executed",
       &errNotExecuted, true},
      {"failure with a reply", Reply(), base::Error("boom"), "not_executed", "not_executed",
       &errNotExecuted, true},
      {"empty reply", json::object{}, std::nullopt, "pending", "unknown", &errUncertain, false},
      {"no reply", std::nullopt, std::nullopt, "pending", "unknown", &errUncertain, false},
      {"reply not an object", json::array{1}, std::nullopt, "pending", "unknown", &errUncertain,
       false},
  };
  for (const Case& c : cases) {
    // Each case gets its own directory, clock and ledger, so "r1" is new every time and settled()
    // speaks for that case alone.
    zarn::testing::TempDir dir;
    base::FakeClock clock(kNow);
    auto opened = Ledger::Open(dir.path(), clock);
    ASSERT_TRUE(opened.ok());
    Ledger& ledger = **opened;
    const json::object params = Send("r1");
    ASSERT_TRUE(Admitted(ledger.claim(Bg(), "send", params))) << c.name;
    // With 5 ms between claim and finish, the row's kNow + 5 shows that its stamp is taken at the
    // finish, not at the admission.
    clock.Advance(std::chrono::milliseconds(5));

    auto out = ledger.finish(params, c.reply, c.err);
    ASSERT_FALSE(out.ok()) << c.name;
    if (c.err) {
      // The mutation's own error comes back unchanged.
      EXPECT_EQ(out.error().text(), c.err->text()) << c.name;
      EXPECT_EQ(base::Is(out.error(), errChanged), base::Is(*c.err, errChanged)) << c.name;
    } else {
      EXPECT_TRUE(base::Is(out.error(), errUncertain)) << c.name;
    }
    auto row = ReceiptRow(dir.path(), "r1");
    ASSERT_TRUE(row) << c.name;
    EXPECT_EQ(row->a, c.file_state) << c.name;
    // A row left at "pending" was not given an outcome, so its result and stamp are not compared.
    if (c.file_state != "pending") {
      EXPECT_EQ(row->b, "null") << c.name;
      EXPECT_EQ(row->n, kNow + 5) << c.name;
    }
    EXPECT_EQ(StateOf(ledger.query(Bg(), params)), c.reads) << c.name;
    auto repeat = ledger.claim(Bg(), "send", params);
    ASSERT_FALSE(repeat.ok()) << c.name;
    EXPECT_TRUE(base::Is(repeat.error(), *c.repeat)) << c.name << ": " << repeat.error().text();
    EXPECT_EQ(ledger.settled(), c.settled) << c.name;
  }
  // The advice to check the outcome and not submit again comes first, followed by the text of the
  // wrapped error.
  EXPECT_EQ(uncertain(changed).text(),
            "结果待核实，请先查看原会话，勿重复提交。原会话或轮次已经变化，请刷新后重试");
}

// finish needs an open admission with identical params. Without one it returns errUncertain and
// changes no stored state.
TEST_F(RequestLedger, FinishNeedsTheAdmissionAndTheSameParams) {
  auto orphan = ledger_->finish(Send("never"), Reply(), std::nullopt);
  ASSERT_FALSE(orphan.ok());
  EXPECT_TRUE(base::Is(orphan.error(), errUncertain));
  EXPECT_TRUE(ledger_->settled()) << "a finish without admission changes nothing";

  const json::object params = Send("r1");
  ASSERT_TRUE(Admitted(ledger_->claim(Bg(), "send", params)));
  auto changed = ledger_->finish(With(params, "text", "changed"), Reply(), std::nullopt);
  ASSERT_FALSE(changed.ok());
  EXPECT_TRUE(base::Is(changed.error(), errUncertain));
  // The mismatch neither writes the row nor uses up the admission, which the finish below relies
  // on.
  EXPECT_EQ(ReceiptRow(dir_.path(), "r1")->a, "pending");

  // The admission is still there for the real finish.
  auto done = ledger_->finish(params, Reply(), std::nullopt);
  ASSERT_TRUE(done.ok()) << done.error().text();
  EXPECT_EQ(ReceiptRow(dir_.path(), "r1")->a, "executed");
  // The first finish used up the admission, so a second one is refused although the row already
  // says "executed".
  auto twice = ledger_->finish(params, Reply(), std::nullopt);
  ASSERT_FALSE(twice.ok());
  EXPECT_TRUE(base::Is(twice.error(), errUncertain));
}

// A claim whose context has ended must fail before it stores anything; otherwise the id would be
// blocked for the retry at the end.
TEST_F(RequestLedger, EndedCallWritesNothing) {
  base::ScopedContext ctx(base::WithCancel(Bg()));
  ctx.Cancel();
  auto r = ledger_->claim(ctx, "send", Send("r1"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::kCanceled));
  EXPECT_FALSE(ReceiptRow(dir_.path(), "r1"));
  EXPECT_TRUE(Admitted(ledger_->claim(Bg(), "send", Send("r1"))));
}

TEST_F(RequestLedger, ClosedLedgerFailsEveryCall) {
  const json::object params = Send("r1");
  ASSERT_TRUE(Admitted(ledger_->claim(Bg(), "send", params)));
  ledger_->close();
  // A second close is allowed and does nothing harmful.
  ledger_->close();

  // After close, finish reports errUncertain because the outcome of an admitted request can no
  // longer be recorded, while claim and query report errStore.
  auto finished = ledger_->finish(params, Reply(), std::nullopt);
  ASSERT_FALSE(finished.ok());
  EXPECT_TRUE(base::Is(finished.error(), errUncertain));
  auto claimed = ledger_->claim(Bg(), "send", Send("r2"));
  ASSERT_FALSE(claimed.ok());
  EXPECT_TRUE(base::Is(claimed.error(), errStore));
  auto queried = ledger_->query(Bg(), params);
  ASSERT_FALSE(queried.ok());
  EXPECT_TRUE(base::Is(queried.error(), errStore));
  // r1 was admitted and never got an outcome, so the closed ledger is not settled and the row
  // stays "pending".
  EXPECT_FALSE(ledger_->settled());
  EXPECT_EQ(ReceiptRow(dir_.path(), "r1")->a, "pending");
}

}  // namespace
}  // namespace zarn::session
