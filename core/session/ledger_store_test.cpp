// The ledger's files: restart, the folder lock against a second process,
// write failures, migration, and the stored encodings.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/session/testing/ledger_fixture.h"

extern char** environ;

namespace zarn::session {
namespace {

using namespace ledger_testing;
namespace json = boost::json;

// Set only for the child; in a normal run the probe finds it missing and skips itself.
constexpr char kProbeEnv[] = "ZARN_LEDGER_PROBE_DIR";
// Exit codes of the probe child.
constexpr int kProbeRefused = 10;  // errStore
// The probe codes stay clear of 0 and 1, which a gtest run returns for passed and failed, so an
// ordinary exit cannot pass for an answer.
constexpr int kProbeOpened = 11;
constexpr int kProbeOther = 12;

// Runs only as the child started by OpenFolderFromAnotherProcess.
TEST(RequestLedgerProbe, OpenFolderNamedByTheEnvironment) {
  const char* dir = std::getenv(kProbeEnv);
  if (dir == nullptr) GTEST_SKIP() << "runs only as a child process of the folder-lock test";
  base::FakeClock clock(kNow);
  auto ledger = Ledger::Open(dir, clock);
  int code = ledger.ok()                          ? kProbeOpened
             : base::Is(ledger.error(), errStore) ? kProbeRefused
                                                  : kProbeOther;
  // Ends the process at once with the code, before gtest can return its own. The folder is
  // released by the end of the process.
  std::_Exit(code);
}

// Returns the child's exit code, or -1 if it could not be started or did not exit by itself; -1
// equals none of the probe codes.
int OpenFolderFromAnotherProcess(const std::string& dir) {
  std::string env_entry = std::string(kProbeEnv) + "=" + dir;
  std::vector<char*> envp;
  // Only pointers are copied. env_entry, self and filter must therefore live until posix_spawn
  // returns, as they do here.
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(env_entry.data());
  // Both the environment and argv have to end with a null pointer.
  envp.push_back(nullptr);
  // On Linux this path names the running program, so the child is the same test binary, narrowed
  // to the probe by the filter.
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=RequestLedgerProbe.OpenFolderNamedByTheEnvironment";
  char* argv[] = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Keeps the child's gtest output out of the parent's.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  // A child killed by a signal has no exit status, hence the WIFEXITED test before it is read.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The lock is tried from the same process and from another one, since some kinds of file lock do
// not hold against their own process.
TEST_F(RequestLedger, SecondOpenOfTheFolderFailsWhileItIsHeld) {
  base::FakeClock clock(kNow);
  auto same_process = Ledger::Open(dir_.path(), clock);
  ASSERT_FALSE(same_process.ok());
  EXPECT_TRUE(base::Is(same_process.error(), errStore));
  EXPECT_EQ(same_process.error().text(), errStore.text);

  EXPECT_EQ(OpenFolderFromAnotherProcess(dir_.path()), kProbeRefused);
  // The failed opens did not disturb the holder.
  EXPECT_TRUE(Admitted(ledger_->claim(Bg(), "send", Send("r1"))));
  // A full claim and finish shows that the holder can still write both files after the refused
  // opens.
  EXPECT_TRUE(ledger_->finish(Send("r1"), Reply(), std::nullopt).ok());
  EXPECT_TRUE(ledger_->settled());

  ledger_->close();
  // The same probe now succeeds, so the earlier refusal came from the lock and not from the way
  // the child is started.
  EXPECT_EQ(OpenFolderFromAnotherProcess(dir_.path()), kProbeOpened);
}

// Open does not create the folder; it must exist beforehand.
TEST_F(RequestLedger, OpenFailsOnAMissingFolder) {
  zarn::testing::TempDir dir;
  base::FakeClock clock(kNow);
  auto ledger = Ledger::Open(dir.Sub("missing"), clock);
  ASSERT_FALSE(ledger.ok());
  EXPECT_TRUE(base::Is(ledger.error(), errStore));
}

// Leaves one request pending and one executed, then reopens: only the pending one may change.
TEST_F(RequestLedger, RestartTurnsPendingIntoUnknown) {
  const json::object left = Stamped(Send("left"));
  const json::object done = Stamped(Send("done"));
  ASSERT_TRUE(Admitted(ledger_->claim(Bg(), "send", left)));
  Execute(done);
  const std::string first_instance = ledger_->instance();
  EXPECT_EQ(first_instance.size(), 36u);

  // A mutation that outlives close: its finish must fail, not write.
  ledger_->close();
  // finish sees the closed ledger before it looks for the admission, so the reply is dropped and
  // the row stays as it was.
  auto late = ledger_->finish(left, Reply(), std::nullopt);
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(base::Is(late.error(), errUncertain));
  EXPECT_EQ(ReceiptRow(dir_.path(), "left")->a, "pending");

  // The clock moves so that a reset that stamped the row would show: changed_ms would be kNow +
  // 60'000 instead of kNow.
  clock_.Advance(std::chrono::minutes(1));
  Open();
  EXPECT_NE(ledger_->instance(), first_instance);
  auto row = ReceiptRow(dir_.path(), "left");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->a, "unknown");
  // The reset changes the state alone, and no result is made up for it.
  EXPECT_TRUE(row->null_b);
  EXPECT_EQ(row->n, kNow) << "the reset keeps changed_ms";

  // The stored binding matches, so freshness is not asked and the old instanceId does no harm; the
  // unknown state then gives errUncertain.
  auto repeat = ledger_->claim(Bg(), "send", left);
  ASSERT_FALSE(repeat.ok());
  EXPECT_TRUE(base::Is(repeat.error(), errUncertain));
  EXPECT_EQ(StateOf(ledger_->query(Bg(), left)), "unknown");
  auto replay = ledger_->claim(Bg(), "send", done);
  ASSERT_TRUE(replay.ok() && replay->has_value()) << ErrText(replay);
  EXPECT_EQ(**replay, Reply());
  // A new request stamped by the earlier run is not fresh.
  auto old_stamp = ledger_->claim(Bg(), "send", With(left, "requestId", "new"));
  // One minute is well inside the 15 allowed, so it is the earlier run's instanceId that makes the
  // new id expire.
  ASSERT_FALSE(old_stamp.ok());
  EXPECT_TRUE(base::Is(old_stamp.error(), errExpired));
  EXPECT_TRUE(ledger_->settled()) << "unconfirmed starts false at every open";
}

// Blocks one file at a time with query_only, to stop the work at each point between claim, receipt
// and outcome.
TEST_F(RequestLedger, WriteFailuresAreStoreErrorsAndNeverLie) {
  // No receipt after its claim: the repeat cannot know the outcome.
  ASSERT_TRUE(ledger_->ExecForTesting(Ledger::File::kReceipts, "PRAGMA query_only=1").ok());
  // The claim row is written and the receipt insert then fails, so the caller sees a store error
  // although the id is now taken.
  auto r1 = ledger_->claim(Bg(), "send", Send("r1"));
  ASSERT_FALSE(r1.ok());
  EXPECT_TRUE(base::Is(r1.error(), errStore));
  ASSERT_TRUE(ledger_->ExecForTesting(Ledger::File::kReceipts, "PRAGMA query_only=0").ok());
  // Writing works again, yet the request is not admitted: the claim left behind blocks it for
  // good.
  auto again = ledger_->claim(Bg(), "send", Send("r1"));
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(base::Is(again.error(), errUncertain));
  EXPECT_EQ(StateOf(ledger_->query(Bg(), Send("r1"))), "unknown");

  // No claim: nothing at all was written.
  ASSERT_TRUE(ledger_->ExecForTesting(Ledger::File::kClaims, "PRAGMA query_only=1").ok());
  // The claim insert is the first write, so its failure ends reserve before the receipt is tried.
  auto r2 = ledger_->claim(Bg(), "send", Send("r2"));
  ASSERT_FALSE(r2.ok());
  EXPECT_TRUE(base::Is(r2.error(), errStore));
  // A query that meets every condition of the seal, so that it too fails in reserve and not at an
  // earlier check.
  const json::object seal = With(With(Stamped(Send("r3")), "op", "send"), "text", nullptr);
  auto sealed = ledger_->query(Bg(), seal);
  ASSERT_FALSE(sealed.ok());
  EXPECT_TRUE(base::Is(sealed.error(), errStore));
  ASSERT_TRUE(ledger_->ExecForTesting(Ledger::File::kClaims, "PRAGMA query_only=0").ok());
  // Being admitted now proves that the failed try left no claim behind.
  EXPECT_TRUE(Admitted(ledger_->claim(Bg(), "send", Send("r2"))));
  EXPECT_EQ(StateOf(ledger_->query(Bg(), seal)), "not_executed");

  // The outcome cannot be written: uncertain, and never read as executed.
  ASSERT_TRUE(ledger_->ExecForTesting(Ledger::File::kReceipts, "PRAGMA query_only=1").ok());
  // The admission is already gone when the update fails, so the row stays pending in the file but
  // reads as unknown.
  auto finished = ledger_->finish(Send("r2"), Reply(), std::nullopt);
  ASSERT_FALSE(finished.ok());
  EXPECT_TRUE(base::Is(finished.error(), errUncertain));
  ASSERT_TRUE(ledger_->ExecForTesting(Ledger::File::kReceipts, "PRAGMA query_only=0").ok());
  EXPECT_EQ(StateOf(ledger_->query(Bg(), Send("r2"))), "unknown");
  auto repeat = ledger_->claim(Bg(), "send", Send("r2"));
  ASSERT_FALSE(repeat.ok());
  EXPECT_TRUE(base::Is(repeat.error(), errUncertain));
  EXPECT_FALSE(ledger_->settled()) << "an unproved outcome keeps the ledger unsettled";

  // The update must hit the one pending row, not merely run.
  ASSERT_TRUE(Admitted(ledger_->claim(Bg(), "send", Send("r4"))));
  // Changes the row behind the ledger's back. The update in finish then runs without an error but
  // matches nothing, which only the change count reveals.
  ASSERT_TRUE(ledger_
                  ->ExecForTesting(Ledger::File::kReceipts,
                                   "UPDATE receipts SET state = 'unknown' WHERE id = 'r4'")
                  .ok());
  auto lost = ledger_->finish(Send("r4"), Reply(), std::nullopt);
  ASSERT_FALSE(lost.ok());
  EXPECT_TRUE(base::Is(lost.error(), errUncertain));
  EXPECT_EQ(ReceiptRow(dir_.path(), "r4")->a, "unknown");
}

// Removes the claims file and reopens, so the claims have to be rebuilt from the receipts alone.
TEST_F(RequestLedger, MigratesReceiptsWrittenBeforeClaims) {
  Execute(Send("r1"));
  ASSERT_TRUE(Admitted(ledger_->claim(Bg(), "send", Send("r2"))));
  // An error other than errUncertain settles r2 as not executed, which gives the migration a
  // second final state to carry over.
  EXPECT_FALSE(ledger_->finish(Send("r2"), std::nullopt, base::Error("refused")).ok());
  ledger_->close();
  // SQLite's side files go too; a leftover journal or WAL must not meet the new file. Removing a
  // name that does not exist just fails, and the result is ignored.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::remove(Path(std::string(kClaimsFile) + suffix).c_str());
  }

  Open();
  // Replay works because a receipt holds scope and fingerprint, which are all that a binding is
  // made of.
  auto replay = ledger_->claim(Bg(), "send", Send("r1"));
  ASSERT_TRUE(replay.ok() && replay->has_value()) << ErrText(replay);
  EXPECT_EQ(**replay, Reply());
  auto refused = ledger_->claim(Bg(), "send", Send("r2"));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(base::Is(refused.error(), errNotExecuted));
  // Changed params are still caught after the migration, so the rebuilt binding is a real one and
  // not a blank that matches everything.
  auto other = ledger_->claim(Bg(), "send", With(Send("r1"), "text", "x"));
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(base::Is(other.error(), errInconsistent));
  ledger_->close();

  EXPECT_EQ(CountRows(Path(kClaimsFile), "claims"), 2);
  auto claim = ClaimRow(dir_.path(), Digest("r1"));
  ASSERT_TRUE(claim);
  // A receipt has no method, thread, instance or stamp, so these fields are blank. A query that
  // names an op therefore reads such a request as unknown, while one with the scope alone still
  // finds it.
  EXPECT_EQ(claim->b, "");
  EXPECT_EQ(claim->c, Digest(""));
  EXPECT_EQ(claim->d, "");
  EXPECT_EQ(claim->n, 0);

  // Claims present: a later open adds none.
  Open();
  ledger_->close();
  // Still two: the receipts are not copied a second time.
  EXPECT_EQ(CountRows(Path(kClaimsFile), "claims"), 2);
}

// Pins the exact stored bytes. If a changed encoding fails here, rows written earlier would no
// longer match their requests either.
TEST_F(RequestLedger, StoresDigestsAndRepliesInTheCanonicalEncoding) {
  const json::object params{{"requestId", "r1"},   {"providerId", "openai"},
                            {"subject", "user-1"}, {"cwd", "/home/u/./app/"},
                            {"threadId", "thr-1"}, {"text", "a<b>&c\u2028"},
                            {"issuedAt", kNow}};
  // The keys are given out of order and one value holds "<", so both sorting and escaping show in
  // the stored text.
  const json::value reply = json::object{{"turn", json::object{{"id", "u<1"}}}, {"at", kNow + 123}};
  ASSERT_TRUE(Admitted(ledger_->claim(Bg(), "send", params)));
  ASSERT_TRUE(ledger_->finish(params, reply, std::nullopt).ok());

  // The scope uses the cleaned path /home/u/app, while the fingerprint below keeps cwd as it was
  // sent.
  const std::string scope = Digest(R"(["openai","user-1","/home/u/app"])");
  // Spells out the hashed text: op first, then the params with sorted keys, no spaces and escaped
  // special characters.
  const std::string fp = Digest(
      R"(["send",{"cwd":"/home/u/./app/","issuedAt":1700000000000,"providerId":"openai",)"
      R"("requestId":"r1","subject":"user-1","text":"a\u003cb\u003e\u0026c\u2028","threadId":"thr-1"}])");
  auto row = ReceiptRow(dir_.path(), "r1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->a, "executed");
  EXPECT_EQ(row->b, R"({"at":1700000000123,"turn":{"id":"u\u003c1"}})");
  EXPECT_EQ(row->c, scope);
  EXPECT_EQ(row->d, fp);

  auto replay = ledger_->claim(Bg(), "send", params);
  ASSERT_TRUE(replay.ok() && replay->has_value());
  // The escapes exist in the file only; the replayed value equals the original reply.
  EXPECT_EQ(**replay, reply);

  // Whole doubles are written as plain digits.
  const json::object p2 = With(params, "requestId", "r2");
  ASSERT_TRUE(Admitted(ledger_->claim(Bg(), "send", p2)));
  // 1.7e12 has to be stored as 1700000000000 without an exponent, while 0.5 keeps its fraction.
  ASSERT_TRUE(ledger_->finish(p2, json::object{{"at", 1.7e12}, {"f", 0.5}}, std::nullopt).ok());
  EXPECT_EQ(ReceiptRow(dir_.path(), "r2")->b, R"({"at":1700000000000,"f":0.5})");

  ledger_->close();
  auto claim = ClaimRow(dir_.path(), Digest("r1"));
  ASSERT_TRUE(claim);
  // The binding is the digest of the two raw digests joined, scope first.
  EXPECT_EQ(claim->a, Digest(scope + fp));
  EXPECT_EQ(claim->b, "send");
  EXPECT_EQ(claim->c, Digest("thr-1"));
  // The params name no instanceId, and that is stored as empty text.
  EXPECT_EQ(claim->d, "");
  EXPECT_EQ(claim->n, kNow);
}

// Runs one request to its end first, so that both files have been written before their modes are
// read.
TEST_F(RequestLedger, FilesAreOwnerOnly) {
  Execute(Send("r1"));
  for (const char* name : {kClaimsFile, kReceiptsFile}) {
    struct stat st {};
    ASSERT_EQ(::stat(Path(name).c_str(), &st), 0) << name;
    // The mask drops the file type bits from st_mode; 0600 leaves read and write to the owner and
    // nothing to others.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

}  // namespace
}  // namespace zarn::session
