/*
 * Wraps SQLite's C calls so that failed result codes become Errors and the handles have owners.
 * Db::Open makes the connection, Prepare hands out a Stmt, and the caller binds, steps, reads
 * columns and may Reset to run again. Bind errors are parked in the statement until Step reports
 * them. A Step with a Context installs a progress callback on the shared connection for the length
 * of that one call.
 */
#include "core/base/sqlite.h"

#include "core/base/internal/private_file.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

namespace zarn::base::sqlite {

namespace {

// Virtual-machine steps between two looks at the context of a read.
constexpr int kProgressSteps = 1000;

Error Fail(int rc, std::string_view what, std::string_view message) {
  std::string text = "sqlite: ";
  text.append(what);
  text.append(": ");
  text.append(message);
  return WithDetail(std::move(text), std::make_shared<SqliteError>(rc));
}

Error Fail(sqlite3* db, int rc, std::string_view what) {
  // sqlite3_errmsg describes the latest failed call on this connection, so read it before making
  // another. A null db, as after an open that ran out of memory, has just the generic text.
  return Fail(rc, what, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

// Keeps the context's own text and passes its error on, while the detail adds SQLITE_INTERRUPT.
// kCanceled is the fallback when ctx.Err() holds nothing.
Error Interrupted(const Context& ctx) {
  std::optional<Error> cause = ctx.Err();
  Error err = cause ? *cause : Error(kCanceled);
  return Error(err.text(), nullptr, err, std::make_shared<SqliteError>(SQLITE_INTERRUPT));
}

int OnProgress(void* arg) { return static_cast<const Context*>(arg)->Ended() ? 1 : 0; }

// SQLite binds NULL for a null pointer, even with length 0.
const char* NonNull(std::string_view s) { return s.data() != nullptr ? s.data() : ""; }

}  // namespace

// code() drops the extended part, so SQLITE_BUSY_SNAPSHOT (517) counts as busy: 517 & 0xff is 5.
bool SqliteError::busy() const { return code() == SQLITE_BUSY || code() == SQLITE_LOCKED; }
bool SqliteError::interrupted() const { return code() == SQLITE_INTERRUPT; }

int ResultCode(const Error& err) {
  const SqliteError* d = As<SqliteError>(err);
  return d != nullptr ? d->code() : 0;
}

bool IsBusy(const Error& err) {
  const SqliteError* d = As<SqliteError>(err);
  return d != nullptr && d->busy();
}

// ---- Stmt ----

struct Stmt::Impl {
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  std::optional<Error> bind_error;

  ~Impl() { sqlite3_finalize(stmt); }
  void Check(int rc, int index) {
    // The first failure wins, since later binds in a chain can go on after it; Reset clears it.
    if (rc != SQLITE_OK && !bind_error) {
      bind_error = Fail(db, rc, "bind " + std::to_string(index));
    }
  }
};

Stmt::Stmt(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stmt::Stmt(Stmt&&) noexcept = default;
Stmt& Stmt::operator=(Stmt&&) noexcept = default;
Stmt::~Stmt() = default;

Stmt& Stmt::BindInt(int index, int64_t value) {
  impl_->Check(sqlite3_bind_int64(impl_->stmt, index, value), index);
  return *this;
}

Stmt& Stmt::BindText(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the viewed bytes may go away
  // before Step.
  impl_->Check(sqlite3_bind_text64(impl_->stmt, index, NonNull(text), text.size(), SQLITE_TRANSIENT,
                                   SQLITE_UTF8),
               index);
  return *this;
}

Stmt& Stmt::BindBlob(int index, std::string_view bytes) {
  impl_->Check(
      sqlite3_bind_blob64(impl_->stmt, index, NonNull(bytes), bytes.size(), SQLITE_TRANSIENT),
      index);
  return *this;
}

Stmt& Stmt::BindNull(int index) {
  impl_->Check(sqlite3_bind_null(impl_->stmt, index), index);
  return *this;
}

Result<bool> Stmt::Step() {
  if (impl_->bind_error) return *impl_->bind_error;
  int rc = sqlite3_step(impl_->stmt);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(impl_->db, rc, "step");
}

Result<bool> Stmt::Step(const Context& ctx) {
  if (impl_->bind_error) return *impl_->bind_error;
  if (ctx.Ended()) return Interrupted(ctx);
  // The handler belongs to the connection, not the statement, and keeps a bare pointer to ctx. It
  // is removed right after the step, or a later call could read a context that is gone.
  sqlite3_progress_handler(impl_->db, kProgressSteps, &OnProgress, const_cast<Context*>(&ctx));
  int rc = sqlite3_step(impl_->stmt);
  sqlite3_progress_handler(impl_->db, 0, nullptr, nullptr);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // An interrupt while ctx is still live came from elsewhere and is reported as an ordinary step
  // failure.
  if (rc == SQLITE_INTERRUPT && ctx.Ended()) return Interrupted(ctx);
  return Fail(impl_->db, rc, "step");
}

int64_t Stmt::Int(int col) const { return sqlite3_column_int64(impl_->stmt, col); }

std::string Stmt::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(impl_->stmt, col);
  int n = sqlite3_column_bytes(impl_->stmt, col);
  return p != nullptr ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

std::string Stmt::Bytes(int col) const {
  // The pointer first, then the size: the documented order for blobs.
  const void* p = sqlite3_column_blob(impl_->stmt, col);
  int n = sqlite3_column_bytes(impl_->stmt, col);
  return p != nullptr ? std::string(static_cast<const char*>(p), n) : std::string();
}

// Ask before Text or Bytes on the same column: after a type conversion SQLite leaves the reported
// type undefined.
bool Stmt::IsNull(int col) const { return sqlite3_column_type(impl_->stmt, col) == SQLITE_NULL; }

void Stmt::Reset() {
  // SQLite refuses new binds on a statement that is still mid-run, so this must precede them. Its
  // result repeats the last step's error and is ignored.
  sqlite3_reset(impl_->stmt);
  sqlite3_clear_bindings(impl_->stmt);
  impl_->bind_error.reset();
}

// ---- Db ----

struct Db::Handle {
  sqlite3* db = nullptr;
};

Db::Db(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}

Db::~Db() { Close(); }

Result<std::unique_ptr<Db>> Db::Open(const std::string& path, OpenMode mode) {
  if (mode == OpenMode::kCreate) {
    // Made here so that the file is owner-only from its first byte; SQLite
    // gives its -wal and -shm files the same mode.
    std::string why;
    if (internal::CreatePrivateFile(path, why) == internal::Created::kFailed) {
      return Fail(SQLITE_CANTOPEN, "create " + path, why);
    }
  }
  // SQLITE_OPEN_CREATE is left out, so a missing file fails to open in the other modes instead of
  // being created by SQLite.
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  flags |= mode == OpenMode::kReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error err = Fail(db, rc, "open " + path);
    // A failed open can still return a handle, which must be closed; the message was taken from it
    // first.
    sqlite3_close_v2(db);
    return err;
  }
  sqlite3_extended_result_codes(db, 1);
  auto handle = std::make_unique<Handle>();
  handle->db = db;
  return std::unique_ptr<Db>(new Db(std::move(handle)));
}

Status Db::Exec(std::string_view sql) {
  if (closed()) return Fail(SQLITE_MISUSE, "exec", "closed");
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(handle_->db, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return Ok();
  Error err = Fail(rc, "exec", message != nullptr ? message : sqlite3_errstr(rc));
  sqlite3_free(message);
  return err;
}

Result<Stmt> Db::Prepare(std::string_view sql) {
  if (closed()) return Fail(SQLITE_MISUSE, "prepare", "closed");
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc =
      sqlite3_prepare_v2(handle_->db, NonNull(sql), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return Fail(handle_->db, rc, "prepare");
  // Owns stmt from here on, so the refusals below finalise it on return.
  auto impl = std::make_unique<Stmt::Impl>();
  impl->db = handle_->db;
  impl->stmt = stmt;
  if (stmt == nullptr) return Fail(SQLITE_MISUSE, "prepare", "no statement");
  // tail points behind the first statement. A trailing comment or a second semicolon is refused
  // too, not just more SQL.
  for (const char* end = NonNull(sql) + sql.size(); tail != nullptr && tail < end; ++tail) {
    if (*tail != ' ' && *tail != '\n' && *tail != '\t' && *tail != '\r') {
      return Fail(SQLITE_MISUSE, "prepare", "more than one statement");
    }
  }
  return Stmt(std::move(impl));
}

Result<Stmt> Db::Prepare(const Context& ctx, std::string_view sql) {
  if (ctx.Ended()) return Interrupted(ctx);
  return Prepare(sql);
}

int64_t Db::Changes() const { return closed() ? 0 : sqlite3_changes64(handle_->db); }

bool Db::Ping(const Context& ctx) {
  // schema_version reads the file's header, so a lost or locked file shows.
  Result<Stmt> stmt = Prepare(ctx, "PRAGMA schema_version");
  if (!stmt.ok()) return false;
  Result<bool> row = stmt->Step(ctx);
  return row.ok() && *row;
}

void Db::Close() {
  // Covers a second call, such as the destructor's after an explicit Close.
  if (!handle_) return;
  // close_v2 never fails for open statements: it defers the release until
  // they are finalised.
  sqlite3_close_v2(handle_->db);
  handle_.reset();
}

}  // namespace zarn::base::sqlite
