/*
 * Runs the SQLite wrapper against real database files, with a temporary directory for each test.
 * Connections come from MustOpen and statements from Prepare; failures are checked through the
 * returned error and, where it matters, the SQLite result code inside it. TempDir is declared
 * first in each test, so connections and statements are destroyed before their directory is
 * removed.
 */
#include "core/base/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>

namespace zarn::base::sqlite {
namespace {

// base cannot link the shared test helpers (they depend on it), hence this one.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    // mkdtemp rewrites the X's in place, so it needs this writable copy. If it fails, path_ stays
    // empty and the destructor removes nothing.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zarn-sqlite-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Returns null after recording a non-fatal failure, because ASSERT macros need a void function.
// Callers therefore assert the pointer before they use it.
std::unique_ptr<Db> MustOpen(const std::string& path, OpenMode mode = OpenMode::kCreate) {
  auto db = Db::Open(path, mode);
  EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().text());
  return db.ok() ? std::move(db).value() : nullptr;
}

int Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  // Keeps the permission bits only; the file type bits would spoil a comparison with 0600.
  return static_cast<int>(st.st_mode & 0777);
}

TEST(Sqlite, CreatesAnOwnerOnlyFileAndKeepsValuesExact) {
  TempDir dir;
  std::string path = dir.Sub("a.sqlite");
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(Mode(path), 0600);
  ASSERT_TRUE(db->Exec("PRAGMA journal_mode=WAL; CREATE TABLE t(k INTEGER, s TEXT, b BLOB)").ok());

  // The lengths are explicit because construction from a bare literal would stop at the embedded
  // NUL.
  const std::string text("a\0b<\xe4\xb8\xad", 6);
  const std::string bytes("\x00\xff\x01", 3);
  struct Row {
    int64_t k;
    std::string s;
    std::string b;
    bool null_blob;
  };
  const Row rows[] = {
      {std::numeric_limits<int64_t>::min(), text, bytes, false},
      {std::numeric_limits<int64_t>::max(), "", "", false},  // empty, not NULL
      {0, "x", "", true},
  };
  auto ins = db->Prepare("INSERT INTO t(k, s, b) VALUES (?1, ?2, ?3)");
  ASSERT_TRUE(ins.ok());
  for (const Row& r : rows) {
    ins->BindInt(1, r.k).BindText(2, r.s);
    if (r.null_blob) {
      ins->BindNull(3);
    } else {
      ins->BindBlob(3, r.b);
    }
    auto done = ins->Step();
    ASSERT_TRUE(done.ok()) << done.error().text();
    EXPECT_FALSE(*done);
    EXPECT_EQ(db->Changes(), 1);
    // SQLite rejects new bindings on a statement that was stepped but not reset, so the next round
    // depends on this. A reset keeps old bindings, hence all three are bound every time.
    ins->Reset();
  }
  // Checked while db is open, since SQLite normally deletes the WAL file when the last connection
  // closes.
  EXPECT_EQ(Mode(path + "-wal"), 0600);

  auto sel = db->Prepare("SELECT k, s, b FROM t ORDER BY rowid");
  ASSERT_TRUE(sel.ok());
  for (const Row& r : rows) {
    auto row = sel->Step(Context::Background());
    ASSERT_TRUE(row.ok() && *row);
    EXPECT_EQ(sel->Int(0), r.k);
    EXPECT_EQ(sel->Text(1), r.s);
    // An empty blob and a NULL both read back as empty bytes; only IsNull tells them apart.
    EXPECT_EQ(sel->IsNull(2), r.null_blob);
    EXPECT_EQ(sel->Bytes(2), r.b);
  }
  auto end = sel->Step();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(*end);
}

TEST(Sqlite, ReportsBusyWhenAnotherConnectionHoldsTheFile) {
  TempDir dir;
  auto first = MustOpen(dir.Sub("a.sqlite"));
  ASSERT_TRUE(first);
  // In exclusive mode the lock taken by CREATE TABLE is kept after its transaction ends, so first
  // blocks others while idle.
  ASSERT_TRUE(first->Exec("PRAGMA locking_mode=EXCLUSIVE; CREATE TABLE t(x)").ok());
  auto second = MustOpen(dir.Sub("a.sqlite"));
  ASSERT_TRUE(second);
  Status st = second->Exec("SELECT * FROM t");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(IsBusy(st.error()));
  EXPECT_EQ(ResultCode(st.error()), SQLITE_BUSY);
  EXPECT_FALSE(second->Ping(Context::Background()));
  EXPECT_TRUE(first->Ping(Context::Background()));

  first->Close();
  // The same connection recovers once the lock is gone; it need not be reopened.
  EXPECT_TRUE(second->Exec("SELECT * FROM t").ok());
}

TEST(Sqlite, ReadStopsWhenItsContextEnds) {
  TempDir dir;
  auto db = MustOpen(dir.Sub("a.sqlite"));
  ASSERT_TRUE(db);
  // Never ends on its own.
  const char* endless =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";
  {
    ScopedContext ctx(WithTimeout(Context::Background(), std::chrono::milliseconds(30)));
    auto stmt = db->Prepare(endless);
    ASSERT_TRUE(stmt.ok());
    // count(*) has no row to give until the recursion ends, so only an interrupt can end this
    // Step. The error carries both the context's reason and SQLite's code.
    auto row = stmt->Step(ctx);
    ASSERT_FALSE(row.ok());
    EXPECT_TRUE(Is(row.error(), kDeadlineExceeded));
    EXPECT_EQ(ResultCode(row.error()), SQLITE_INTERRUPT);
  }
  {
    ScopedContext ctx(WithCancel(Context::Background()));
    ctx.Cancel();
    // Prepare without a context ignores the cancel, so here the refusal comes from Step; the
    // overload below refuses at once.
    auto stmt = db->Prepare("SELECT 1");
    ASSERT_TRUE(stmt.ok());
    auto row = stmt->Step(ctx);
    ASSERT_FALSE(row.ok());
    EXPECT_TRUE(Is(row.error(), kCanceled));
    auto refused = db->Prepare(ctx, "SELECT 1");
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(Is(refused.error(), kCanceled));
  }
  // The handler is gone after the read: the connection works without a context.
  auto stmt = db->Prepare("SELECT 41 + 1");
  ASSERT_TRUE(stmt.ok());
  auto row = stmt->Step();
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_EQ(stmt->Int(0), 42);
}

TEST(Sqlite, RefusesWhatItMustNotDo) {
  TempDir dir;
  std::string path = dir.Sub("a.sqlite");
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("CREATE TABLE t(x)").ok());

  auto two = db->Prepare("SELECT 1; SELECT 2");
  EXPECT_FALSE(two.ok());
  auto trailing = db->Prepare("SELECT 1;  \n");
  EXPECT_TRUE(trailing.ok());

  auto bad_bind = db->Prepare("INSERT INTO t VALUES (?1)");
  ASSERT_TRUE(bad_bind.ok());
  // A failed bind does not break the call chain; its error comes out of Step. Index 5 is out of
  // range for a statement with one parameter.
  auto step = bad_bind->BindInt(5, 1).Step();
  ASSERT_FALSE(step.ok());
  EXPECT_EQ(ResultCode(step.error()), SQLITE_RANGE);

  auto ro = MustOpen(path, OpenMode::kReadOnly);
  ASSERT_TRUE(ro);
  Status write = ro->Exec("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(ResultCode(write.error()), SQLITE_READONLY);

  EXPECT_FALSE(Db::Open(dir.Sub("missing.sqlite"), OpenMode::kReadWrite).ok());
  // The link points to a database that opens fine by its own path, so the refusal is due to the
  // link itself.
  ASSERT_EQ(::symlink(path.c_str(), dir.Sub("link.sqlite").c_str()), 0);
  EXPECT_FALSE(Db::Open(dir.Sub("link.sqlite")).ok());
  EXPECT_FALSE(Db::Open(dir.Sub("no/such/folder.sqlite")).ok());
}

TEST(Sqlite, ClosedConnectionFailsEveryCall) {
  TempDir dir;
  auto db = MustOpen(dir.Sub("a.sqlite"));
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->Ping(Context::Background()));
  db->Close();
  // A repeated Close must be harmless.
  db->Close();
  EXPECT_TRUE(db->closed());
  EXPECT_FALSE(db->Exec("SELECT 1").ok());
  EXPECT_FALSE(db->Prepare("SELECT 1").ok());
  EXPECT_FALSE(db->Ping(Context::Background()));
  EXPECT_EQ(db->Changes(), 0);
}

}  // namespace
}  // namespace zarn::base::sqlite
